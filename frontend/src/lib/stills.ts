// The still renderer: a background loop of the shell that renders the
// motion-graphics still frames the service asks for and delivers them as PNG
// files. The service's page runs only inside a sandboxed frame with an opaque
// origin: it cannot reach this page's DOM, storage or the desktop bridge, and
// everything it needs (its images and fonts) is handed in as data URLs.
import { useEffect } from "react";
import imageLibrary from "html-to-image/dist/html-to-image.js?raw";
import { api } from "../api";
import type { Still } from "../api/types";
import { errorText } from "./errors";
import { apiBase, apiRaw, responseBlob } from "./http";
import { STILL_POKE_EVENT } from "./eventStream";
import frameAgent from "./stillFrame.js?raw";

export const STILL_EVERY_MS = 20_000;
export const STILL_MAX_FAILURES = 3;
export const TIMELINE_WAIT_MS = 30_000;
/** The whole render of one still, from loading the frame to the image. */
export const STILL_RENDER_LIMIT_MS = 60_000;
export const TEXT_STILL_FAILED = "MG 静态图渲染失败";

/** Text that can sit inside an inline script element. */
const inlineScript = (code: string) => `<script>${code.replace(/<\/(script)/gi, "<\\/$1")}</script>`;

function blobToDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error("读取失败"));
    reader.readAsDataURL(blob);
  });
}

const escapeRegExp = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

/**
 * Puts the service's fonts into the page as data URLs: every `url(…)` under
 * the API base is fetched here (with the session) and replaced. A font that
 * cannot be fetched keeps its address.
 */
export async function inlineServiceFonts(html: string, base: string): Promise<string> {
  if (!base) return html;
  const pattern = new RegExp(`url\\(\\s*(['"]?)(${escapeRegExp(base)}/[^'")\\s]+)\\1\\s*\\)`, "g");
  const addresses = [...new Set([...html.matchAll(pattern)].map((m) => m[2]))];
  const inlined = new Map<string, string>();
  await Promise.all(
    addresses.map(async (address) => {
      try {
        const blob = await responseBlob(await apiRaw("GET", address.slice(base.length)));
        inlined.set(address, await blobToDataUrl(blob));
      } catch {
        // The frame falls back to the page's other fonts.
      }
    }),
  );
  return html.replace(pattern, (whole, _quote: string, address: string) => {
    const data = inlined.get(address);
    return data ? `url("${data}")` : whole;
  });
}

/** The document loaded into the frame: the page with the image library and the frame's agent after it. */
export function frameDocument(html: string): string {
  return `${html}\n${inlineScript(imageLibrary)}\n${inlineScript(frameAgent)}`;
}

function randomNonce(): string {
  return typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : String(Math.random()).slice(2);
}

/**
 * Renders a page (already prepared) in a sandboxed, invisible frame off
 * screen and resolves to the PNG data URL of its #stage. `fetchAsset` hands
 * the page's "assets/" images in as data URLs.
 */
export function renderInFrame(
  html: string,
  size: { width: number; height: number },
  fetchAsset: (name: string) => Promise<string>,
  limitMs = STILL_RENDER_LIMIT_MS,
): Promise<string> {
  return new Promise<string>((resolve, reject) => {
    const frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-scripts");
    frame.setAttribute("aria-hidden", "true");
    frame.tabIndex = -1;
    frame.style.cssText = `position:fixed;top:0;left:${-(size.width + 1000)}px;width:${size.width}px;height:${size.height}px;border:0;pointer-events:none;`;
    const nonce = randomNonce();
    let finished = false;
    const finish = (error: unknown, png?: string) => {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      window.removeEventListener("message", onMessage);
      frame.remove();
      if (error === null && png !== undefined) resolve(png);
      else reject(error);
    };
    const timer = setTimeout(() => finish(new Error("静态图渲染超时")), limitMs);
    const onMessage = (event: MessageEvent) => {
      if (event.source !== frame.contentWindow || !event.data || event.data.nonce !== nonce) return;
      const message = event.data as { type?: string; names?: unknown; png?: unknown; error?: unknown };
      if (message.type === "need-assets" && Array.isArray(message.names)) {
        const names = message.names.filter((n): n is string => typeof n === "string");
        Promise.all(names.map(async (name) => [name, await fetchAsset(name)] as const)).then(
          (pairs) => frame.contentWindow?.postMessage({ type: "assets", nonce, urls: Object.fromEntries(pairs) }, "*"),
          (err) => finish(err),
        );
      } else if (message.type === "done" && typeof message.png === "string" && message.png.startsWith("data:image/png")) {
        finish(null, message.png);
      } else if (message.type === "failed") {
        finish(new Error(typeof message.error === "string" ? message.error : "渲染失败"));
      }
    };
    window.addEventListener("message", onMessage);
    frame.addEventListener("load", () => {
      const target = frame.contentWindow;
      if (!target) {
        finish(new Error("iframe 没有窗口"));
        return;
      }
      target.postMessage({ type: "start", nonce, width: size.width, height: size.height, timelineMs: TIMELINE_WAIT_MS }, "*");
    });
    frame.srcdoc = frameDocument(html);
    document.body.appendChild(frame);
  });
}

/** The bytes of a base64 data URL. */
export function dataUrlBytes(url: string): Uint8Array<ArrayBuffer> {
  const comma = url.indexOf(",");
  const binary = atob(url.slice(comma + 1));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** Renders one still and PUTs its PNG to the service. */
export async function renderAndDeliver(still: Still): Promise<void> {
  const base = apiBase() || location.origin;
  const page = (await api.stills.page(still.job, still.key)).split("{{FONT_BASE}}").join(base);
  const html = await inlineServiceFonts(page, base);
  const png = await renderInFrame(html, { width: still.width, height: still.height }, async (name) =>
    blobToDataUrl(await api.stills.asset(still.job, name)),
  );
  await api.stills.deliver(still.job, still.key, dataUrlBytes(png));
}

export interface StillRunnerDeps {
  pending: () => Promise<Still[]>;
  render: (still: Still) => Promise<void>;
  warn: (key: string, error: unknown) => void;
}

/**
 * The loop's passes: a trigger during a pass makes the running pass go round
 * once more instead of starting another; a still that failed three times is
 * skipped for as long as the runner lives.
 */
export function createStillRunner(deps: StillRunnerDeps) {
  const failures = new Map<string, number>();
  let running: Promise<void> | null = null;
  let again = false;
  let stopped = false;

  async function onePass(): Promise<boolean> {
    let stills: Still[];
    try {
      stills = await deps.pending();
    } catch {
      stills = [];
    }
    let delivered = false;
    for (const still of stills) {
      if (stopped) return false;
      const id = `${still.job}\u0000${still.key}`;
      if ((failures.get(id) ?? 0) >= STILL_MAX_FAILURES) continue;
      try {
        await deps.render(still);
        delivered = true;
      } catch (err) {
        failures.set(id, (failures.get(id) ?? 0) + 1);
        deps.warn(still.key, err);
      }
    }
    return delivered;
  }

  return {
    /** Starts a pass, or asks the running one to go round once more. Resolves when the passes end. */
    trigger(): Promise<void> {
      if (running) {
        again = true;
        return running;
      }
      running = (async () => {
        try {
          do {
            again = false;
            if (await onePass()) again = true;
          } while (again && !stopped);
        } finally {
          running = null;
        }
      })();
      return running;
    },
    failuresOf: (job: string, key: string) => failures.get(`${job}\u0000${key}`) ?? 0,
    stop() {
      stopped = true;
    },
  };
}

/** Mounted by the shell: a pass at mount, every 20 s and on every still poke. */
export function useStillRenderer(): void {
  useEffect(() => {
    const runner = createStillRunner({
      pending: api.stills.pending,
      render: renderAndDeliver,
      warn: (key, error) => console.warn(TEXT_STILL_FAILED, key, errorText(error, String(error))),
    });
    const trigger = () => void runner.trigger();
    trigger();
    const timer = setInterval(trigger, STILL_EVERY_MS);
    window.addEventListener(STILL_POKE_EVENT, trigger);
    return () => {
      runner.stop();
      clearInterval(timer);
      window.removeEventListener(STILL_POKE_EVENT, trigger);
    };
  }, []);
}
