// The whole-program journeys, run with the front end's locked Vitest:
//   cd frontend && npx vitest run --config ../tests/journeys/vitest.config.mjs
// One journey at a time: they share the fake service's fixed port and the X
// screen, and each starts the whole program.
import { fileURLToPath } from "node:url";

export default {
  root: fileURLToPath(new URL(".", import.meta.url)),
  test: {
    include: ["**/*.journey.ts"],
    environment: "node",
    fileParallelism: false,
    maxWorkers: 1,
    testTimeout: 240_000,
    hookTimeout: 60_000,
  },
};
