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
    // A test page served from the local disk, built with React's development
    // code while the tests run: its size costs the tests nothing, so only a
    // chunk far beyond anything it holds (under 1 MB each) is reported.
    chunkSizeWarningLimit: 4096,
  },
});
