import { availableParallelism } from "node:os";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { themeBoot } from "./vite.boot.ts";
import { kavroIcons } from "./vite.icons.ts";

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

export default defineConfig({
  // Root-absolute asset URLs: the desktop shell serves dist/ at
  // kavro-frontend://localhost/ and the fake service at its own root.
  base: "/",
  plugins: [
    react(),
    kavroIcons(here("./src/app/icon-names.json"), { kavro: here("./src/app/icons/kavro.json") }),
    themeBoot({
      script: here("./src/app/theme-boot.js"),
      boot: here("./src/app/themes/boot.json"),
      accents: here("./src/app/themes/accents.json"),
    }),
  ],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    // The pages come from the program's own files, not over a network, and
    // every page is its own chunk loaded when first opened. The largest chunk
    // is the charting library (about 680 kB), loaded whole by the first chart
    // that shows; splitting it would only add requests. The limit sits just
    // above it, so a chunk that grows past the library still warns.
    chunkSizeWarningLimit: 700,
    rolldownOptions: {
      onLog(level, log, defaultHandler) {
        // The flow editor's library ships the React Compiler's runtime, which
        // marks itself "use no memo" so that the compiler leaves it alone. This
        // build does not run that compiler, so the directive has no meaning
        // here and dropping it in the bundle changes nothing.
        if (log.code === "MODULE_LEVEL_DIRECTIVE" && /[\\/]node_modules[\\/]react-compiler-runtime[\\/]/.test(log.id ?? "")) return;
        defaultHandler(level, log);
      },
    },
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    // One worker per processor, at least two: the main process that collects
    // the results needs little, and on a two-processor machine Vitest's
    // default (one worker less than the processors) ran the files one by one.
    maxWorkers: Math.max(2, availableParallelism()),
    environment: "node",
    // Tests wait for the events they need; on a busy two-core machine those
    // can take longer than Vitest's default 5 s ceiling.
    testTimeout: 30_000,
    expect: { poll: { timeout: 15_000 } },
  },
});
