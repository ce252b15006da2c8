// Page-load steps besides the theme: the window drop guard and the browser
// mode's web analytics, loaded only when the deployment names it.
import { isDesktop } from "../lib/bridge";

/**
 * Cancels a file drag or drop that no drop zone handled (a zone calls
 * preventDefault), so that a file dropped elsewhere never replaces the page.
 */
export function installDropGuard(target: Window = window): void {
  const guard = (e: DragEvent) => {
    if (e.defaultPrevented || !e.dataTransfer?.types.includes("Files")) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "none";
  };
  target.addEventListener("dragover", guard);
  target.addEventListener("drop", guard);
}

const LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

/** 16 random letters and digits. */
export function analyticsSecret(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return [...bytes].map((b) => LETTERS[b % LETTERS.length]).join("");
}

/**
 * Browser mode: adds the analytics script when the deployment names its https
 * address and a site id (nothing otherwise, and never inside the shell), then
 * initialises it with the site id and one fresh secret for both of its fields.
 */
export function loadAnalytics(
  address: unknown = import.meta.env.VITE_KAVRO_ANALYTICS_SDK,
  siteId: unknown = import.meta.env.VITE_KAVRO_ANALYTICS_SITE,
): boolean {
  if (isDesktop() || typeof address !== "string" || typeof siteId !== "string" || !siteId.trim()) return false;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol !== "https:") return false;
  const secret = analyticsSecret();
  const script = document.createElement("script");
  script.src = url.href;
  script.async = true;
  script.onload = () => {
    const sdk = (window as unknown as { KavroAnalytics?: { init?: (o: object) => void } }).KavroAnalytics;
    sdk?.init?.({ siteId: siteId.trim(), key: secret, secret });
  };
  document.head.appendChild(script);
  return true;
}
