// The handle between the main area and the side panel. The panel's share of the width is a style
// variable on the layout container, kept in local storage; the panel never gets narrower than
// 280 px (or half the width when that is less) and never leaves the main area less than that.
import { useEffect, useRef, type KeyboardEvent, type PointerEvent } from "react";
import { KEYS, readStored, writeStored } from "../state/storage";
import { parseRatio } from "./tabs";

const MIN = 280;
const STEP = 16;
const BIG_STEP = 48;

interface Drag {
  pointer: number;
  x: number;
  width: number;
  ratio: number;
  available: number;
}

export function SidePanelSplitter() {
  const handle = useRef<HTMLDivElement | null>(null);
  const ratio = useRef(parseRatio(readStored(KEYS.sidePanelRatio)));
  const drag = useRef<Drag | null>(null);

  const parts = () => {
    const panel = handle.current?.parentElement ?? null;
    const container = panel?.parentElement ?? null;
    const main = container ? (Array.from(container.children).find((c) => c.tagName === "MAIN") as HTMLElement | undefined) : undefined;
    return { panel, container, main };
  };
  const available = () => {
    const { panel, main } = parts();
    if (!panel || !main) return 0;
    return Math.max(0, panel.getBoundingClientRect().right - main.getBoundingClientRect().left);
  };
  const minOf = (avail: number) => Math.min(MIN, avail / 2);

  const show = (r: number, avail: number) => {
    ratio.current = r;
    parts().container?.style.setProperty("--side-panel-ratio", String(r));
    const h = handle.current;
    if (!h || avail <= 0) return;
    const m = minOf(avail);
    const pct = (v: number) => String(Math.round((v / avail) * 100));
    h.setAttribute("aria-valuenow", String(Math.round(r * 100)));
    h.setAttribute("aria-valuemin", pct(m));
    h.setAttribute("aria-valuemax", pct(avail - m));
    h.setAttribute("aria-valuetext", `${Math.round(r * avail)}px (${Math.round(r * 100)}%)`);
  };
  const apply = (wanted: number, avail = available()) => {
    if (avail <= 0) return;
    const m = minOf(avail);
    const w = Math.min(Math.max(wanted, m), avail - m);
    show(w / avail, avail);
  };
  const store = () => writeStored(KEYS.sidePanelRatio, String(ratio.current));

  const endDrag = () => {
    const d = drag.current;
    if (!d) return;
    drag.current = null;
    try {
      handle.current?.releasePointerCapture(d.pointer);
    } catch {
      // the capture may already be gone
    }
    parts().container?.classList.remove("side-panel-resizing");
    store();
  };
  const endRef = useRef(endDrag);
  endRef.current = endDrag;

  useEffect(() => {
    const { container } = parts();
    if (!container) return;
    container.style.setProperty("--side-panel-ratio", String(ratio.current));
    container.style.setProperty("--side-panel-min-width", MIN + "px");
    show(ratio.current, available());
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => show(ratio.current, available()));
    ro?.observe(container);
    const blur = () => endRef.current();
    window.addEventListener("blur", blur);
    return () => {
      ro?.disconnect();
      window.removeEventListener("blur", blur);
      endRef.current();
      container.classList.remove("side-panel-resizing");
      container.style.removeProperty("--side-panel-ratio");
      container.style.removeProperty("--side-panel-min-width");
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const onPointerDown = (ev: PointerEvent<HTMLDivElement>) => {
    if (ev.button !== 0 || !ev.isPrimary || drag.current) return;
    const { panel, container } = parts();
    if (!panel || !container) return;
    ev.preventDefault();
    handle.current?.setPointerCapture(ev.pointerId);
    container.classList.add("side-panel-resizing");
    drag.current = {
      pointer: ev.pointerId,
      x: ev.clientX,
      width: panel.getBoundingClientRect().width,
      ratio: ratio.current,
      available: available(),
    };
  };
  const onPointerMove = (ev: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || ev.pointerId !== d.pointer) return;
    apply(d.width + d.x - ev.clientX, d.available);
  };
  const onKeyDown = (ev: KeyboardEvent<HTMLDivElement>) => {
    const avail = available();
    const width = ratio.current * avail;
    const step = ev.shiftKey ? BIG_STEP : STEP;
    switch (ev.key) {
      case "Escape": {
        const d = drag.current;
        if (!d) return;
        show(d.ratio, d.available);
        endDrag();
        break;
      }
      case "ArrowLeft":
        apply(width + step, avail);
        store();
        break;
      case "ArrowRight":
        apply(width - step, avail);
        store();
        break;
      case "Home":
        apply(0, avail);
        store();
        break;
      case "End":
        apply(avail, avail);
        store();
        break;
      default:
        return;
    }
    ev.preventDefault();
    ev.stopPropagation();
  };

  return (
    <div
      ref={handle}
      className="side-panel-resizer"
      role="separator"
      tabIndex={0}
      aria-orientation="vertical"
      aria-controls="side-panel"
      aria-label="사이드 패널 너비"
      title="좌우로 드래그하여 너비 조절 · 더블클릭으로 초기화"
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={endDrag}
      onPointerCancel={endDrag}
      onLostPointerCapture={endDrag}
      onDoubleClick={() => {
        const avail = available();
        apply(avail / 2, avail);
        store();
      }}
      onKeyDown={onKeyDown}
    />
  );
}
