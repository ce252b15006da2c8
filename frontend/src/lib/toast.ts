// Toast rules on top of the toast component: fixed durations for warnings and
// errors, and failures shown as warnings for statuses the user can act on.
import type { ReactNode } from "react";
import { type ExternalToast, toast as sonner } from "sonner";
import { ApiError, errorText } from "./errors";

export interface ToastOptions {
  id?: string | number;
  duration?: number;
  description?: ReactNode;
  action?: { label: string; run: () => void };
}

export const WARNING_MS = 5000;
export const ERROR_MS = 6000;
const WARNING_STATUSES = new Set([402, 403, 409, 413, 429]);

function convert(options: ToastOptions | undefined, duration?: number): ExternalToast {
  const out: ExternalToast = {};
  if (options?.id !== undefined) out.id = options.id;
  if (options?.description !== undefined) out.description = options.description;
  const d = options?.duration ?? duration;
  if (d !== undefined) out.duration = d;
  if (options?.action) {
    const { label, run } = options.action;
    out.action = { label, onClick: () => run() };
  }
  return out;
}

/** Whether a failure shows as a warning (statuses the user can act on) or an error. */
export function failureTone(error: unknown): "warning" | "error" {
  return error instanceof ApiError && WARNING_STATUSES.has(error.status) ? "warning" : "error";
}

export const toast = {
  success: (text: string, options?: ToastOptions) => sonner.success(text, convert(options)),
  info: (text: string, options?: ToastOptions) => sonner.info(text, convert(options)),
  warning: (text: string, options?: ToastOptions) => sonner.warning(text, convert(options, WARNING_MS)),
  error: (text: string, options?: ToastOptions) => sonner.error(text, convert(options, ERROR_MS)),
  loading: (text: string, options?: ToastOptions) => sonner.loading(text, convert(options)),
  fail(error: unknown, fallback = "操作失败", options?: ToastOptions) {
    const text = errorText(error, fallback);
    return failureTone(error) === "warning" ? toast.warning(text, options) : toast.error(text, options);
  },
  dismiss: (id?: string | number) => sonner.dismiss(id),
};
