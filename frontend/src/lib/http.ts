// Every request to the service goes through here: the API base, the brand
// header, the desktop or browser fetch, JSON requests with the 401 rule, raw
// requests, event streams and uploads with progress.
import type { KavroHttpInit } from "@kavro-bridge";
import { desktopBridge, invokeDesktop, isDesktop, isUnloading, trackDesktopFetch, unloadingError } from "./bridge";
import {
  ACTION_REQUEST_FAILED,
  ApiError,
  type JsonObject,
  TEXT_ACCOUNT_DISABLED,
  TEXT_CANCELLED,
  TEXT_SESSION_EXPIRED,
  errorFromStatus,
  mapNetworkError,
  parseObject,
} from "./errors";
import { noteNetworkSuccess } from "./offline";
import { forceSignOut, heldAccessToken, refreshSession } from "./session";
import { type ServerEvent, readEventStream } from "./sse";

export const DESKTOP_DEFAULT_API_BASE = "http://127.0.0.1:18000";
export const BRAND_HEADER = "X-Kavro-Brand";
export const ACTION_UPLOAD_FAILED = "上传失败";

/** The service origin every path is appended to. */
export function apiBase(): string {
  const setting = String(import.meta.env.VITE_KAVRO_API_BASE ?? "")
    .trim()
    .replace(/\/$/, "");
  if (setting) return setting;
  return isDesktop() ? DESKTOP_DEFAULT_API_BASE : "";
}

/** The service's origin: the configured address, else this page's own origin (browser mode). */
export function serviceOrigin(): string {
  return apiBase() || (typeof location !== "undefined" ? location.origin : "http://localhost");
}

/**
 * A media or file address the service gave, made absolute against the service:
 * a service path such as "/files/a.png" would otherwise resolve against the
 * page's own origin, which in the desktop shell is the front end's private
 * scheme. Absolute addresses (http, data, blob, the shell's asset scheme)
 * and the empty text are kept as they are.
 */
export function serviceUrl(address: string): string {
  if (typeof address !== "string" || address === "" || /^[a-z][a-z0-9+.-]*:/i.test(address)) return address;
  try {
    return new URL(address, serviceOrigin() + "/").href;
  } catch {
    return address;
  }
}

let brandPromise: Promise<string | null> | null = null;

/** The shell's brand code, read once per page life; null in a browser or on failure. */
export function brandCode(): Promise<string | null> {
  if (!brandPromise) {
    brandPromise = isDesktop()
      ? invokeDesktop<unknown>("brand_code").then(
          (v) => (typeof v === "string" && v.trim() !== "" ? v.trim() : null),
          () => null,
        )
      : Promise.resolve(null);
  }
  return brandPromise;
}

function headerRecord(headers: HeadersInit | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  new Headers(headers).forEach((value, key) => {
    out[key] = value;
  });
  return out;
}

async function desktopBody(body: BodyInit | null | undefined): Promise<KavroHttpInit["body"]> {
  if (body === undefined || body === null) return null;
  if (typeof body === "string" || body instanceof Uint8Array || body instanceof ArrayBuffer) return body;
  if (body instanceof Blob) return new Uint8Array(await body.arrayBuffer());
  if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
  throw new TypeError("unsupported request body for the desktop fetch");
}

/**
 * The browser's fetch, or inside the shell its HTTP fetch module. Desktop
 * fetches are registered so that unloading the page aborts them.
 */
export async function desktopFetch(url: string, init: RequestInit = {}): Promise<Response> {
  const bridge = desktopBridge();
  if (!bridge) return fetch(url, init);
  if (isUnloading()) throw unloadingError();
  const controller = new AbortController();
  const untrack = trackDesktopFetch(controller);
  try {
    const signal = init.signal ? AbortSignal.any([init.signal, controller.signal]) : controller.signal;
    return await bridge.http.fetch(url, {
      method: init.method,
      headers: headerRecord(init.headers),
      body: await desktopBody(init.body),
      signal,
    });
  } catch (err) {
    // The shell reports its own abort; a fetch cut short by unloading fails
    // with the unloading exception, as native commands do.
    if (isUnloading()) throw unloadingError();
    throw err;
  } finally {
    untrack();
  }
}

/** `desktopFetch` with the brand header; keeps the offline state up to date. */
export async function fetchService(url: string, init: RequestInit = {}): Promise<Response> {
  const headers = new Headers(init.headers);
  const brand = await brandCode();
  if (brand) headers.set(BRAND_HEADER, brand);
  let response: Response;
  try {
    response = await desktopFetch(url, { ...init, headers });
  } catch (err) {
    throw mapNetworkError(err, init.signal);
  }
  noteNetworkSuccess();
  return response;
}

async function readText(response: Response, signal?: AbortSignal | null): Promise<string> {
  try {
    return await response.text();
  } catch (err) {
    throw mapNetworkError(err, signal);
  }
}

/** The body of a service answer as text; a failed read is a network failure. */
export function responseText(response: Response, signal?: AbortSignal | null): Promise<string> {
  return readText(response, signal);
}

/** The body of a service answer as a blob; a failed read is a network failure. */
export async function responseBlob(response: Response, signal?: AbortSignal | null): Promise<Blob> {
  try {
    return await response.blob();
  } catch (err) {
    throw mapNetworkError(err, signal);
  }
}

const EXEMPT_401 = new Set(["/api/auth/login", "/api/auth/login-subaccount", "/api/auth/send-code", "/api/auth/refresh"]);

/** Sign-in paths whose 401 is an ordinary failure (wrong code, wrong password). */
export function isExemptFrom401Rule(path: string): boolean {
  const bare = path.split("?")[0];
  return EXEMPT_401.has(bare) || bare.startsWith("/api/auth/oauth/");
}

/**
 * A 401 answer: a disabled account signs out at once; otherwise the session is
 * refreshed and the request repeated once; a second 401, or a refresh that
 * gives no token, signs out.
 */
export async function handle401<T>(
  bodyText: string,
  usedToken: string | null,
  retried: boolean,
  repeat: () => Promise<T>,
): Promise<T> {
  const body = parseObject(bodyText) ?? {};
  if (body.code === "account_disabled") {
    forceSignOut("account_disabled", usedToken);
    throw new ApiError(401, TEXT_ACCOUNT_DISABLED, "account_disabled", body);
  }
  if (!retried) {
    const outcome = await refreshSession(usedToken);
    if ("token" in outcome) return repeat();
    forceSignOut(outcome.drop, usedToken);
    if (outcome.drop === "account_disabled") {
      throw new ApiError(401, TEXT_ACCOUNT_DISABLED, "account_disabled", body);
    }
    throw new ApiError(401, TEXT_SESSION_EXPIRED, "session_expired", body);
  }
  forceSignOut("expired", usedToken);
  throw new ApiError(401, TEXT_SESSION_EXPIRED, "session_expired", body);
}

function bearer(headers: Headers): string | null {
  const token = heldAccessToken();
  if (token) headers.set("Authorization", `Bearer ${token}`);
  return token;
}

/**
 * A JSON request. Resolves to the answer's JSON object (an empty object when
 * the body is not one) and to undefined for 204.
 */
export async function apiRequest<T = JsonObject>(
  method: string,
  path: string,
  body?: unknown,
  retried = false,
  signal?: AbortSignal,
): Promise<T> {
  const headers = new Headers();
  const token = bearer(headers);
  if (body !== undefined) headers.set("Content-Type", "application/json");
  const response = await fetchService(apiBase() + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    signal,
  });
  if (response.status === 401 && !isExemptFrom401Rule(path)) {
    const text = await readText(response, signal);
    return handle401(text, token, retried, () => apiRequest<T>(method, path, body, true, signal));
  }
  if (response.status === 204) return undefined as T;
  const text = await readText(response, signal);
  if (!response.ok) throw errorFromStatus(response.status, text, ACTION_REQUEST_FAILED);
  return (parseObject(text) ?? {}) as T;
}

/** A request with a raw body; the caller reads the returned response. */
export async function apiRaw(
  method: string,
  path: string,
  body?: Blob | ArrayBuffer | Uint8Array<ArrayBuffer> | null,
  contentType?: string,
  retried = false,
): Promise<Response> {
  const headers = new Headers();
  const token = bearer(headers);
  if (contentType) headers.set("Content-Type", contentType);
  const response = await fetchService(apiBase() + path, { method, headers, body: body ?? undefined });
  if (response.status === 401 && !isExemptFrom401Rule(path)) {
    const text = await readText(response);
    return handle401(text, token, retried, () => apiRaw(method, path, body, contentType, true));
  }
  if (!response.ok) throw errorFromStatus(response.status, await readText(response), ACTION_REQUEST_FAILED);
  return response;
}

async function openEventStream(
  method: "GET" | "POST",
  path: string,
  body: unknown,
  onEvent: (e: ServerEvent) => void,
  signal: AbortSignal | undefined,
  retried: boolean,
  onOpen: (() => void) | undefined,
): Promise<void> {
  const headers = new Headers({ Accept: "text/event-stream" });
  if (method === "POST") headers.set("Content-Type", "application/json");
  const token = bearer(headers);
  const response = await fetchService(apiBase() + path, {
    method,
    headers,
    body: method === "POST" ? JSON.stringify(body) : undefined,
    signal,
  });
  if (response.status === 401) {
    const text = await readText(response, signal);
    return handle401(text, token, retried, () =>
      openEventStream(method, path, body, onEvent, signal, true, onOpen),
    );
  }
  if (!response.ok || !response.body) {
    throw errorFromStatus(response.status, await readText(response, signal), ACTION_REQUEST_FAILED);
  }
  onOpen?.();
  // A failure of the caller's own callback reaches the caller unchanged; only
  // failures of reading the body are transport failures.
  let callbackFailure: { error: unknown } | null = null;
  const deliver = (e: ServerEvent) => {
    try {
      onEvent(e);
    } catch (error) {
      callbackFailure = { error };
      throw error;
    }
  };
  try {
    await readEventStream(response.body, deliver);
  } catch (err) {
    if (callbackFailure) throw (callbackFailure as { error: unknown }).error;
    throw mapNetworkError(err, signal, false);
  }
}

/** POST of a JSON body answered with an event stream; resolves when it ends. */
export function postEventStream(
  path: string,
  body: unknown,
  onEvent: (e: ServerEvent) => void,
  signal?: AbortSignal,
  retried = false,
  onOpen?: () => void,
): Promise<void> {
  return openEventStream("POST", path, body, onEvent, signal, retried, onOpen);
}

/** GET of an event stream; resolves when it ends. */
export function getEventStream(
  path: string,
  onEvent: (e: ServerEvent) => void,
  signal?: AbortSignal,
  retried = false,
): Promise<void> {
  return openEventStream("GET", path, undefined, onEvent, signal, retried, undefined);
}

export interface UploadOptions {
  onProgress?: (fraction: number) => void;
  signal?: AbortSignal;
}

/** PUT of a file with upload progress; resolves to the answer's status and text. */
export function uploadWithProgress(
  url: string,
  file: Blob,
  token: string | null,
  options: UploadOptions = {},
): Promise<{ status: number; text: string }> {
  return new Promise((resolve, reject) => {
    const { onProgress, signal } = options;
    if (signal?.aborted) {
      reject(new ApiError(0, TEXT_CANCELLED, "aborted"));
      return;
    }
    const xhr = new XMLHttpRequest();
    const onAbort = () => xhr.abort();
    const cleanup = () => signal?.removeEventListener("abort", onAbort);
    xhr.open("PUT", url);
    if (token) xhr.setRequestHeader("Authorization", `Bearer ${token}`);
    xhr.setRequestHeader("Content-Type", file.type || "application/octet-stream");
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) onProgress?.(e.total > 0 ? e.loaded / e.total : 0);
    };
    xhr.onload = () => {
      cleanup();
      noteNetworkSuccess();
      resolve({ status: xhr.status, text: xhr.responseText });
    };
    xhr.onerror = () => {
      cleanup();
      reject(mapNetworkError(new TypeError("upload network error")));
    };
    xhr.onabort = () => {
      cleanup();
      reject(new ApiError(0, TEXT_CANCELLED, "aborted"));
    };
    signal?.addEventListener("abort", onAbort);
    xhr.send(file);
  });
}

/**
 * Uploads a file body to a service path with progress and the bearer token;
 * a 401 goes through the 401 rule, a failed status fails with "上传失败".
 */
export async function uploadToService(
  path: string,
  file: Blob,
  options: UploadOptions = {},
  retried = false,
): Promise<JsonObject> {
  const token = heldAccessToken();
  const { status, text } = await uploadWithProgress(apiBase() + path, file, token, options);
  if (status === 401) return handle401(text, token, retried, () => uploadToService(path, file, options, true));
  if (status < 200 || status > 299) throw errorFromStatus(status, text, ACTION_UPLOAD_FAILED);
  options.onProgress?.(1);
  return parseObject(text) ?? {};
}

/** Browser-mode saving of a blob under a file name. */
export function downloadBlob(blob: Blob, filename: string): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = filename;
  link.style.display = "none";
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

export const TEXT_ONLY_WEB_LINKS = "只能打开网页链接";

/**
 * Whether a link may be opened: http and https everywhere, mailto only in a
 * browser (which hands it to the mail program itself). Links come from the
 * service, so anything else (file:, javascript:, custom schemes) is refused.
 */
export function isOpenableLink(url: string, desktop = isDesktop()): boolean {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (parsed.protocol === "http:" || parsed.protocol === "https:") return true;
  return !desktop && parsed.protocol === "mailto:";
}

/** Opens a link with the system (desktop) or in a new window (browser). */
export async function openExternal(url: string): Promise<void> {
  if (!isOpenableLink(url)) throw new Error(TEXT_ONLY_WEB_LINKS);
  if (isDesktop()) {
    await invokeDesktop("open_external", { url });
    return;
  }
  window.open(url, "_blank", "noopener");
}

/** Opens a remote file with the system's application (desktop) or in a new window. */
export async function openRemoteFile(url: string, filename: string): Promise<unknown> {
  if (isDesktop()) return invokeDesktop("open_remote_file", { url, filename });
  window.open(url, "_blank", "noopener");
  return null;
}
