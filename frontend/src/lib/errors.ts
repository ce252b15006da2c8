// The one error type of service calls and the user-facing text of any error.
import { noteNetworkFailure } from "./offline";

export const TEXT_NETWORK = "网络连接失败，请检查网络";
export const TEXT_UNAVAILABLE = "服务暂时不可用，请稍后再试";
export const TEXT_SESSION_EXPIRED = "登录已过期，请重新登录";
export const TEXT_ACCOUNT_DISABLED = "账号已停用";
export const TEXT_CANCELLED = "已取消";
export const ACTION_REQUEST_FAILED = "请求失败";

export type JsonObject = Record<string, unknown>;

export class ApiError extends Error {
  readonly status: number;
  readonly code?: string;
  readonly data: JsonObject;

  constructor(status: number, message: string, code?: string, data: JsonObject = {}) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.data = data;
  }
}

export function isJsonObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The body parsed as JSON when it is an object; anything else counts as absent. */
export function parseObject(text: string): JsonObject | undefined {
  try {
    const v: unknown = JSON.parse(text);
    return isJsonObject(v) ? v : undefined;
  } catch {
    return undefined;
  }
}

/** The error of a failed status, from its body text and the action word. */
export function errorFromStatus(status: number, bodyText: string, action: string): ApiError {
  const body = parseObject(bodyText);
  const message = typeof body?.error === "string" && body.error !== "" ? body.error : undefined;
  const code = typeof body?.code === "string" ? body.code : undefined;
  if (message === undefined && (status >= 500 || status === 0)) {
    return new ApiError(status, TEXT_UNAVAILABLE, code ?? "unavailable", body ?? {});
  }
  return new ApiError(status, message ?? `${action} (${status})`, code, body ?? {});
}

function isAbortError(err: unknown): boolean {
  return typeof err === "object" && err !== null && (err as { name?: unknown }).name === "AbortError";
}

/**
 * Maps a rejected fetch or a failed body read: ApiErrors and aborts pass
 * through; anything else is a network failure (counted unless `count` is false).
 */
export function mapNetworkError(err: unknown, signal?: AbortSignal | null, count = true): unknown {
  if (err instanceof ApiError || signal?.aborted || isAbortError(err)) return err;
  if (count) noteNetworkFailure();
  return new ApiError(0, TEXT_NETWORK, "network");
}

const TRANSPORT_TEXT =
  /failed to fetch|networkerror|network error|load failed|error sending request|connection (refused|reset|closed)|timed? ?out|dns|tcp connect|os error/i;
const CHINESE = /[\u4e00-\u9fff]/;

/** The text to show for any error. */
export function errorText(error: unknown, fallback = ACTION_REQUEST_FAILED): string {
  if (error instanceof ApiError) return error.message || fallback;
  let message = "";
  if (typeof error === "string") message = error;
  else if (error instanceof Error) message = error.message;
  else if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") {
    message = (error as { message: string }).message;
  }
  if (!message) return fallback;
  if (TRANSPORT_TEXT.test(message)) return TEXT_NETWORK;
  if (error instanceof TypeError && !CHINESE.test(message)) return TEXT_NETWORK;
  return CHINESE.test(message) ? message : fallback;
}
