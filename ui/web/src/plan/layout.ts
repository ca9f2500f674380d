// A plan's boxes in columns by the depth of their chain of prerequisites, with the links between
// them. Links that skip columns get an empty slot in each column they cross, so the arrows can run
// through the gaps between the cards.
export interface Box {
  id: string;
  title?: string;
  status?: string;
  after?: string[];
  docs?: { path?: string }[];
  comment?: string;
  session?: string;
  rev?: number;
  created_at?: string;
  updated_at?: string;
}

export type Cell = { kind: "box"; box: Box } | { kind: "slot"; edge: string };

export interface Edge {
  key: string;
  from: string;
  to: string;
  ok: boolean;
  span: number;
}

export const STATUSES = ["done", "doing", "blocked", "todo"] as const;
export type Status = (typeof STATUSES)[number];

export interface Layout {
  columns: Cell[][];
  edges: Edge[];
  counts: Record<Status, number>;
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const cmp = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
const byAge = (a: Box, b: Box) => cmp(text(a.created_at), text(b.created_at)) || cmp(a.id, b.id);

export function layoutPlan(input: readonly Box[]): Layout {
  const boxes = input.filter((b) => b && typeof b.id === "string");
  const byId = new Map(boxes.map((b) => [b.id, b]));
  const prereqs = new Map<string, string[]>();
  for (const b of boxes) {
    const seen = new Set<string>();
    for (const id of Array.isArray(b.after) ? b.after : []) {
      if (typeof id === "string" && id !== b.id && byId.has(id) && !seen.has(id)) seen.add(id);
    }
    prereqs.set(b.id, [...seen]);
  }

  const order = [...boxes].sort(byAge);
  const layer = new Map<string, number>();
  const open = new Set<string>();
  // A box met again while its own walk is open (a cycle) counts as layer 0 there, so every box ends.
  const walk = (id: string): number => {
    const known = layer.get(id);
    if (known !== undefined) return known;
    if (open.has(id)) return 0;
    open.add(id);
    let l = 0;
    for (const p of prereqs.get(id) ?? []) l = Math.max(l, walk(p) + 1);
    open.delete(id);
    layer.set(id, l);
    return l;
  };
  for (const b of order) walk(b.id);

  const width = boxes.length ? Math.max(...order.map((b) => layer.get(b.id) ?? 0)) + 1 : 0;
  const cols: Box[][] = Array.from({ length: width }, () => []);
  for (const b of order) cols[layer.get(b.id) ?? 0].push(b);

  const row = new Map<string, number>();
  cols.forEach((col, c) => {
    if (c > 0) {
      const mean = new Map<string, number>();
      for (const b of col) {
        const rows = (prereqs.get(b.id) ?? []).map((p) => row.get(p)).filter((r): r is number => r !== undefined);
        mean.set(b.id, rows.length ? rows.reduce((s, r) => s + r, 0) / rows.length : Infinity);
      }
      col.sort((a, b) => {
        const ma = mean.get(a.id) ?? Infinity;
        const mb = mean.get(b.id) ?? Infinity;
        return ma === mb ? byAge(a, b) : ma < mb ? -1 : 1;
      });
    }
    col.forEach((b, i) => row.set(b.id, i));
  });

  const edges: Edge[] = [];
  for (const col of cols) {
    for (const b of col) {
      for (const p of prereqs.get(b.id) ?? []) {
        const span = (layer.get(b.id) ?? 0) - (layer.get(p) ?? 0) - 1;
        if (span < 0) continue;
        edges.push({ key: p + ">" + b.id, from: p, to: b.id, ok: byId.get(p)?.status === "done", span });
      }
    }
  }

  const columns: Cell[][] = cols.map((col) => col.map((box) => ({ kind: "box" as const, box })));
  const long = edges.filter((e) => e.span >= 1);
  long.sort((a, b) => (row.get(a.from) ?? 0) - (row.get(b.from) ?? 0) || cmp(a.key, b.key));
  for (const e of long) {
    const from = layer.get(e.from) ?? 0;
    const to = layer.get(e.to) ?? 0;
    for (let c = from + 1; c < to; c++) columns[c].push({ kind: "slot", edge: e.key });
  }

  const counts: Record<Status, number> = { done: 0, doing: 0, blocked: 0, todo: 0 };
  for (const b of boxes) if ((STATUSES as readonly string[]).includes(text(b.status))) counts[b.status as Status]++;
  return { columns, edges, counts };
}
