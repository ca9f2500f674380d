// Arrow paths between measured cards. Each arrow leaves the right edge of its prerequisite's card,
// runs through the slots reserved for it and enters the left edge of the dependent card; arrows that
// turn in the same gap are spread apart and ordered to cross as little as they can. The same input
// always gives the same path texts.
import type { Edge } from "./layout";

export interface Rect {
  l: number;
  r: number;
  cy: number;
}

export interface RoutedPath {
  key: string;
  d: string;
  ok: boolean;
}

const FAN = 9;
const CHANNEL = 12;
const SPREAD = 7;
const NEAR = 4;

interface Segment {
  key: string;
  xa: number;
  ya: number;
  xb: number;
  yb: number;
  turnX: number;
}

type Point = { x: number; y: number } | { xl: number; xr: number; y: number };

const cmp = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function fmt(v: number): string {
  const h = Math.round(v * 2) / 2;
  return String(h === 0 ? 0 : h);
}

// Ports of the edges meeting one card, spread around its middle in the order the edges continue.
function fanOffsets(groups: Map<string, { key: string; y: number }[]>): Map<string, number> {
  const out = new Map<string, number>();
  for (const list of groups.values()) {
    list.sort((a, b) => a.y - b.y || cmp(a.key, b.key));
    list.forEach((e, k) => out.set(e.key, (k - (list.length - 1) / 2) * FAN));
  }
  return out;
}

function push<K, V>(m: Map<K, V[]>, k: K, v: V) {
  const l = m.get(k);
  if (l) l.push(v);
  else m.set(k, [v]);
}

const lo = (s: Segment) => Math.min(s.ya, s.yb);

// Orders the turning segments of one gap so that few of them cross. Placing s left of t costs 1
// when t starts beside s's run and 1 when s ends beside t's run; each segment in turn moves to its
// cheapest place, pass after pass, until a pass moves nothing.
function order(segs: Segment[]): Segment[] {
  const sorted = [...segs].sort((a, b) => lo(a) - lo(b) || a.ya - b.ya || cmp(a.key, b.key));
  const n = sorted.length;
  const ya = new Float64Array(n);
  const yb = new Float64Array(n);
  const from = new Float64Array(n);
  const to = new Float64Array(n);
  sorted.forEach((s, i) => {
    ya[i] = s.ya;
    yb[i] = s.yb;
    from[i] = Math.min(s.ya, s.yb) - NEAR;
    to[i] = Math.max(s.ya, s.yb) + NEAR;
  });
  const cur = sorted.map((_, i) => i);
  for (let pass = 0; pass < 2 * n + 1; pass++) {
    let moved = false;
    for (const s of [...cur]) {
      const at = cur.indexOf(s);
      cur.splice(at, 1);
      // Cost at position p: cur[i] left of s for i < p, s left of cur[i] after.
      const sa = ya[s];
      const sb = yb[s];
      const sf = from[s];
      const st = to[s];
      let right = 0;
      for (const t of cur) right += (ya[t] >= sf && ya[t] <= st ? 1 : 0) + (sb >= from[t] && sb <= to[t] ? 1 : 0);
      let left = 0;
      let best = -1;
      let bestCost = Infinity;
      let keptCost = Infinity;
      for (let p = 0; p <= cur.length; p++) {
        const c = left + right;
        if (p === at) keptCost = c;
        if (c < bestCost) {
          bestCost = c;
          best = p;
        }
        if (p < cur.length) {
          const t = cur[p];
          left += (sa >= from[t] && sa <= to[t] ? 1 : 0) + (yb[t] >= sf && yb[t] <= st ? 1 : 0);
          right -= (ya[t] >= sf && ya[t] <= st ? 1 : 0) + (sb >= from[t] && sb <= to[t] ? 1 : 0);
        }
      }
      const place = keptCost <= bestCost ? at : best;
      if (place !== at) moved = true;
      cur.splice(place, 0, s);
    }
    if (!moved) break;
  }
  return cur.map((i) => sorted[i]);
}

export function routeEdges(
  edges: readonly Edge[],
  cards: ReadonlyMap<string, Rect>,
  slots: ReadonlyMap<string, readonly Rect[]>,
): RoutedPath[] {
  const routed = edges.filter((e) => cards.has(e.from) && cards.has(e.to));
  const leaving = new Map<string, { key: string; y: number }[]>();
  const entering = new Map<string, { key: string; y: number }[]>();
  for (const e of routed) {
    const s = slots.get(e.key) ?? [];
    push(leaving, e.from, { key: e.key, y: s.length ? s[0].cy : cards.get(e.to)!.cy });
    push(entering, e.to, { key: e.key, y: s.length ? s[s.length - 1].cy : cards.get(e.from)!.cy });
  }
  const out = fanOffsets(leaving);
  const inn = fanOffsets(entering);

  const segsOf = new Map<string, Segment[]>();
  const starts = new Map<string, { x: number; y: number }>();
  const all: Segment[] = [];
  for (const e of routed) {
    const from = cards.get(e.from)!;
    const to = cards.get(e.to)!;
    const pts: Point[] = [{ x: from.r + 1, y: from.cy + (out.get(e.key) ?? 0) }];
    for (const s of slots.get(e.key) ?? []) pts.push({ xl: s.l, xr: s.r, y: s.cy });
    pts.push({ x: to.l - 2, y: to.cy + (inn.get(e.key) ?? 0) });
    starts.set(e.key, pts[0] as { x: number; y: number });
    const segs: Segment[] = [];
    for (let i = 0; i + 1 < pts.length; i++) {
      const a = pts[i];
      const b = pts[i + 1];
      const xa = "xr" in a ? a.xr : a.x;
      const xb = "xl" in b ? b.xl : b.x;
      segs.push({ key: e.key, xa, ya: a.y, xb, yb: b.y, turnX: (xa + xb) / 2 });
    }
    segsOf.set(e.key, segs);
    all.push(...segs);
  }

  // Segments that start in the same gap share a channel and are spread across it.
  const sorted = [...all].sort((a, b) => a.xa - b.xa);
  let channel: Segment[] = [];
  const flush = () => {
    const vertical = order(channel.filter((s) => Math.abs(s.yb - s.ya) >= 1));
    vertical.forEach((s, k) => (s.turnX = (s.xa + s.xb) / 2 + (k - (vertical.length - 1) / 2) * SPREAD));
  };
  for (const s of sorted) {
    if (channel.length && s.xa - channel[0].xa > CHANNEL) {
      flush();
      channel = [];
    }
    channel.push(s);
  }
  if (channel.length) flush();

  return routed.map((e) => {
    const segs = segsOf.get(e.key)!;
    const st = starts.get(e.key)!;
    const parts = [`M${fmt(st.x)},${fmt(st.y)}`];
    segs.forEach((s, i) => {
      if (i > 0) parts.push(`H${fmt(s.xa)}`);
      if (Math.abs(s.yb - s.ya) < 1) {
        parts.push(`H${fmt(s.xb)}`);
        return;
      }
      const g = s.yb > s.ya ? 1 : -1;
      const r = Math.min(6, Math.abs(s.yb - s.ya) / 2);
      const xm = s.turnX;
      parts.push(
        `H${fmt(xm - r)} Q${fmt(xm)},${fmt(s.ya)} ${fmt(xm)},${fmt(s.ya + g * r)} V${fmt(s.yb - g * r)} Q${fmt(xm)},${fmt(s.yb)} ${fmt(xm + r)},${fmt(s.yb)} H${fmt(s.xb)}`,
      );
    });
    return { key: e.key, d: parts.join(" "), ok: e.ok };
  });
}
