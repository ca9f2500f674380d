// A plan of 300 boxes laid out and routed as the plan layer does it (goal: under 200 ms together).
// Cards 192 px wide in columns 48 px apart, 18 px between cards, as the layer draws them.
import { bench, describe } from "vitest";
import { layoutPlan, type Box } from "../../ui/web/src/plan/layout";
import { routeEdges, type Rect } from "../../ui/web/src/plan/router";

// A plan grown the way agents grow one: each box after one to three recent boxes, one long link in
// nine back to an early box.
function plan(n: number): Box[] {
  const boxes: Box[] = [];
  for (let i = 0; i < n; i++) {
    const after = i < 8 ? [] : [`b${i - 1 - ((i * 7) % 12)}`, `b${i - 1 - ((i * 11) % 20)}`, ...(i % 9 === 0 ? [`b${Math.floor(i / 9)}`] : [])];
    boxes.push({ id: "b" + i, title: "box " + i, status: i % 4 ? "todo" : "done", after, created_at: `2026-12-15T01:${String(i).padStart(4, "0")}` });
  }
  return boxes;
}

function measure(boxes: Box[]) {
  const l = layoutPlan(boxes);
  const cards = new Map<string, Rect>();
  const slots = new Map<string, Rect[]>();
  l.columns.forEach((col, c) => {
    let y = 0;
    for (const cell of col) {
      const h = cell.kind === "box" ? 64 : 10;
      const rect = { l: c * 240, r: c * 240 + 192, cy: y + h / 2 };
      if (cell.kind === "box") cards.set(cell.box.id, rect);
      else slots.set(cell.edge, [...(slots.get(cell.edge) ?? []), rect]);
      y += h + 18;
    }
  });
  return routeEdges(l.edges, cards, slots);
}

// A denser plan: three links per box reaching up to 45 boxes back, so most links cross columns.
function dense(n: number): Box[] {
  return Array.from({ length: n }, (_, i) => ({
    id: "b" + i,
    status: "todo",
    after: i < 12 ? [] : [`b${i - 1 - ((i * 7) % 40)}`, `b${i - 1 - ((i * 11) % 45)}`, `b${Math.floor(i / 9)}`],
    created_at: `2026-12-15T01:${String(i).padStart(4, "0")}`,
  }));
}

const grown = plan(300);
const crowded = dense(300);
describe("plan of 300 boxes", () => {
  bench("layout and routing", () => void measure(grown), { time: 3000 });
  bench("layout and routing, dense links", () => void measure(crowded), { time: 3000 });
});
