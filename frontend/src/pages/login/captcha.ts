// The outside captcha provider's web SDK in front of sending a code: its
// configuration from the service, the script loaded once from the address the
// deployment names, and a verification that runs the send action.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../api";

export type SendReport = "ok" | "captcha" | "fail";
export type CaptchaPhase = "pending" | "off" | "ready" | "failed";

export const TEXT_CAPTCHA_LOAD_FAILED = "人机验证加载失败，请检查网络后重试";
export const TEXT_CAPTCHA_ERROR = "人机验证加载失败，请重试";
export const TEXT_CAPTCHA_REJECTED = "人机验证未通过，请重试";
const LOAD_LIMIT_MS = 15_000;
const SCRIPT_ID = "kavro-captcha-sdk";
export const CAPTCHA_ELEMENT_ID = "kavro-captcha-element";
export const CAPTCHA_BUTTON_ID = "kavro-captcha-button";

// The hosts the desktop shell's content policy allows scripts and frames from
// (desktop/src/shell/config.cpp); an SDK address elsewhere would be blocked there.
const ALLOWED_SCRIPT_HOSTS = [".alicdn.com", ".aliyuncs.com"];

/** The SDK address of this deployment, or null when none is set or it lies outside the allowed hosts. */
export function captchaSdkUrl(setting: unknown = import.meta.env.VITE_KAVRO_CAPTCHA_SDK): string | null {
  if (typeof setting !== "string" || !setting.trim()) return null;
  try {
    const url = new URL(setting.trim());
    if (url.protocol !== "https:") return null;
    return ALLOWED_SCRIPT_HOSTS.some((h) => url.hostname.endsWith(h)) ? url.href : null;
  } catch {
    return null;
  }
}

interface CaptchaInstance {
  startTracelessVerification?: () => void;
  show?: () => void;
}

interface CaptchaOptions {
  SceneId: string;
  prefix: string;
  mode: "popup";
  element: string;
  button: string;
  language: "cn";
  slideStyle: { width: number; height: number };
  captchaVerifyCallback: (param: string) => Promise<{ captchaResult: boolean; bizResult: boolean }>;
  onBizResultCallback: (ok: boolean) => void;
  getInstance: (instance: CaptchaInstance) => void;
  onFail: () => void;
  onError: (error: unknown) => void;
  onClose: () => void;
}

declare global {
  interface Window {
    initAliyunCaptcha?: (options: CaptchaOptions) => void;
    AliyunCaptchaConfig?: { region: string; prefix: string };
  }
}

let loading: Promise<void> | null = null;

/** Loads the SDK script once; a failed load is removed so the next call loads it again. */
function loadSdk(url: string, region: string, prefix: string): Promise<void> {
  if (window.initAliyunCaptcha) return Promise.resolve();
  if (loading) return loading;
  window.AliyunCaptchaConfig = { region, prefix };
  document.getElementById(SCRIPT_ID)?.remove();
  loading = new Promise<void>((resolve, reject) => {
    const script = document.createElement("script");
    script.id = SCRIPT_ID;
    script.src = url;
    script.async = true;
    const timer = setTimeout(() => reject(new Error("captcha script timed out")), LOAD_LIMIT_MS);
    script.onload = () => {
      clearTimeout(timer);
      if (window.initAliyunCaptcha) resolve();
      else reject(new Error("captcha script without its entry point"));
    };
    script.onerror = () => {
      clearTimeout(timer);
      reject(new Error("captcha script failed to load"));
    };
    document.head.appendChild(script);
  }).catch((err) => {
    loading = null;
    document.getElementById(SCRIPT_ID)?.remove();
    throw err;
  });
  return loading;
}

export interface Captcha {
  phase: CaptchaPhase;
  verifying: boolean;
  /** Runs the send action behind the captcha (at once when none is in force). */
  start: () => void;
  /** Loads configuration and script again after a failure. */
  reload: () => void;
}

/**
 * The captcha of the sign-in page. `send` is the guarded action; `onMessage`
 * shows a text in the page's error line.
 */
export function useCaptcha(send: (param?: string) => Promise<SendReport>, onMessage: (text: string) => void): Captcha {
  const [phase, setPhase] = useState<CaptchaPhase>("pending");
  const [verifying, setVerifying] = useState(false);
  const instance = useRef<CaptchaInstance | null>(null);
  const sendRef = useRef(send);
  sendRef.current = send;
  const messageRef = useRef(onMessage);
  messageRef.current = onMessage;
  const generation = useRef(0);

  const load = useCallback(async () => {
    const mine = ++generation.current;
    setPhase("pending");
    const fail = (text: string) => {
      if (mine !== generation.current) return;
      setPhase("failed");
      setVerifying(false);
      messageRef.current(text);
    };
    let config;
    try {
      config = await api.auth.captchaConfig();
    } catch {
      fail(TEXT_CAPTCHA_LOAD_FAILED);
      return;
    }
    if (mine !== generation.current) return;
    if (!config.enabled || !config.scene_id) {
      setPhase("off");
      return;
    }
    const url = captchaSdkUrl();
    try {
      if (!url) throw new Error("no captcha address in this deployment");
      await loadSdk(url, config.region ?? "", config.prefix ?? "");
    } catch {
      fail(TEXT_CAPTCHA_LOAD_FAILED);
      return;
    }
    if (mine !== generation.current) return;
    instance.current = null;
    window.initAliyunCaptcha!({
      SceneId: config.scene_id,
      prefix: config.prefix ?? "",
      mode: "popup",
      element: `#${CAPTCHA_ELEMENT_ID}`,
      button: `#${CAPTCHA_BUTTON_ID}`,
      language: "cn",
      slideStyle: { width: 360, height: 40 },
      captchaVerifyCallback: async (param) => {
        try {
          const report = await sendRef.current(param);
          return { captchaResult: report !== "captcha", bizResult: report === "ok" };
        } finally {
          setVerifying(false);
        }
      },
      onBizResultCallback: () => {},
      getInstance: (i) => {
        instance.current = i;
      },
      onFail: () => {
        setVerifying(false);
        messageRef.current(TEXT_CAPTCHA_REJECTED);
      },
      onError: () => fail(TEXT_CAPTCHA_ERROR),
      onClose: () => setVerifying(false),
    });
    setPhase("ready");
  }, []);

  useEffect(() => {
    void load();
    return () => {
      generation.current++;
    };
  }, [load]);

  const start = useCallback(() => {
    if (phase === "off") {
      void sendRef.current();
      return;
    }
    if (phase !== "ready") return;
    setVerifying(true);
    const i = instance.current;
    if (i?.startTracelessVerification) i.startTracelessVerification();
    else if (i?.show) i.show();
    else document.getElementById(CAPTCHA_BUTTON_ID)?.click();
  }, [phase]);

  return { phase, verifying, start, reload: () => void load() };
}
