// Tooltips: shown at once, 6 px from the anchor, 8 px inside the window, line
// breaks kept; the truncation-aware form opens only when its text overflows;
// the help bubble toggles on click.
import { type ReactElement, type ReactNode, useRef, useState } from "react";
import { Popover, Tooltip as RadixTooltip } from "radix-ui";
import { Icon } from "../app/icons";

export interface TooltipProps {
  text: ReactNode;
  children: ReactElement;
  side?: "top" | "bottom" | "left" | "right";
  /** Decides on opening whether the tooltip may show. */
  allow?: (anchor: HTMLElement) => boolean;
}

export function Tooltip({ text, children, side = "top", allow }: TooltipProps) {
  const anchor = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  if (text === "" || text === null || text === undefined) return children;
  return (
    <RadixTooltip.Provider delayDuration={0} skipDelayDuration={0}>
      <RadixTooltip.Root
        open={open}
        onOpenChange={(next) => setOpen(next && (!allow || (anchor.current !== null && allow(anchor.current))))}
      >
        <RadixTooltip.Trigger asChild ref={anchor}>
          {children}
        </RadixTooltip.Trigger>
        <RadixTooltip.Portal>
          <RadixTooltip.Content className="tooltip" side={side} sideOffset={6} collisionPadding={8}>
            {text}
          </RadixTooltip.Content>
        </RadixTooltip.Portal>
      </RadixTooltip.Root>
    </RadixTooltip.Provider>
  );
}

const overflows = (el: Element) => el.scrollWidth - el.clientWidth > 1 || el.scrollHeight - el.clientHeight > 1;

function truncating(el: Element): boolean {
  const s = getComputedStyle(el);
  return s.textOverflow === "ellipsis" || (s.webkitLineClamp !== "" && s.webkitLineClamp !== "none");
}

/** Whether an anchor, or a truncating element inside it, overflows by more than 1 px. */
export function isTruncated(anchor: HTMLElement): boolean {
  if (overflows(anchor)) return true;
  return [...anchor.querySelectorAll("*")].some((el) => truncating(el) && overflows(el));
}

/** A tooltip that opens only when its anchor's text is cut off. */
export function TruncTooltip(props: Omit<TooltipProps, "allow">) {
  return <Tooltip {...props} allow={isTruncated} />;
}

export function HelpBubble({ text, label = "说明" }: { text: ReactNode; label?: string }) {
  return (
    <Popover.Root>
      <Popover.Trigger asChild>
        <button type="button" className="help-bubble" aria-label={label}>
          <Icon icon="lucide:circle-help" width={14} height={14} />
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="tooltip" side="top" sideOffset={6} collisionPadding={8}>
          {text}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
