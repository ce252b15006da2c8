// The local-file bridge: while the user allows it, the service's AI runs its
// local tools on the authorised folders through this page. The page keeps the
// service's tool stream open, runs each call as the native command of the
// same name and reports the outcome.
import { useEffect } from "react";
import { create } from "zustand";
import { api } from "../api";
import { tokenForNative } from "./auth";
import { invokeDesktop, isDesktop } from "./bridge";
import { ApiError, errorText, isJsonObject } from "./errors";
import { apiBase } from "./http";
import { cacheDrop } from "./queryCache";
import type { ServerEvent } from "./sse";
import { keepStreamOpen } from "./sse";

export interface LocalRoot {
  name: string;
  path: string;
}

export interface LocalFilesConfig {
  enabled: boolean;
  roots: LocalRoot[];
  all: boolean;
}

export type LocalBridgeStatus = "off" | "connecting" | "connected";

export interface LocalBridgeState {
  config: LocalFilesConfig | null;
  status: LocalBridgeStatus;
}

export const useLocalBridgeStore = create<LocalBridgeState>(() => ({ config: null, status: "off" }));

const setStatus = (status: LocalBridgeStatus) => useLocalBridgeStore.setState({ status });

/** Reads the authorised folders from the shell into the store. */
export async function loadLocalConfig(): Promise<LocalFilesConfig> {
  const config = await invokeDesktop<LocalFilesConfig>("local_roots_get");
  useLocalBridgeStore.setState({ config });
  return config;
}

/** Stores the authorised folders; the store takes the configuration the shell kept. */
export async function saveLocalConfig(config: LocalFilesConfig): Promise<LocalFilesConfig> {
  const kept = await invokeDesktop<LocalFilesConfig>("local_roots_set", { config });
  useLocalBridgeStore.setState({ config: kept });
  return kept;
}

/** A folder chosen by the user, or null when cancelled. */
export function pickLocalFolder(): Promise<string | null> {
  return invokeDesktop<string | null>("local_pick_folder");
}

const PLAIN_TOOLS = new Set(["local_list", "local_read_text", "local_write_text", "local_delete"]);

/** Runs one tool call as its native command; rejects with the failure. */
export async function runLocalTool(tool: string, args: Record<string, unknown>): Promise<unknown> {
  if (PLAIN_TOOLS.has(tool)) return invokeDesktop(tool, { args });
  if (tool === "local_upload") {
    const token = await tokenForNative();
    if (!token) throw new Error("未登录");
    const result = await invokeDesktop<unknown>("local_upload", { args, apiBase: apiBase(), token });
    const assets = isJsonObject(result) ? result.assets : undefined;
    if (Array.isArray(assets) && assets.length > 0) cacheDrop("assets:", { prefix: true });
    return result;
  }
  if (tool === "local_save_asset") {
    const id = args.asset_id;
    if (typeof id !== "string" || id === "") throw new Error("缺少 asset_id");
    const answer = await api.assets.url(id, true);
    const url = typeof answer.url === "string" ? new URL(answer.url, apiBase() || location.origin).href : "";
    return invokeDesktop("local_save_asset", { args, url, defaultFilename: answer.filename ?? "" });
  }
  throw new Error(`桌面端不支持这个工具：${tool}`);
}

/** The content of a failed call: the failure's own text when it is one, else a readable text. */
export function failureContent(error: unknown): { error: string } {
  if (typeof error === "string" && error !== "") return { error };
  return { error: errorText(error, "执行失败") };
}

export const RESULT_WAITS_MS = [1000, 2000];

/**
 * Reports a call's outcome, up to three tries: a 4xx answer ends at once,
 * other failures wait 1 s and then 2 s before trying again.
 */
export async function reportResult(
  callId: string,
  ok: boolean,
  content: unknown,
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
): Promise<boolean> {
  for (let attempt = 0; ; attempt++) {
    try {
      await api.localTools.result(callId, ok, content);
      return true;
    } catch (err) {
      const status = err instanceof ApiError ? err.status : 0;
      if (status >= 400 && status < 500) return false;
      if (attempt >= RESULT_WAITS_MS.length) return false;
      await sleep(RESULT_WAITS_MS[attempt]);
    }
  }
}

/** Runs one "call" event and reports it; calls run side by side, each on its own. */
export async function handleCall(data: unknown): Promise<void> {
  if (!isJsonObject(data) || typeof data.call_id !== "string" || typeof data.tool !== "string") return;
  const args = isJsonObject(data.args) ? data.args : {};
  let outcome: { ok: boolean; content: unknown };
  try {
    outcome = { ok: true, content: await runLocalTool(data.tool, args) };
  } catch (err) {
    outcome = { ok: false, content: failureContent(err) };
  }
  await reportResult(data.call_id, outcome.ok, outcome.content);
}

const rootsKey = (c: LocalFilesConfig | null) => JSON.stringify({ roots: c?.roots ?? null, all: c?.all ?? null });

async function reportRoots(connId: string): Promise<void> {
  try {
    const roots = await invokeDesktop<unknown[]>("local_effective_roots");
    await api.localTools.state(connId, Array.isArray(roots) ? roots : []);
  } catch {
    // The service asks again on the next greeting.
  }
}

/** Keeps the tool stream open until the signal aborts or a 401 ends it. */
export async function runLocalBridge(signal: AbortSignal): Promise<void> {
  let connId: string | null = null;
  let reported = rootsKey(useLocalBridgeStore.getState().config);
  const unsubscribe = useLocalBridgeStore.subscribe((state) => {
    const key = rootsKey(state.config);
    if (key === reported) return;
    reported = key;
    if (connId !== null) void reportRoots(connId);
  });
  try {
    await keepStreamOpen(async (resetBackoff) => {
      setStatus("connecting");
      const onEvent = (e: ServerEvent) => {
        const data = e.data;
        if (e.event === "hello" && isJsonObject(data) && typeof data.conn_id === "string") {
          connId = data.conn_id;
          resetBackoff();
          setStatus("connected");
          reported = rootsKey(useLocalBridgeStore.getState().config);
          void reportRoots(connId);
        } else if (e.event === "call") {
          void handleCall(data);
        }
      };
      try {
        await api.localTools.stream(onEvent, signal);
      } finally {
        if (!signal.aborted) setStatus("connecting");
      }
    }, signal);
  } finally {
    unsubscribe();
    setStatus("off");
  }
}

/** Mounted by the shell (desktop mode): loads the folders and runs the bridge while it is enabled. */
export function useLocalBridge(): void {
  const enabled = useLocalBridgeStore((s) => s.config?.enabled === true);
  useEffect(() => {
    if (isDesktop()) loadLocalConfig().catch(() => {});
  }, []);
  useEffect(() => {
    if (!enabled || !isDesktop()) return;
    const controller = new AbortController();
    void runLocalBridge(controller.signal);
    return () => controller.abort();
  }, [enabled]);
}
