// The busy indicator (three dots) and the button with its variants and sizes.
import { type ButtonHTMLAttributes, type ReactNode, forwardRef } from "react";

export type BusySize = "xs" | "sm" | "md" | "lg";
const DOTS: Record<BusySize, [number, number]> = { xs: [3, 2], sm: [4, 3], md: [6, 4], lg: [8, 6] };

export function Busy({ size = "sm" }: { size?: BusySize }) {
  const [dot, gap] = DOTS[size];
  return (
    <span className="busy" role="status" aria-label="加载中" style={{ gap }}>
      {[0, 1, 2].map((i) => (
        <span key={i} className="busy-dot" style={{ width: dot, height: dot, animationDelay: `${i * 0.16}s` }} />
      ))}
    </span>
  );
}

export type ButtonVariant = "default" | "secondary" | "outline" | "ghost" | "link" | "danger";
export type ButtonSize = "default" | "sm" | "lg" | "icon" | "icon-xs" | "icon-sm" | "icon-lg";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  loading?: boolean;
  children?: ReactNode;
}

const SMALL: ButtonSize[] = ["sm", "icon-xs", "icon-sm"];

/** A loading button is disabled and shows the busy dots over its hidden label, keeping its width. */
export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "default", size = "default", loading = false, disabled, className, children, type = "button", ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      className={`btn btn-${variant} btn-size-${size}${className ? ` ${className}` : ""}`}
      disabled={disabled || loading}
      aria-busy={loading || undefined}
      data-loading={loading ? "" : undefined}
      {...rest}
    >
      <span className="btn-label">{children}</span>
      {loading && (
        <span className="btn-busy">
          <Busy size={SMALL.includes(size) ? "xs" : "sm"} />
        </span>
      )}
    </button>
  );
});
