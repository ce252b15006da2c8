// Compiles the icons the pages use into the bundle: a virtual module holding
// only the listed icons of each offline icon set, so nothing is fetched at run
// time and the bundle does not carry whole sets.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { getIcons } from "@iconify/utils";
import type { IconifyJSON } from "@iconify/types";
import type { Plugin } from "vite";

const VIRTUAL_ID = "virtual:kavro-icons";
const RESOLVED_ID = "\0" + VIRTUAL_ID;

/**
 * `localSets` maps a prefix to an icon set file of the front end's own; other
 * prefixes come from the installed `@iconify-json/{prefix}` packages.
 */
export function kavroIcons(listFile: string, localSets: Record<string, string> = {}): Plugin {
  const require = createRequire(import.meta.url);
  return {
    name: "kavro-icons",
    resolveId(id) {
      return id === VIRTUAL_ID ? RESOLVED_ID : undefined;
    },
    load(id) {
      if (id !== RESOLVED_ID) return undefined;
      this.addWatchFile(listFile);
      const wanted = JSON.parse(readFileSync(listFile, "utf8")) as Record<string, string[]>;
      const sets: IconifyJSON[] = [];
      for (const [prefix, names] of Object.entries(wanted)) {
        const local = localSets[prefix];
        if (local) this.addWatchFile(local);
        const full = (local ? JSON.parse(readFileSync(local, "utf8")) : require(`@iconify-json/${prefix}/icons.json`)) as IconifyJSON;
        const subset = getIcons(full, names, true);
        if (!subset) throw new Error(`icon set ${prefix}: none of ${names.join(", ")} found`);
        const missing = names.filter((n) => !subset.icons[n] && !subset.aliases?.[n]);
        if (missing.length) throw new Error(`icon set ${prefix}: unknown icons ${missing.join(", ")}`);
        sets.push(subset);
      }
      return `export default ${JSON.stringify(sets)};`;
    },
  };
}
