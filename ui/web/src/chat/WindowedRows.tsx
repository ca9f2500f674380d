// A long conversation drawn only near the viewport. Rows come in fixed blocks; a block far from view
// is one element holding its rows' plain text, so the browser's find still reaches every message and
// a selection across it still copies, while it costs one element and, off screen, no layout. Blocks
// that come near the viewport are drawn in full; blocks that go far away fall back to text. Opening,
// scrolling and typing then cost what the screen shows, not what the conversation holds.
import { memo, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";

export interface Row {
  key: string;
  // What the row says, for the light form.
  text: string;
  // The drawn row changes only when one of these does.
  deps: readonly unknown[];
  render: () => ReactNode;
}

export const BLOCK_ROWS = 8;
// Rows drawn before the first look at the viewport, counted from the end in whole blocks: a
// conversation opens at its bottom. Blocks before them are added before the first paint while the
// drawn ones are shorter than the view; the rest come as the view nears them.
const INITIAL_ROWS = BLOCK_ROWS;
// Drawn within one viewport height above and below; dropped beyond three.
const NEAR = "100% 0px";
const FAR = "300% 0px";

function sameDeps(a: readonly unknown[], b: readonly unknown[]): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

function sameRow(a: Row, b: Row): boolean {
  return a === b || (a.key === b.key && a.text === b.text && sameDeps(a.deps, b.deps));
}

const RowView = memo(
  function RowView({ row }: { row: Row }) {
    return <>{row.render()}</>;
  },
  (a, b) => sameRow(a.row, b.row),
);

// A height for a block never drawn, close enough for the scrollbar: the drawn height replaces it.
export function estimateHeight(rows: readonly Row[]): number {
  let h = 0;
  for (const r of rows) {
    if (!r.text) continue;
    let lines = 0;
    for (const l of r.text.split("\n")) lines += Math.max(1, Math.ceil(l.length / 50));
    h += lines * 26 + 40;
  }
  return Math.max(1, Math.round(h));
}

export function lightText(rows: readonly Row[]): string {
  return rows
    .map((r) => r.text)
    .filter(Boolean)
    .join("\n\n");
}

interface BlockProps {
  index: number;
  rows: readonly Row[];
  full: boolean;
  height: number | undefined;
  // Light blocks get their text once the first frame is out: before the browser has seen which
  // blocks are off screen it lays every one of them out, and the text is only there for find.
  withText: boolean;
  register: (index: number, el: HTMLElement | null, full: boolean) => void;
  estimate: (rows: readonly Row[]) => number;
}

const Block = memo(
  function Block({ index, rows, full, height, withText, register, estimate }: BlockProps) {
    const ref = useRef<HTMLDivElement | null>(null);
    useLayoutEffect(() => {
      register(index, ref.current, full);
      return () => register(index, null, full);
    }, [index, register, full]);
    if (full) {
      return (
        <div ref={ref} className="tr-block" data-scroll-anchor="">
          {rows.map((r) => (
            <RowView key={r.key} row={r} />
          ))}
        </div>
      );
    }
    const style = height ? { height } : { containIntrinsicSize: `auto ${estimate(rows)}px` };
    return (
      <div ref={ref} className="tr-block tr-light" data-scroll-anchor="" style={style}>
        {withText ? lightText(rows) : null}
      </div>
    );
  },
  (a, b) =>
    a.index === b.index &&
    a.full === b.full &&
    a.height === b.height &&
    a.withText === b.withText &&
    a.register === b.register &&
    a.estimate === b.estimate &&
    a.rows.length === b.rows.length &&
    a.rows.every((r, i) => sameRow(r, b.rows[i])),
);

// Where the reader is, as a point in one block: `share` of the way down the block sits `offset` px
// below the view's top. A block whose form changes in view changes its height (drawn answers do not
// measure as their plain text does), and the browser's own anchoring keeps the top of the block at
// the view's top fixed, so everything the reader sees below it would move. The point held is the
// start of the first block that begins in view, or, when one block fills the view, the same share of
// it. Null when no block changing form is in view: the browser's anchoring is right for the others.
export interface Place {
  index: number;
  share: number;
  offset: number;
}

export interface BlockBox {
  index: number;
  top: number;
  bottom: number;
}

export function placeToHold(boxes: readonly BlockBox[], viewTop: number, viewBottom: number, changing: ReadonlySet<number>): Place | null {
  const inView = (b: BlockBox) => b.top < viewBottom && b.bottom > viewTop;
  if (!boxes.some((b) => changing.has(b.index) && inView(b))) return null;
  const starting = boxes.find((b) => b.top >= viewTop && b.top < viewBottom);
  if (starting) return { index: starting.index, share: 0, offset: starting.top - viewTop };
  const filling = boxes.find((b) => b.top < viewTop && b.bottom > viewTop);
  if (!filling) return null;
  return { index: filling.index, share: (viewTop - filling.top) / Math.max(1, filling.bottom - filling.top), offset: 0 };
}

// How far to scroll so the held point is back where it was.
export function scrollToHold(place: Place, box: BlockBox, viewTop: number): number {
  return box.top + place.share * (box.bottom - box.top) - viewTop - place.offset;
}

function selectionInside(el: HTMLElement | null): boolean {
  const sel = typeof document !== "undefined" ? document.getSelection() : null;
  if (!el || !sel || sel.isCollapsed || sel.rangeCount === 0) return false;
  return sel.getRangeAt(0).intersectsNode(el);
}

function boxesOf(els: ReadonlyMap<number, HTMLElement>): BlockBox[] {
  const out: BlockBox[] = [];
  for (const [index, el] of els) {
    const r = el.getBoundingClientRect();
    out.push({ index, top: r.top, bottom: r.bottom });
  }
  return out.sort((a, b) => a.index - b.index);
}

// The blocks drawn first for a list read from its top (a history, newest first).
export function firstBlocks(rowCount: number, initialRows: number): Set<number> {
  const out = new Set<number>();
  const count = Math.ceil(rowCount / BLOCK_ROWS);
  for (let i = 0; i < count && (out.size === 0 || i * BLOCK_ROWS < initialRows); i++) out.add(i);
  return out;
}

export function lastBlocks(rowCount: number, initialRows: number): Set<number> {
  const out = new Set<number>();
  let covered = 0;
  for (let i = Math.ceil(rowCount / BLOCK_ROWS) - 1; i >= 0 && (out.size === 0 || covered < initialRows); i--) {
    out.add(i);
    covered += Math.min(BLOCK_ROWS, rowCount - i * BLOCK_ROWS);
  }
  return out;
}

// Memoised: the transcript redraws for every streamed piece while its rows stay the same.
// `scroller` names the scrolled element the list sits in; `from` says which end it opens at and
// where new rows arrive: a conversation at its bottom, a history (newest first) at its top.
export const WindowedRows = memo(function WindowedRows({
  rows,
  initialRows = INITIAL_ROWS,
  scroller = ".chatlog",
  from = "end",
  estimate = estimateHeight,
}: {
  rows: readonly Row[];
  initialRows?: number;
  scroller?: string;
  from?: "start" | "end";
  // The height of a block never drawn; the drawn height replaces it.
  estimate?: (rows: readonly Row[]) => number;
}) {
  const list = useRef<HTMLDivElement | null>(null);
  const count = Math.ceil(rows.length / BLOCK_ROWS);
  const els = useRef(new Map<number, HTMLElement>());
  const indexOf = useRef(new WeakMap<Element, number>());
  // Drawn heights by block, with the rows they held: a block whose rows changed is measured anew.
  const heights = useRef(new Map<number, { sig: string; h: number }>());
  const near = useRef<IntersectionObserver | null>(null);
  const far = useRef<IntersectionObserver | null>(null);
  const [full, setFull] = useState<ReadonlySet<number>>(() =>
    from === "start" ? firstBlocks(rows.length, initialRows) : lastBlocks(rows.length, initialRows),
  );
  const fullRef = useRef(full);
  fullRef.current = full;
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const [withText, setWithText] = useState(false);
  useEffect(() => {
    let t: ReturnType<typeof setTimeout> | undefined;
    const f = requestAnimationFrame(() => (t = setTimeout(() => setWithText(true), 0)));
    return () => {
      cancelAnimationFrame(f);
      clearTimeout(t);
    };
  }, []);

  const sigOf = (i: number) => {
    const rs = rowsRef.current.slice(i * BLOCK_ROWS, (i + 1) * BLOCK_ROWS);
    return rs.length + ":" + (rs[0]?.key ?? "") + ":" + (rs.at(-1)?.key ?? "");
  };

  const change = (add: number[], drop: number[]) => {
    if (drop.length && selectionInside(list.current)) drop = drop.filter((i) => !selectionInside(els.current.get(i) ?? null));
    const cur = fullRef.current;
    // The block at the end new rows arrive at stays drawn.
    const last = from === "start" ? 0 : Math.ceil(rowsRef.current.length / BLOCK_ROWS) - 1;
    let next: Set<number> | null = null;
    for (const i of add) if (!cur.has(i)) (next ??= new Set(cur)).add(i);
    for (const i of drop) {
      if (!cur.has(i) || i === last) continue;
      const el = els.current.get(i);
      if (el) heights.current.set(i, { sig: sigOf(i), h: el.getBoundingClientRect().height });
      (next ??= new Set(cur)).delete(i);
    }
    if (!next) return;
    holdPlace(next);
    fullRef.current = next;
    setFull(next);
  };

  // Taken before blocks change form, given back once they are drawn, before paint.
  const held = useRef<Place | null>(null);
  const holdPlace = (next: ReadonlySet<number>) => {
    const view = list.current?.closest<HTMLElement>(scroller);
    if (!view || held.current) return;
    const changing = new Set<number>();
    for (const i of els.current.keys()) if (next.has(i) !== fullRef.current.has(i)) changing.add(i);
    const v = view.getBoundingClientRect();
    const place = placeToHold(boxesOf(els.current), v.top, v.bottom, changing);
    if (!place) return;
    held.current = place;
    // The browser would hold the block at the top in its stead; it is given the view back once the
    // place is restored.
    view.style.overflowAnchor = "none";
  };
  useLayoutEffect(() => {
    const place = held.current;
    const view = list.current?.closest<HTMLElement>(scroller);
    held.current = null;
    if (!place || !view) return;
    const el = els.current.get(place.index);
    if (el) {
      const r = el.getBoundingClientRect();
      const by = scrollToHold(place, { index: place.index, top: r.top, bottom: r.bottom }, view.getBoundingClientRect().top);
      if (Math.abs(by) >= 0.5) view.scrollTop += by;
    }
    requestAnimationFrame(() => view.style.removeProperty("overflow-anchor"));
  }, [full]);
  const changeRef = useRef(change);
  changeRef.current = change;

  useEffect(() => {
    const view = list.current?.closest(scroller) ?? null;
    if (typeof IntersectionObserver === "undefined") return;
    const indexes = (es: IntersectionObserverEntry[], inside: boolean) => {
      const out: number[] = [];
      for (const e of es) {
        const i = indexOf.current.get(e.target);
        if (e.isIntersecting === inside && i !== undefined) out.push(i);
      }
      return out;
    };
    near.current = new IntersectionObserver((es) => changeRef.current(indexes(es, true), []), { root: view, rootMargin: NEAR });
    far.current = new IntersectionObserver((es) => changeRef.current([], indexes(es, false)), { root: view, rootMargin: FAR });
    for (const [i, el] of els.current) (fullRef.current.has(i) ? far : near).current?.observe(el);
    return () => {
      near.current?.disconnect();
      far.current?.disconnect();
      near.current = far.current = null;
    };
  }, []);

  // A drawn block is watched for going far, a light one for coming near: one observer each.
  const register = useRef((i: number, el: HTMLElement | null, drawn: boolean) => {
    const old = els.current.get(i);
    if (old) {
      near.current?.unobserve(old);
      far.current?.unobserve(old);
      els.current.delete(i);
    }
    if (!el) return;
    els.current.set(i, el);
    indexOf.current.set(el, i);
    (drawn ? far : near).current?.observe(el);
  }).current;

  // On opening, the drawn blocks fill the view before it is painted: a conversation of short
  // messages needs more than the first guess. Measured once, as the blocks are first drawn.
  const filling = useRef(true);
  useLayoutEffect(() => {
    if (!filling.current) return;
    const view = list.current?.closest(scroller);
    const next = from === "start" ? Math.max(...fullRef.current) + 1 : Math.min(...fullRef.current) - 1;
    if (!view || !Number.isFinite(next) || next < 0 || next >= Math.ceil(rowsRef.current.length / BLOCK_ROWS)) {
      filling.current = false;
      return;
    }
    let drawn = 0;
    for (const i of fullRef.current) drawn += els.current.get(i)?.offsetHeight ?? 0;
    if (drawn >= view.clientHeight) filling.current = false;
    else changeRef.current([next], []);
  }, [full]);

  // New rows at the end are drawn at once: they arrive where the user is reading.
  const edgeKey = from === "start" ? rows[0]?.key : rows.at(-1)?.key;
  useLayoutEffect(() => {
    if (count > 0) changeRef.current([from === "start" ? 0 : count - 1], []);
  }, [count, edgeKey, from]);

  const blocks: ReactNode[] = [];
  for (let i = 0; i < count; i++) {
    const on = full.has(i);
    const m = on ? undefined : heights.current.get(i);
    blocks.push(
      <Block
        key={i}
        index={i}
        rows={rows.slice(i * BLOCK_ROWS, (i + 1) * BLOCK_ROWS)}
        full={on}
        withText={withText}
        height={m && m.sig === sigOf(i) ? m.h : undefined}
        register={register}
        estimate={estimate}
      />,
    );
  }
  return (
    <div ref={list} className="tr-rows">
      {blocks}
    </div>
  );
});
