// Follows new content at the bottom of a scroll area only while the user is there.
import { useCallback, useEffect, useRef } from "react";

export const FOLLOW_SLACK_PX = 48;

export function atBottom(scrollHeight: number, clientHeight: number, scrollTop: number): boolean {
  return scrollHeight - clientHeight - scrollTop <= FOLLOW_SLACK_PX;
}

export function useStickToBottom(key: unknown): {
  viewport: (el: HTMLElement | null) => void;
  content: (el: HTMLElement | null) => void;
} {
  const view = useRef<HTMLElement | null>(null);
  const inner = useRef<HTMLElement | null>(null);
  const follow = useRef(true);
  const frame = useRef<number | null>(null);
  const seen = useRef<[number, number]>([-1, -1]);
  const observer = useRef<ResizeObserver | null>(null);
  const onScroll = useRef<(() => void) | null>(null);

  const cancel = () => {
    if (frame.current !== null) cancelAnimationFrame(frame.current);
    frame.current = null;
  };
  const schedule = () => {
    cancel();
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      const v = view.current;
      if (v && follow.current) v.scrollTop = v.scrollHeight;
    });
  };

  const detach = () => {
    observer.current?.disconnect();
    observer.current = null;
    if (view.current && onScroll.current) view.current.removeEventListener("scroll", onScroll.current);
    onScroll.current = null;
    cancel();
  };

  const attach = useCallback(() => {
    detach();
    const v = view.current;
    if (!v) return;
    const scroll = () => {
      follow.current = atBottom(v.scrollHeight, v.clientHeight, v.scrollTop);
      if (!follow.current) cancel();
    };
    onScroll.current = scroll;
    v.addEventListener("scroll", scroll, { passive: true });
    if (typeof ResizeObserver !== "undefined") {
      const ro = new ResizeObserver(() => {
        const c = inner.current;
        const pair: [number, number] = [c ? c.scrollHeight : 0, v.clientHeight];
        if (pair[0] === seen.current[0] && pair[1] === seen.current[1]) return;
        seen.current = pair;
        if (follow.current) schedule();
      });
      ro.observe(v);
      if (inner.current) ro.observe(inner.current);
      observer.current = ro;
    }
    follow.current = true;
    schedule();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    follow.current = true;
    schedule();
    // eslint-disable-next-line react-hooks/exhaustive-deps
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
