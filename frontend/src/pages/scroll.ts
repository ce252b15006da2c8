// Scroll memory for a page's own scroll container.
import { useRef } from "react";
import { useScrollMemory } from "../lib/queryCache";

export function useScrollMemoryRef(key: string | undefined) {
  const ref = useRef<HTMLElement>(null);
  useScrollMemory(ref, key ?? "");
  return ref;
}
