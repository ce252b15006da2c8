// Builds the core harness page; the browser tests build it into a temporary folder.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { kavroIcons } from "../../vite.icons.ts";

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

export default defineConfig({
  root: here("."),
  base: "/",
  logLevel: "warn",
  plugins: [react(), kavroIcons(here("../../src/app/icon-names.json"), { kavro: here("../../src/app/icons/kavro.json") })],
  build: {
    emptyOutDir: true,
    // A test page read from the local disk: its entry holds the pieces the
    // tests mount, and the charting library is the shipped build's own chunk
    // (the same limit as there).
    chunkSizeWarningLimit: 700,
  },
});
