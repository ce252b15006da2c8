// A page that later work fills in; it says what it will hold.
import type { ReactNode } from "react";
import { useScrollMemoryRef } from "./scroll";

export function Placeholder({ title, holds, memoryKey, children }: { title: string; holds: string; memoryKey?: string; children?: ReactNode }) {
  const ref = useScrollMemoryRef(memoryKey);
  return (
    <section className="page placeholder-page" aria-label={title} ref={ref}>
      <h1>{title}</h1>
      <p>{holds}</p>
      {children}
    </section>
  );
}
