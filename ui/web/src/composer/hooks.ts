// Small behaviours of the composer's box and its settings panel.
import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";

const MAX_LINES = 12;

// False once the component is gone, so an answer that arrives later changes nothing.
export function useAlive(): RefObject<boolean> {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

// The box grows with its text up to twelve lines, then scrolls. Text added at the end only needs a
// look at whether it still fits: setting the height to auto on every key would lay out the whole
// column around the box twice per key, which a streaming answer above makes costly.
export function useAutoGrow(box: RefObject<HTMLTextAreaElement | null>, text: string): void {
  const last = useRef<string | null>(null);
  useLayoutEffect(() => {
    const el = box.current;
    const before = last.current;
    last.current = text;
    if (!el) return;
    if (before !== null && text.startsWith(before) && (el.style.overflowY === "auto" || el.scrollHeight <= el.clientHeight)) return;
    el.style.height = "auto";
    const cs = window.getComputedStyle(el);
    const line = parseFloat(cs.lineHeight) || 20;
    const max = line * MAX_LINES + (parseFloat(cs.paddingTop) || 0) + (parseFloat(cs.paddingBottom) || 0) + 2;
    const h = Math.min(el.scrollHeight, max);
    el.style.height = h + "px";
    el.style.overflowY = el.scrollHeight > max ? "auto" : "hidden";
  }, [box, text]);
}

// The settings panel closes on a press outside it, and on Escape unless the popover is open; Escape
// gives the focus back to the button that opened it and goes no further.
export function usePanelDismiss(
  open: boolean,
  panel: RefObject<HTMLDivElement | null>,
  opener: RefObject<HTMLButtonElement | null>,
  close: () => void,
): void {
  useEffect(() => {
    if (!open) return;
    const down = (ev: PointerEvent) => {
      if (panel.current && !panel.current.contains(ev.target as Node)) close();
    };
    const key = (ev: KeyboardEvent) => {
      if (ev.key !== "Escape" || ev.defaultPrevented) return;
      if (panel.current?.querySelector(".assemble-picker[data-open]")) return;
      // Taken: one Escape closes the innermost thing only, not the preview tab behind it too.
      ev.preventDefault();
      close();
      opener.current?.focus();
    };
    document.addEventListener("pointerdown", down);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("pointerdown", down);
      document.removeEventListener("keydown", key);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
}
