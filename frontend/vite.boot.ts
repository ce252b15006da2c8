// Inlines the theme start-up script into the head of index.html, with the
// start-up colours and the accent table read from the theme data files, so the
// stored theme applies before the first paint.
import { readFileSync } from "node:fs";
import type { Plugin } from "vite";

interface AccentRow {
  id: string;
  dark: { accent: string; hover: string };
  light: { accent: string; hover: string };
}

export function themeBoot(files: { script: string; boot: string; accents: string }): Plugin {
  return {
    name: "kavro-theme-boot",
    transformIndexHtml: {
      order: "pre",
      handler(html) {
        const themes = JSON.parse(readFileSync(files.boot, "utf8"));
        const rows = JSON.parse(readFileSync(files.accents, "utf8")) as AccentRow[];
        const accents = Object.fromEntries(
          rows.map((a) => [a.id, { dark: [a.dark.accent, a.dark.hover], light: [a.light.accent, a.light.hover] }]),
        );
        const data = JSON.stringify({ themes, accents });
        // The file's leading comment stays out of the page.
        const source = readFileSync(files.script, "utf8").replace(/^(\/\/.*\n)+/, "");
        const script = source.replace("})(BOOT_DATA);", () => `})(${data});`);
        return {
          html,
          tags: [{ tag: "script", children: script, injectTo: "head" }],
        };
      },
    },
  };
}
