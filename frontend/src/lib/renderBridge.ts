// The page's side of the local render node: its status, the session handed to
// it (and renewed when it asks), and the wake-up calls while a film waits for
// a computer to render it.
import { useEffect } from "react";
import { create } from "zustand";
import { invokeDesktop, isDesktop, listenDesktop } from "./bridge";
import { apiBase } from "./http";
import { tokenForNative, tokenOnNeed } from "./auth";

export interface RenderState {
  active: boolean;
  job_id: string | null;
  film_id: string | null;
  title: string;
  progress: number;
  stage: string;
}

export const DEFAULT_RENDER_STATE: RenderState = {
  active: false,
  job_id: null,
  film_id: null,
  title: "",
  progress: 0,
  stage: "",
};

/** A received state merged over the defaults; anything but an object is the defaults. */
export function mergeRenderState(received: unknown): RenderState {
  if (!received || typeof received !== "object" || Array.isArray(received)) return { ...DEFAULT_RENDER_STATE };
  return { ...DEFAULT_RENDER_STATE, ...(received as Partial<RenderState>) };
}

const renderStore = create<RenderState>(() => ({ ...DEFAULT_RENDER_STATE }));
let following = false;

/** Starts following the render node (desktop mode, once per page life). */
function followRenderState(): void {
  if (following || !isDesktop()) return;
  following = true;
  listenDesktop("render://state", ({ payload }) => renderStore.setState(mergeRenderState(payload), true)).catch(() => {});
  invokeDesktop("render_status").then(
    (state) => renderStore.setState(mergeRenderState(state), true),
    () => {},
  );
}

/** The render node's status; the first use in desktop mode starts following it. */
export function useRenderStatus<T = RenderState>(selector: (s: RenderState) => T = (s) => s as T): T {
  useEffect(followRenderState, []);
  return renderStore(selector);
}

export function renderStatus(): RenderState {
  return renderStore.getState();
}

/** Hands the current session to the render node and wakes its claim loops; failures are ignored. */
export async function pokeRender(): Promise<void> {
  if (!isDesktop()) return;
  try {
    const token = await tokenForNative();
    if (token) await invokeDesktop("render_poke", { apiBase: apiBase(), token });
  } catch {
    // The node keeps its session; the next poke tries again.
  }
}

/** Ends the render node's session (signing out); a failure is ignored. */
export function endRenderSession(): void {
  if (isDesktop()) invokeDesktop("render_session", { apiBase: null, token: null }).catch(() => {});
}

function handOver(token: string | null): void {
  if (token) invokeDesktop("render_session", { apiBase: apiBase(), token }).catch(() => {});
}

/**
 * Mounted by the shell: hands the session to the render node and answers its
 * requests for a fresh token until unmounted.
 */
export function useRenderSessionHandover(): void {
  useEffect(() => {
    if (!isDesktop()) return;
    let stopped = false;
    let unlisten: (() => void) | null = null;
    tokenForNative().then(
      (token) => {
        if (!stopped) handOver(token);
      },
      () => {},
    );
    listenDesktop("render://need-token", () => {
      tokenOnNeed().then(
        (token) => {
          if (!stopped) handOver(token);
        },
        () => {},
      );
    }).then(
      (fn) => {
        if (stopped) fn();
        else unlisten = fn;
      },
      () => {},
    );
    return () => {
      stopped = true;
      unlisten?.();
    };
  }, []);
}

export const WAITING_STAGE = "等待电脑合成";
export const POKE_EVERY_MS = 10_000;
const WAITING_STATUSES = new Set(["queued", "running", "rendering"]);

export interface RenderJobLike {
  kind?: unknown;
  status?: unknown;
  stage?: unknown;
}

/** Whether a job is a film waiting for a computer to render it. */
export function waitsForComputer(job: RenderJobLike): boolean {
  return (
    job.kind === "film" &&
    WAITING_STATUSES.has(String(job.status)) &&
    typeof job.stage === "string" &&
    job.stage.includes(WAITING_STAGE)
  );
}

/** Pokes the render node at once and every 10 s while any of the jobs waits for a computer (desktop mode). */
export function usePokeWhileWaiting(jobs: readonly RenderJobLike[] | null | undefined): void {
  const waiting = isDesktop() && (jobs ?? []).some(waitsForComputer);
  useEffect(() => {
    if (!waiting) return;
    void pokeRender();
    const timer = setInterval(() => void pokeRender(), POKE_EVERY_MS);
    return () => clearInterval(timer);
  }, [waiting]);
}
