// The plan drawn as columns of cards with arrows between them. The cards are measured after every
// render and whenever one of them changes size; the arrows are routed from those measurements and
// kept when nothing moved, so measuring settles after one extra render.
import { Fragment, memo, useCallback, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import type { Box, Layout } from "./layout";
import { routeEdges, type Rect, type RoutedPath } from "./router";

interface Drawn {
  paths: RoutedPath[];
  width: number;
  height: number;
}

const EMPTY: Drawn = { paths: [], width: 0, height: 0 };

function same(a: Drawn, b: Drawn): boolean {
  if (a.width !== b.width || a.height !== b.height || a.paths.length !== b.paths.length) return false;
  return a.paths.every((p, i) => p.key === b.paths[i].key && p.d === b.paths[i].d && p.ok === b.paths[i].ok);
}

function rectIn(el: Element, origin: DOMRect): Rect {
  const r = el.getBoundingClientRect();
  return { l: r.left - origin.left, r: r.right - origin.left, cy: r.top - origin.top + r.height / 2 };
}

export const PlanGraph = memo(function PlanGraph({ layout, renderCard }: { layout: Layout; renderCard: (b: Box) => ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const [drawn, setDrawn] = useState<Drawn>(EMPTY);

  const measure = useCallback(() => {
    const el = box.current;
    if (!el) return;
    const origin = el.getBoundingClientRect();
    const cards = new Map<string, Rect>();
    for (const c of el.querySelectorAll<HTMLElement>(".pcard[data-id]")) cards.set(c.dataset.id ?? "", rectIn(c, origin));
    const slots = new Map<string, Rect[]>();
    for (const s of el.querySelectorAll<HTMLElement>(".pslot[data-edge]")) {
      const key = s.dataset.edge ?? "";
      const list = slots.get(key) ?? [];
      list.push(rectIn(s, origin));
      slots.set(key, list);
    }
    for (const list of slots.values()) list.sort((a, b) => a.l - b.l);
    const next = { paths: routeEdges(layout.edges, cards, slots), width: el.scrollWidth, height: el.scrollHeight };
    setDrawn((prev) => (same(prev, next) ? prev : next));
  }, [layout]);

  useLayoutEffect(measure);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => measure());
    ro.observe(el);
    for (const c of el.querySelectorAll(".pcard")) ro.observe(c);
    return () => ro.disconnect();
  }, [layout, measure]);

  return (
    <div className="plan-graph" ref={box}>
      <svg className="plan-lines" width={drawn.width} height={drawn.height} aria-hidden="true">
        <defs>
          {(["ok", "wait"] as const).map((k) => (
            <marker key={k} id={"plan-ah-" + k} viewBox="0 0 8 8" refX="7.2" refY="4" markerWidth="7" markerHeight="7" orient="auto">
              <path className={"ah-" + k} d="M0.6,1 L7.2,4 L0.6,7 z" />
            </marker>
          ))}
        </defs>
        {drawn.paths.map((p) => (
          <path
            key={p.key}
            data-edge={p.key}
            className={p.ok ? "e-ok" : "e-wait"}
            d={p.d}
            markerEnd={`url(#plan-ah-${p.ok ? "ok" : "wait"})`}
          />
        ))}
      </svg>
      <div className="plan-cols">
        {layout.columns.map((col, c) => (
          <div className="plan-col" key={c}>
            {col.map((cell, i) =>
              cell.kind === "box" ? (
                <Fragment key={cell.box.id}>{renderCard(cell.box)}</Fragment>
              ) : (
                <div key={"s" + i + cell.edge} className="pslot" data-edge={cell.edge} />
              ),
            )}
          </div>
        ))}
      </div>
    </div>
  );
});
