// A page's grid of cards together with the states the list goes through
// before and instead of showing cards, and the menu button of a card.
import type { ReactNode } from "react";
import { Icon } from "../app/icons";
import type { CachedQuery } from "../lib/queryCache";
import { Button } from "./Busy";
import { EmptyState, FailureView, Skeleton } from "./controls";

/**
 * A skeleton grid while the first load runs; the failure view when it failed
 * with nothing to show; `nothing` when the caller says there is nothing at
 * all; `noMatch` (with a button that resets the filters) when the filters hide
 * every item; otherwise the cards, under an inline failure line should a later
 * refresh have failed.
 */
export function CardGrid<T>(props: {
  query: Pick<CachedQuery<unknown>, "data" | "error" | "refresh">;
  className: string;
  skeletonHeight: number;
  nothing: { icon: string; title: string; action?: ReactNode } | null;
  noMatch: { title: string; reset: string; onReset: () => void };
  items: T[];
  card: (item: T) => ReactNode;
}) {
  const { query, className } = props;
  if (query.data === undefined && !query.error) {
    return (
      <div className={className}>
        {[0, 1, 2, 3, 4, 5].map((i) => (
          <Skeleton key={i} height={props.skeletonHeight} />
        ))}
      </div>
    );
  }
  if (query.error && !query.data) return <FailureView error={query.error} onRetry={query.refresh} />;
  if (props.nothing) return <EmptyState {...props.nothing} />;
  if (props.items.length === 0) {
    const { title, reset, onReset } = props.noMatch;
    return (
      <EmptyState
        icon="lucide:search-x"
        title={title}
        action={
          <Button variant="outline" size="sm" onClick={onReset}>
            {reset}
          </Button>
        }
      />
    );
  }
  return (
    <>
      {query.error && <FailureView error={query.error} onRetry={query.refresh} inline />}
      <div className={className}>{props.items.map(props.card)}</div>
    </>
  );
}

/** A card's "更多" button: opens the card's menu where it was clicked, without opening the card. */
export function CardMenuButton({ onMenu }: { onMenu: (at: { x: number; y: number }) => void }) {
  return (
    <Button
      variant="ghost"
      size="icon-sm"
      aria-label="更多"
      onClick={(e) => {
        e.stopPropagation();
        onMenu({ x: e.clientX, y: e.clientY });
      }}
    >
      <Icon icon="lucide:ellipsis" width={16} height={16} />
    </Button>
  );
}
