// Builds the core harness once for the browser tests and checks that the
// front end itself was built.
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const frontend = fileURLToPath(new URL("..", import.meta.url));
export const CAPTCHA_SDK_URL = "https://captcha-sdk.alicdn.com/captcha.js";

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
  // The front end once more as a deployment that names a captcha script
  // address; the tests route that address to the fake service's stand-in.
  const captchaDist = mkdtempSync(path.join(tmpdir(), "kavro-captcha-dist-"));
  // A production build like the shipped one (the test runner sets NODE_ENV to "test").
  const nodeEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = "production";
  process.env.VITE_KAVRO_CAPTCHA_SDK = CAPTCHA_SDK_URL;
  try {
    await build({
      configFile: path.join(frontend, "vite.config.ts"),
      root: frontend,
      logLevel: "warn",
      build: { outDir: captchaDist, emptyOutDir: true },
    });
  } finally {
    delete process.env.VITE_KAVRO_CAPTCHA_SDK;
    process.env.NODE_ENV = nodeEnv;
  }
  provide("dist", dist);
  provide("harness", harness);
  provide("captchaDist", captchaDist);
  return () => {
    rmSync(harness, { recursive: true, force: true });
    rmSync(captchaDist, { recursive: true, force: true });
  };
}

declare module "vitest" {
  export interface ProvidedContext {
    dist: string;
    harness: string;
    captchaDist: string;
  }
}
