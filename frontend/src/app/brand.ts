// The branded edition's name, colour, emblem and wide logo: the stored record
// (or the default), refreshed once per page load from the service.
import { useSyncExternalStore } from "react";
import { api } from "../api";
import { desktopFetch, apiRaw, brandCode, responseBlob, serviceOrigin } from "../lib/http";
import { ApiError } from "../lib/errors";
import { readJson, removeItem, writeItem } from "../lib/storage";
import { setBrandColor } from "./theme";
import { brandColorOf } from "./themeEngine";

export const BRAND_KEY = "kavro:brand";
export const DEFAULT_BRAND_NAME = "Kavro";
const MARK_BOUND = 256;
const WORDMARK_BOUND = 768;

export interface Brand {
  code: string | null;
  name: string;
  icon_url: string | null;
  logo_url: string | null;
  logo_has_text: boolean;
  color: string | null;
  support: string | null;
  website: string | null;
  mark: string | null;
  wordmark: string | null;
}

const serviceAddress = serviceOrigin;

export function defaultBrand(code: string | null = null): Brand {
  return {
    code,
    name: DEFAULT_BRAND_NAME,
    icon_url: null,
    logo_url: null,
    logo_has_text: false,
    color: null,
    support: null,
    website: serviceAddress(),
    mark: null,
    wordmark: null,
  };
}

function storedBrand(): Brand | null {
  const v = readJson(BRAND_KEY) as Partial<Brand> | null;
  if (!v || typeof v !== "object" || typeof v.code !== "string" || typeof v.name !== "string") return null;
  return { ...defaultBrand(v.code), ...v } as Brand;
}

let current: Brand = storedBrand() ?? defaultBrand();
const subscribers = new Set<() => void>();

export function currentBrand(): Brand {
  return current;
}

export function brandName(): string {
  return current.name;
}

function applyTitle() {
  if (typeof document !== "undefined") document.title = current.name;
}

/** Makes a record the current brand: its colour, the page title, subscribers. */
function applyBrand(brand: Brand) {
  current = brand;
  setBrandColor(brand.color);
  applyTitle();
  for (const fn of [...subscribers]) fn();
}

/** Loads an image and scales it down (never up) to a bound, as a PNG data URL; null on failure. */
async function imageData(url: string, bound: number): Promise<string | null> {
  try {
    const response = /^https?:\/\//i.test(url) ? await desktopFetch(url) : await apiRaw("GET", url);
    if (!response.ok) return null;
    const bitmap = await createImageBitmap(await responseBlob(response));
    const scale = Math.min(1, bound / Math.max(bitmap.width, bitmap.height));
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.round(bitmap.width * scale));
    canvas.height = Math.max(1, Math.round(bitmap.height * scale));
    canvas.getContext("2d")!.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    bitmap.close();
    return canvas.toDataURL("image/png");
  } catch {
    return null;
  }
}

const text = (v: unknown) => (typeof v === "string" && v.trim() !== "" ? v.trim() : null);
const url = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);

/** The new record from the service's answer; images of the same code are kept when a load fails. */
async function brandFromRecord(code: string, rec: Record<string, unknown>, previous: Brand): Promise<Brand> {
  const iconUrl = url(rec.icon_url);
  const logoUrl = url(rec.logo_url);
  const logoHasText = rec.logo_has_text === true;
  const wide = logoHasText && logoUrl !== null;
  const markSource = wide ? iconUrl : (logoUrl ?? iconUrl);
  const wordmarkSource = wide ? logoUrl : null;
  const same = previous.code === code;
  const [mark, wordmark] = await Promise.all([
    markSource ? imageData(markSource, MARK_BOUND) : null,
    wordmarkSource ? imageData(wordmarkSource, WORDMARK_BOUND) : null,
  ]);
  return {
    code,
    name: text(rec.name) ?? DEFAULT_BRAND_NAME,
    icon_url: iconUrl,
    logo_url: logoUrl,
    logo_has_text: logoHasText,
    color: brandColorOf(rec.color),
    support: text(rec.support),
    website: text(rec.website),
    mark: mark ?? (same && markSource ? previous.mark : null),
    wordmark: wordmark ?? (same && wordmarkSource ? previous.wordmark : null),
  };
}

/** Brings the brand up to date with the shell's brand code and the service's record. */
export async function refreshBrand(): Promise<void> {
  applyTitle();
  const code = await brandCode();
  if (!code) {
    if (storedBrand()?.code) {
      removeItem(BRAND_KEY);
      applyBrand(defaultBrand());
    } else {
      setBrandColor(null);
    }
    return;
  }
  if (current.code !== code) applyBrand(defaultBrand(code));
  let rec: Record<string, unknown> | null;
  try {
    rec = await api.brand.get(code);
  } catch (err) {
    if (err instanceof ApiError && err.status === 404) {
      removeItem(BRAND_KEY);
      applyBrand(defaultBrand(code));
    }
    return; // a network failure or another status keeps the current brand
  }
  if (!rec) return;
  const next = await brandFromRecord(code, rec, current);
  writeItem(BRAND_KEY, JSON.stringify(next));
  applyBrand(next);
}

/** Applies the stored brand at load (its colour and title). */
export function installBrand(): void {
  applyBrand(current);
}

function subscribe(fn: () => void) {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

export function useBrand(): Brand {
  return useSyncExternalStore(subscribe, currentBrand, currentBrand);
}
