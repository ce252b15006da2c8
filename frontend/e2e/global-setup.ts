// Builds the core harness once for the browser tests and checks that the
// front end itself was built.
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const frontend = fileURLToPath(new URL("..", import.meta.url));

export default async function setup({ provide }: { provide: (key: string, value: string) => void }) {
  const dist = path.join(frontend, "dist");
  if (!existsSync(path.join(dist, "index.html"))) {
    throw new Error(`no built front end in ${dist}: run "npm run build" first`);
  }
  const harness = mkdtempSync(path.join(tmpdir(), "kavro-harness-"));
  await build({
    configFile: path.join(frontend, "e2e/harness/vite.config.ts"),
    build: { outDir: harness, emptyOutDir: true },
  });
  provide("dist", dist);
  provide("harness", harness);
  return () => rmSync(harness, { recursive: true, force: true });
}

declare module "vitest" {
  export interface ProvidedContext {
    dist: string;
    harness: string;
  }
}
