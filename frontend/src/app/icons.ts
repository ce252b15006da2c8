// Registers the compiled-in icon sets; call once before the first render.
import { addCollection } from "@iconify/react/offline";
import sets from "virtual:kavro-icons";

export function registerIcons(): void {
  for (const set of sets) addCollection(set);
}

export { Icon } from "@iconify/react/offline";
