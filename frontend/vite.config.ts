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
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "node",
    // Tests wait for the events they need; on a busy two-core machine those
    // can take longer than Vitest's default 5 s ceiling.
    testTimeout: 30_000,
    expect: { poll: { timeout: 15_000 } },
  },
});
