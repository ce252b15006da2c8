// The desktop sign-in page: phone and code (behind the captcha), sub-account
// sign-in, and sign-in through an outside platform in the shell's window.
import { type FormEvent, useCallback, useEffect, useRef, useState } from "react";
import { Navigate, useLocation } from "react-router";
import { api } from "../api";
import { DEFAULT_AVATAR } from "../api/workspace";
import type { OAuthProvider } from "../api/types";
import { useAuth } from "../app/auth";
import { useBrand } from "../app/brand";
import { invokeDesktop, isDesktop, listenDesktop } from "../lib/bridge";
import { ApiError, errorText } from "../lib/errors";
import { toast } from "../lib/toast";
import { BrandMark } from "../ui/Brand";
import { Button } from "../ui/Busy";
import { TextInput } from "../ui/controls";
import { CAPTCHA_BUTTON_ID, CAPTCHA_ELEMENT_ID, type SendReport, useCaptcha } from "./login/captcha";
import { PROVIDERS, PROVIDER_WORDS, authorizeUrl, newState } from "./login/oauth";

const PHONE = /^1\d{10}$/;
const digits = (text: string, max: number) => text.replace(/\D/g, "").slice(0, max);

type OAuthPanel =
  | { kind: "waiting"; provider: OAuthProvider }
  | { kind: "bind"; provider: OAuthProvider; bindToken: string; nickname: string; avatar: string }
  | null;

interface CallbackPayload {
  provider?: OAuthProvider;
  code?: string | null;
  state?: string | null;
  error?: string | null;
}

async function readInviteCode(): Promise<string> {
  if (!isDesktop()) return "";
  try {
    const code = await invokeDesktop<unknown>("read_invite_code");
    return typeof code === "string" ? code : "";
  } catch {
    return "";
  }
}

/** The send-code cooldown, counted down once a second. */
function useCooldown(): [number, (seconds: number) => void] {
  const [left, setLeft] = useState(0);
  useEffect(() => {
    if (left <= 0) return;
    const t = setTimeout(() => setLeft((n) => Math.max(0, n - 1)), 1000);
    return () => clearTimeout(t);
  }, [left]);
  return [left, setLeft];
}

export default function LoginPage() {
  const auth = useAuth();
  const brand = useBrand();
  const location = useLocation();
  const [mode, setMode] = useState<"phone" | "subaccount">("phone");
  const [phone, setPhone] = useState("");
  const [code, setCode] = useState("");
  const [name, setName] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string>(() => (location.state as { error?: string } | null)?.error ?? "");
  const [busy, setBusy] = useState(false);
  const [sending, setSending] = useState(false);
  const [cooldown, setCooldown] = useCooldown();
  const [clientIds, setClientIds] = useState<Partial<Record<OAuthProvider, string>>>({});
  const [panel, setPanel] = useState<OAuthPanel>(null);
  const pendingState = useRef<string | null>(null);
  const skipCancel = useRef(false);
  const codeInput = useRef<HTMLInputElement>(null);
  const phoneValid = PHONE.test(phone);

  const sendAction = useCallback(
    async (param?: string): Promise<SendReport> => {
      setSending(true);
      try {
        const answer = await api.auth.sendCode(phone, param);
        const seconds = Number(answer?.cooldown_sec);
        setCooldown(Math.max(1, Number.isFinite(seconds) && seconds > 0 ? seconds : 60));
        codeInput.current?.focus();
        return "ok";
      } catch (err) {
        if (err instanceof ApiError && err.status === 400 && err.message.includes("人机验证")) {
          setError(err.message);
          return "captcha";
        }
        if (err instanceof ApiError && err.status === 429) {
          const wait = Number(err.data.retry_after);
          if (Number.isFinite(wait) && wait > 0) setCooldown(Math.ceil(wait));
        }
        toast.fail(err, "发送失败");
        return "fail";
      } finally {
        setSending(false);
      }
    },
    [phone, setCooldown],
  );
  const captcha = useCaptcha(sendAction, setError);

  // Outside-platform sign-in: the configured providers and the shell's window events.
  useEffect(() => {
    if (!isDesktop()) return;
    let alive = true;
    api.auth.oauthConfig().then(
      (ids) => alive && setClientIds(ids ?? {}),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  const enter = auth.enterSession;
  useEffect(() => {
    if (!isDesktop()) return;
    const offs: Promise<() => void>[] = [
      listenDesktop<CallbackPayload>("oauth-callback", async ({ payload }) => {
        skipCancel.current = true;
        if (payload.error) {
          setPanel(null);
          setError(payload.error);
          return;
        }
        if (!pendingState.current || payload.state !== pendingState.current || !payload.provider || !payload.code) {
          pendingState.current = null;
          setPanel(null);
          setError("授权已失效，请重新扫码");
          return;
        }
        pendingState.current = null;
        const provider = payload.provider;
        try {
          const answer = await api.auth.oauthLogin(provider, payload.code);
          if (answer.status === "ok") {
            const { status: _status, ...record } = answer;
            await enter(record as never);
            return;
          }
          setCode("");
          setPanel({
            kind: "bind",
            provider,
            bindToken: String(answer.bind_token ?? ""),
            nickname: String(answer.nickname ?? ""),
            avatar: String(answer.avatar ?? ""),
          });
        } catch (err) {
          setPanel(null);
          setError(errorText(err, "登录失败"));
        }
      }),
      listenDesktop("oauth-cancelled", () => {
        if (skipCancel.current) {
          skipCancel.current = false;
          return;
        }
        setPanel((p) => (p?.kind === "waiting" ? null : p));
      }),
    ];
    return () => {
      for (const off of offs) off.then((fn) => fn(), () => {});
    };
  }, [enter]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || !canSubmit) return;
    setBusy(true);
    setError("");
    try {
      if (panel?.kind === "bind") {
        const record = await api.auth.oauthBindPhone(panel.provider, panel.bindToken, phone, code, await readInviteCode());
        await auth.enterSession(record);
      } else if (mode === "phone") {
        await auth.login(phone, code, await readInviteCode());
      } else {
        await auth.loginSubaccount(phone, name.trim(), password);
      }
    } catch (err) {
      setError(errorText(err, "登录失败"));
      setBusy(false);
    }
  };

  const startOAuth = async (provider: OAuthProvider) => {
    const state = newState();
    pendingState.current = state;
    skipCancel.current = false;
    setError("");
    setPanel({ kind: "waiting", provider });
    try {
      await invokeDesktop("open_oauth", { url: authorizeUrl(provider, clientIds[provider]!, state), provider });
    } catch (err) {
      pendingState.current = null;
      setPanel(null);
      toast.fail(err, "打开授权页失败");
    }
  };

  const switchMode = (next: "phone" | "subaccount") => {
    setMode(next);
    setError("");
  };

  const codeMode = mode === "phone" || panel?.kind === "bind";
  const canSubmit = codeMode ? phoneValid && code.length >= 4 : phoneValid && name.trim() !== "" && password !== "";
  const captchaFailed = captcha.phase === "failed";
  const sendEnabled = phoneValid && !sending && cooldown === 0 && !captcha.verifying && captcha.phase !== "pending";
  const sendLabel = cooldown > 0 ? `${cooldown}s` : sending ? "发送中" : captchaFailed ? "重新加载" : "获取验证码";

  const phoneField = (
    <TextInput
      value={phone}
      inputMode="numeric"
      aria-label="手机号"
      placeholder={mode === "subaccount" && panel?.kind !== "bind" ? "主账号手机号" : "手机号"}
      onChange={(e) => setPhone(digits(e.target.value, 11))}
    />
  );
  const codeField = (
    <div className="login-code-row">
      <TextInput
        ref={codeInput}
        value={code}
        inputMode="numeric"
        aria-label="验证码"
        placeholder="验证码"
        onChange={(e) => setCode(digits(e.target.value, 6))}
      />
      <Button
        variant="outline"
        className="login-send"
        disabled={!sendEnabled}
        onClick={() => {
          if (captchaFailed) {
            captcha.reload();
            return;
          }
          setError("");
          captcha.start();
        }}
      >
        {sendLabel}
      </Button>
    </div>
  );

  const providers = isDesktop() ? PROVIDERS.filter((p) => clientIds[p]) : [];

  return (
    <section className="login-page" aria-label="登录">
      <form className="login-card" onSubmit={submit}>
        <div className="login-brand">
          <BrandMark size={40} animate />
          <h1>{brand.name}</h1>
        </div>

        {panel?.kind === "waiting" ? (
          <div className="login-waiting" role="status">
            <p>{`等待${PROVIDER_WORDS[panel.provider]}授权`}</p>
            <Button
              variant="outline"
              onClick={() => {
                pendingState.current = null;
                setPanel(null);
              }}
            >
              取消
            </Button>
          </div>
        ) : panel?.kind === "bind" ? (
          <div className="login-fields">
            <div className="login-bind-who">
              <img src={panel.avatar || DEFAULT_AVATAR} alt="" width={40} height={40} />
              <span>{panel.nickname || `${PROVIDER_WORDS[panel.provider]}用户`}</span>
            </div>
            <p className="login-bind-title">绑定手机号</p>
            {phoneField}
            {codeField}
            <Button type="submit" size="lg" loading={busy} disabled={!canSubmit}>
              绑定并登录
            </Button>
            <Button
              variant="link"
              onClick={() => {
                pendingState.current = null;
                setPanel(null);
              }}
            >
              返回登录
            </Button>
          </div>
        ) : (
          <div className="login-fields">
            {phoneField}
            {mode === "phone" ? (
              codeField
            ) : (
              <>
                <TextInput value={name} aria-label="子账号名" placeholder="子账号名" onChange={(e) => setName(e.target.value)} />
                <TextInput
                  type="password"
                  value={password}
                  aria-label="密码"
                  placeholder="密码"
                  onChange={(e) => setPassword(e.target.value)}
                />
              </>
            )}
            <Button type="submit" size="lg" loading={busy} disabled={!canSubmit}>
              登录
            </Button>
            <Button variant="link" onClick={() => switchMode(mode === "phone" ? "subaccount" : "phone")}>
              {mode === "phone" ? "子账号登录" : "手机号登录"}
            </Button>
            {mode === "phone" && providers.length > 0 && (
              <div className="login-providers">
                {providers.map((p) => (
                  <Button key={p} variant="outline" onClick={() => void startOAuth(p)}>
                    {`${PROVIDER_WORDS[p]}登录`}
                  </Button>
                ))}
              </div>
            )}
          </div>
        )}

        {/* The error line's room is kept while it is empty, so that the card
            (centred on the page) does not move when a text comes or goes. */}
        <div className="login-error">
          {error && (
            <p className="form-error" role="alert">
              {error}
            </p>
          )}
        </div>
        <div id={CAPTCHA_ELEMENT_ID} />
        <button id={CAPTCHA_BUTTON_ID} type="button" hidden aria-hidden="true" tabIndex={-1} />
      </form>
      {/* A signed-in user goes on to the start page; this page stays on screen
          until the shell can show. */}
      {auth.user && <Navigate to="/" replace />}
    </section>
  );
}
