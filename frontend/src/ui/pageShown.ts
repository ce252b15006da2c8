// Kept pages stay in the document while another page shows (hidden, so
// without a box). Whoever shows one again announces it, for parts whose
// picture the web view does not keep across that (a paused video's frame).

/** The event a kept page's element gets each time it is shown again; it bubbles up to the window. */
export const PAGE_SHOWN_EVENT = "kavro-page-shown";

/** Tells the parts inside `page` that it is shown again. */
export function announcePageShown(page: HTMLElement): void {
  page.dispatchEvent(new Event(PAGE_SHOWN_EVENT, { bubbles: true }));
}

/** Calls `fn` each time a page that holds `el` is shown again; returns the function that stops it. */
export function onPageShown(el: Element, fn: () => void): () => void {
  const listener = (e: Event) => {
    if (e.target instanceof Node && e.target.contains(el)) fn();
  };
  window.addEventListener(PAGE_SHOWN_EVENT, listener);
  return () => window.removeEventListener(PAGE_SHOWN_EVENT, listener);
}
