// The desktop start-up gate: the shell keeps its window hidden until the page
// has mounted, its fonts and images are ready and its layout has settled; then
// the page asks once to be shown.
import { create } from "zustand";
import { invokeDesktop, isDesktop } from "../lib/bridge";

export type Reveal = "idle" | "scheduled" | "shown";

interface StartupState {
  mounted: boolean;
  ready: boolean;
  reveal: Reveal;
}

export const useStartup = create<StartupState>(() => ({ mounted: false, ready: false, reveal: "idle" }));

const IMAGE_WAIT_MS = 2200;
const MAX_LAYOUT_FRAMES = 12;
const STABLE_FRAMES = 3;
// A hidden window may not run animation frames at all, so a frame also ends
// after 16 ms, a frame's time at 60 Hz. (While the shell keeps the window
// hidden, the frames here only let the layout settle: the page is painted
// after the window is shown.)
const FRAME_FALLBACK_MS = 16;

export function nextFrame(): Promise<void> {
  return new Promise((resolve) => {
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      resolve();
    };
    const timer = setTimeout(finish, FRAME_FALLBACK_MS);
    requestAnimationFrame(finish);
  });
}

function rect(el: Element | null): number[] {
  if (!el) return [0, 0];
  const r = el.getBoundingClientRect();
  return [Math.round(r.width), Math.round(r.height)];
}

/** The numbers whose change means the layout is still moving. */
export function layoutSignature(): number[] {
  const doc = document.documentElement;
  const out = [
    window.innerWidth,
    window.innerHeight,
    window.visualViewport?.width ?? 0,
    window.visualViewport?.height ?? 0,
    doc.clientWidth,
    doc.clientHeight,
    doc.scrollWidth,
    doc.scrollHeight,
    ...rect(document.getElementById("root")),
    ...rect(document.body),
  ];
  for (const el of document.querySelectorAll("[data-startup-layout-stable]")) {
    const r = el.getBoundingClientRect();
    out.push(r.left, r.top, r.width, r.height);
  }
  return out.map((n) => Math.round(n));
}

function within<T>(promise: Promise<T>, ms: number): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    promise.then(
      () => (clearTimeout(timer), resolve()),
      () => (clearTimeout(timer), resolve()),
    );
  });
}

async function waitForMedia(): Promise<void> {
  await document.fonts?.ready.catch(() => {});
  const images = [...document.images].filter((img) => img.getAttribute("src"));
  await Promise.all(
    images.map((img) => {
      if (img.complete && img.naturalWidth > 0) return undefined;
      const loaded = new Promise<void>((resolve) => {
        img.addEventListener("load", () => resolve(), { once: true });
        img.addEventListener("error", () => resolve(), { once: true });
      });
      return within(Promise.race([img.decode(), loaded]), IMAGE_WAIT_MS);
    }),
  );
}

/**
 * Waits until the layout signature held for three frames, giving up after
 * twelve frames.
 */
export async function waitForStableLayout(frame: () => Promise<void> = nextFrame, signature = layoutSignature): Promise<void> {
  let reference = signature();
  let equal = 0;
  for (let i = 0; i < MAX_LAYOUT_FRAMES; i++) {
    await frame();
    const now = signature();
    if (now.length === reference.length && now.every((v, k) => v === reference[k])) {
      equal += 1;
      if (equal === STABLE_FRAMES) return;
    } else {
      reference = now;
      equal = 0;
    }
  }
}

let gateStarted = false;

/**
 * Runs the gate once per page load after the first page element mounted. The
 * layout has held for three frames when it is ready; the two frames before
 * the window is shown let the page paint that layout first.
 */
export function startRevealGate(): void {
  if (gateStarted || !isDesktop()) return;
  gateStarted = true;
  void (async () => {
    await waitForMedia();
    await waitForStableLayout();
    useStartup.setState({ ready: true });
    if (useStartup.getState().reveal !== "idle") return;
    useStartup.setState({ reveal: "scheduled" });
    await nextFrame();
    await nextFrame();
    await invokeDesktop("show_main_window").catch(() => {});
    useStartup.setState({ reveal: "shown" });
  })();
}
