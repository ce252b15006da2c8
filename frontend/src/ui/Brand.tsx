// The brand emblem and the wide logo: the brand's own images when it has them,
// else the built-in emblem (a ring and a swoosh) in the accent's tile colour.
import type { ReactNode } from "react";
import { useBrand } from "../app/brand";
import { useAccent } from "../app/theme";

function Drawing({ animate }: { animate: boolean }) {
  return (
    <g className={animate ? "brand-drawing animate" : "brand-drawing"} fill="none" stroke="currentColor" strokeLinecap="round">
      <circle className="brand-ring" cx="128" cy="128" r="78" strokeWidth="22" />
      <path className="brand-swoosh" d="M70 164 C 110 120, 150 110, 196 86" strokeWidth="20" />
    </g>
  );
}

export function BrandMark({ size = 28, variant = "tile", animate = false }: { size?: number; variant?: "tile" | "plain"; animate?: boolean }) {
  const brand = useBrand();
  const [accent] = useAccent();
  if (brand.mark) {
    return <img className="brand-mark" src={brand.mark} alt={brand.name} width={size} height={size} style={{ objectFit: "contain" }} />;
  }
  return (
    <svg className="brand-mark" width={size} height={size} viewBox="0 0 256 256" role="img" aria-label={brand.name}>
      {variant === "tile" ? (
        <>
          <rect width="256" height="256" rx="72" fill={accent.tile} />
          <g color="#ffffff" transform="translate(25.6 25.6) scale(0.8)">
            <Drawing animate={animate} />
          </g>
        </>
      ) : (
        <Drawing animate={animate} />
      )}
    </svg>
  );
}

export function Wordmark({ size = 28, maxWidth = 200, fallback }: { size?: number; maxWidth?: number; fallback?: (name: string) => ReactNode }) {
  const brand = useBrand();
  if (brand.wordmark) {
    return <img className="brand-wordmark" src={brand.wordmark} alt={brand.name} style={{ height: size, width: "auto", maxWidth, objectFit: "contain", objectPosition: "left" }} />;
  }
  return (
    <>
      {fallback ? (
        fallback(brand.name)
      ) : (
        <span className="brand-fallback">
          <BrandMark size={size} />
          <span className="brand-name">{brand.name}</span>
        </span>
      )}
    </>
  );
}
