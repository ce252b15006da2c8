// The remote view's timed run, with the front end's locked Vitest (see
// remote_view.bench.ts).
import { fileURLToPath } from "node:url";

export default {
  root: fileURLToPath(new URL(".", import.meta.url)),
  test: { include: ["*.bench.ts"], environment: "node", testTimeout: 300_000 },
};
