// The session as pages see it: the provider that loads the stored sign-in at
// start, signs in and out, and reacts to forced sign-outs; pages use `useAuth`.
import { type ReactNode, createContext, useCallback, useContext, useEffect, useMemo, useState } from "react";
import { Navigate, useLocation, useNavigate } from "react-router";
import { api } from "../api";
import type { LoginRecord, User } from "../api/types";
import { adoptFromOtherTab, installRefresher, readStoredRecord, storeRecord } from "../lib/auth";
import { isDesktop } from "../lib/bridge";
import { TEXT_ACCOUNT_DISABLED, TEXT_SESSION_EXPIRED } from "../lib/errors";
import { cacheDrop } from "../lib/queryCache";
import { endRenderSession } from "../lib/renderBridge";
import { BROWSER_AUTH_KEY, type HeldSession, clearStoredRecord, heldSession, holdSession, setSignOutHandler, subscribeHeld } from "../lib/session";

export interface AuthValue {
  user: User | null;
  loading: boolean;
  /** The text of the last forced sign-out, shown on the sign-in page. */
  signOutText: string;
  login: (phone: string, code: string, inviteCode: string) => Promise<void>;
  loginSubaccount: (phone: string, username: string, password: string) => Promise<void>;
  enterSession: (record: LoginRecord) => Promise<void>;
  logout: () => void;
  updateUser: (user: User) => void;
}

const AuthContext = createContext<AuthValue | null>(null);

export function useAuth(): AuthValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error("useAuth must be used within AuthProvider");
  return value;
}

/** The sign-in page of the mode: ours in the shell, the service's own in a browser. */
export function useGoToSignIn(): (error?: string) => void {
  const navigate = useNavigate();
  return useCallback(
    (error?: string) => {
      if (isDesktop()) navigate("/login", { replace: true, state: error ? { error } : undefined });
      else window.location.replace("/login");
    },
    [navigate],
  );
}

const userOf = (r: HeldSession | null) => (r?.user as User | undefined) ?? null;

export function AuthProvider({ children }: { children: ReactNode }) {
  const [user, setUser] = useState<User | null>(null);
  const [loading, setLoading] = useState(true);
  const [signOutText, setSignOutText] = useState("");
  const navigate = useNavigate();
  const goToSignIn = useGoToSignIn();

  useEffect(() => {
    installRefresher();
    let alive = true;
    // The shown user follows the held record (refreshes and adoptions included).
    const unsubscribe = subscribeHeld((r) => alive && setUser(userOf(r)));
    (async () => {
      let stored: HeldSession | null = null;
      try {
        stored = await readStoredRecord();
      } catch {
        stored = null;
      }
      if (!alive) return;
      if (stored && !heldSession()) holdSession(stored);
      setLoading(false);
      if (!stored) return;
      try {
        const { user: fresh } = await api.auth.me();
        const held = heldSession();
        if (!alive || !fresh || !held || held.access_token !== stored.access_token) return;
        const merged = { ...held, user: { ...userOf(held), ...fresh } };
        holdSession(merged);
        await storeRecord(merged).catch(() => {});
      } catch {
        // The stored record stays as it is.
      }
    })();
    const onStorage = (e: StorageEvent) => {
      if (e.key === BROWSER_AUTH_KEY) adoptFromOtherTab(e.newValue);
    };
    if (!isDesktop()) window.addEventListener("storage", onStorage);
    return () => {
      alive = false;
      unsubscribe();
      window.removeEventListener("storage", onStorage);
    };
  }, []);

  useEffect(() => {
    setSignOutHandler((reason) => {
      const text = reason === "account_disabled" ? TEXT_ACCOUNT_DISABLED : TEXT_SESSION_EXPIRED;
      // The sign-in guard of the page in view sends the user to sign in with this text.
      setSignOutText(text);
      setUser(null);
      endRenderSession();
      cacheDrop("", { prefix: true });
      if (!isDesktop()) goToSignIn();
    });
    return () => setSignOutHandler(null);
  }, [goToSignIn]);

  const enterSession = useCallback(
    async (record: LoginRecord) => {
      await storeRecord(record);
      setSignOutText("");
      holdSession(record);
      // Signing in always enters at the start page, which opens the last task.
      navigate("/", { replace: true });
    },
    [navigate],
  );

  const value = useMemo<AuthValue>(
    () => ({
      user,
      loading,
      signOutText,
      enterSession,
      login: async (phone, code, inviteCode) => enterSession(await api.auth.login(phone, code, inviteCode)),
      loginSubaccount: async (phone, username, password) =>
        enterSession(await api.auth.loginSubaccount(phone, username, password)),
      logout: () => {
        const refreshToken = heldSession()?.refresh_token;
        if (typeof refreshToken === "string" && refreshToken) api.auth.logout(refreshToken).catch(() => {});
        clearStoredRecord();
        holdSession(null);
        endRenderSession();
        cacheDrop("", { prefix: true });
        goToSignIn();
      },
      updateUser: (next) => {
        const held = heldSession();
        if (!held) return;
        const record = { ...held, user: next };
        holdSession(record);
        storeRecord(record).catch(() => {});
      },
    }),
    [user, loading, signOutText, enterSession, goToSignIn],
  );

  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

/** Shows its children to a signed-in user; sends everyone else to sign in, remembering the path. */
export function RequireAuth({ children }: { children: ReactNode }) {
  const { user, loading, signOutText } = useAuth();
  const { pathname } = useLocation();
  const desktop = isDesktop();
  useEffect(() => {
    if (!loading && !user && !desktop) window.location.replace("/login");
  }, [loading, user, desktop]);
  if (loading) return null;
  if (!user) {
    return desktop ? <Navigate to="/login" replace state={{ from: pathname, error: signOutText || undefined }} /> : null;
  }
  return <>{children}</>;
}
