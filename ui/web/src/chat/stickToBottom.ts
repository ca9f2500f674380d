// Follows new content at the bottom of a scroll area only while the user is there; otherwise keeps
// what the user reads where it is when content above it changes size (parts drawn or dropped as
// they come near or go far). Both are done when the size change is seen, before it is painted.
// Where the engine anchors scrolling itself it is left to do so: it also carries a scroll in flight.
import { useCallback, useEffect, useRef } from "react";

// How close to the bottom a scroll down has to come to start following again.
export const FOLLOW_SLACK_PX = 48;

export function atBottom(scrollHeight: number, clientHeight: number, scrollTop: number): boolean {
  return scrollHeight - clientHeight - scrollTop <= FOLLOW_SLACK_PX;
}

// Whether a scroll from `before` to `after` keeps following: moving up away from the bottom lets
// go, coming down near the bottom takes hold again, and anything else (the browser clamping after
// content shrank, our own moves) leaves it as it was.
export function follows(was: boolean, before: number, after: number, distance: number): boolean {
  if (distance <= 1) return true;
  if (after < before - 0.5) return false;
  if (after > before + 0.5 && distance <= FOLLOW_SLACK_PX) return true;
  return was;
}

// Elements marked with this attribute are the ones held in place.
const ANCHOR = "[data-scroll-anchor]";

const IN_FLIGHT_MS = 150;

// Inputs by which the user takes the scroll back from a key that asked for the top or the bottom.
const USER_INPUT = ["wheel", "touchstart", "pointerdown"] as const;

const nativeAnchoring = (): boolean => typeof CSS !== "undefined" && CSS.supports("overflow-anchor", "auto");

export function useStickToBottom(key: unknown): {
  viewport: (el: HTMLElement | null) => void;
  content: (el: HTMLElement | null) => void;
} {
  const view = useRef<HTMLElement | null>(null);
  const inner = useRef<HTMLElement | null>(null);
  const follow = useRef(true);
  const lastTop = useRef(0);
  const anchor = useRef<{ el: Element; offset: number } | null>(null);
  const observer = useRef<ResizeObserver | null>(null);
  const native = useRef(false);
  const movedAt = useRef(0);
  const onScroll = useRef<(() => void) | null>(null);
  const onKey = useRef<((e: KeyboardEvent) => void) | null>(null);
  const onInput = useRef<(() => void) | null>(null);
  // Home asks for the top: parts drawn near the top as the scroll arrives would otherwise have the
  // anchoring carry the view back down from it. Held until the user's next input.
  const pinTop = useRef(false);
  // End asks for the bottom the same way: a part drawn or dropped on the way down can move the view
  // up under the key's scroll, which is not the user letting go.
  const pinBottom = useRef(false);

  const toBottom = () => {
    const v = view.current;
    if (!v) return;
    v.scrollTop = v.scrollHeight - v.clientHeight;
    lastTop.current = v.scrollTop;
  };

  // The first marked element not wholly above the view, and how far below the view's top it starts.
  const takeAnchor = () => {
    const v = view.current;
    const c = inner.current;
    anchor.current = null;
    if (!v || !c) return;
    const marks = c.querySelectorAll(ANCHOR);
    const top = v.getBoundingClientRect().top;
    let lo = 0;
    let hi = marks.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (marks[mid].getBoundingClientRect().bottom <= top) lo = mid + 1;
      else hi = mid;
    }
    if (lo < marks.length) anchor.current = { el: marks[lo], offset: marks[lo].getBoundingClientRect().top - top };
  };

  const hold = () => {
    if (native.current) return;
    const v = view.current;
    const a = anchor.current;
    // Setting the offset would cut short a scroll the user has in flight.
    // Nor is a move not yet reported undone: the user's, or a part that held the reader's place itself.
    if (!v || !a || !a.el.isConnected || performance.now() - movedAt.current < IN_FLIGHT_MS) return takeAnchor();
    if (Math.abs(v.scrollTop - lastTop.current) > 0.5) return takeAnchor();
    const moved = a.el.getBoundingClientRect().top - v.getBoundingClientRect().top - a.offset;
    if (Math.abs(moved) >= 0.5) {
      v.scrollTop += moved;
      lastTop.current = v.scrollTop;
    }
    takeAnchor();
  };

  const detach = () => {
    observer.current?.disconnect();
    observer.current = null;
    if (view.current && onScroll.current) view.current.removeEventListener("scroll", onScroll.current);
    if (view.current && onKey.current) view.current.removeEventListener("keydown", onKey.current);
    if (view.current && onInput.current) {
      for (const type of USER_INPUT) view.current.removeEventListener(type, onInput.current);
    }
    onScroll.current = null;
    onKey.current = null;
    onInput.current = null;
  };

  const attach = useCallback(() => {
    detach();
    const v = view.current;
    if (!v) return;
    native.current = nativeAnchoring();
    const scroll = () => {
      if (pinTop.current && v.scrollTop > lastTop.current + 0.5) v.scrollTop = 0;
      if (pinBottom.current && v.scrollTop < lastTop.current - 0.5) toBottom();
      const top = v.scrollTop;
      if (Math.abs(top - lastTop.current) > 0.5) movedAt.current = performance.now();
      follow.current = follows(follow.current, lastTop.current, top, v.scrollHeight - v.clientHeight - top);
      lastTop.current = top;
      if (!follow.current && !native.current) takeAnchor();
    };
    // End asks for the bottom: follow from the key on, though the answer outgrows the scroll's way down.
    const key = (e: KeyboardEvent) => {
      const plain = !e.shiftKey && !e.altKey;
      pinTop.current = e.key === "Home" && plain;
      pinBottom.current = e.key === "End" && plain;
      if (pinBottom.current) follow.current = true;
    };
    const input = () => {
      pinTop.current = false;
      pinBottom.current = false;
    };
    onScroll.current = scroll;
    onKey.current = key;
    onInput.current = input;
    v.addEventListener("scroll", scroll, { passive: true });
    v.addEventListener("keydown", key);
    for (const type of USER_INPUT) v.addEventListener(type, input, { passive: true });
    if (typeof ResizeObserver !== "undefined") {
      const ro = new ResizeObserver(() => {
        if (follow.current) toBottom();
        else if (pinTop.current) v.scrollTop = 0;
        else hold();
      });
      ro.observe(v);
      if (inner.current) ro.observe(inner.current);
      observer.current = ro;
    }
    follow.current = true;
    toBottom();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    follow.current = true;
    pinTop.current = false;
    pinBottom.current = false;
    toBottom();
  }, [key]);

  useEffect(() => () => detach(), []);

  const viewport = useCallback(
    (el: HTMLElement | null) => {
      if (el === view.current) return;
      if (view.current) detach();
      view.current = el;
      if (el) attach();
    },
    [attach],
  );
  const content = useCallback(
    (el: HTMLElement | null) => {
      if (el === inner.current) return;
      inner.current = el;
      if (view.current) attach();
    },
    [attach],
  );
  return { viewport, content };
}
