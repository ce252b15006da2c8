// The browser tests: the built front end and the core harness in Chromium
// against the fake service.
import { availableParallelism } from "node:os";
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    globalSetup: ["e2e/global-setup.ts"],
    // Each file starts its own fake service on a free port and its own
    // Chromium with a fresh profile, so the files run side by side.
    fileParallelism: true,
    // One file per processor, and at least two. A file spends most of its time
    // waiting on its Chromium and the fake service (its node worker, renderer
    // and service together keep about half a processor busy), so Vitest's
    // default of one worker less than the processors left a two-processor
    // machine half idle and ran the files one after another there.
    maxWorkers: Math.max(2, availableParallelism()),
    testTimeout: 60_000,
    hookTimeout: 120_000,
    // expect.poll waits for what the page or the service shows; with the files
    // side by side on a busy two-core machine, a page's answer can take longer
    // than Vitest's default 1 s ceiling.
    expect: { poll: { timeout: 15_000 } },
  },
});
