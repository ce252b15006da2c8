declare module "virtual:kavro-icons" {
  import type { IconifyJSON } from "@iconify/types";
  const sets: IconifyJSON[];
  export default sets;
}
