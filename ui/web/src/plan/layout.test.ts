import { describe, expect, it } from "vitest";
import { layoutPlan, type Box, type Layout } from "./layout";
import { fmt, routeEdges, type Rect } from "./router";

const box = (id: string, after: string[] = [], o: Partial<Box> = {}): Box => ({
  id,
  title: id,
  status: "todo",
  after,
  created_at: "2026-12-15T01:00:00Z",
  ...o,
});
const cols = (l: Layout) => l.columns.map((c) => c.map((x) => (x.kind === "box" ? x.box.id : "slot:" + x.edge)));

// Cards 192 wide in columns 240 apart, rows 80 apart; slots 10 high under the cards.
function measure(l: Layout) {
  const cards = new Map<string, Rect>();
  const slots = new Map<string, Rect[]>();
  l.columns.forEach((col, c) =>
    col.forEach((cell, r) => {
      const rect = { l: c * 240, r: c * 240 + 192, cy: r * 80 + (cell.kind === "box" ? 30 : 5) };
      if (cell.kind === "box") cards.set(cell.box.id, rect);
      else slots.set(cell.edge, [...(slots.get(cell.edge) ?? []), rect]);
    }),
  );
  return { cards, slots };
}

describe("plan layout", () => {
  it.each<[string, Box[], string[][], string[]]>([
    ["a chain with a skip", [box("A"), box("B", ["A"]), box("C", ["A", "B"])], [["A"], ["B", "slot:A>C"], ["C"]], ["A>B", "A>C", "B>C"]],
    ["self, unknown and repeated prerequisites are ignored", [box("A", ["A", "Z"]), box("B", ["A", "A"])], [["A"], ["B"]], ["A>B"]],
    [
      "two boxes naming each other: the younger first, column 0 empty",
      [box("X", ["Y"], { created_at: "1" }), box("Y", ["X"], { created_at: "2" })],
      [[], ["Y"], ["X"]],
      ["Y>X"],
    ],
    ["a three-box cycle ends", [box("P", ["R"]), box("Q", ["P"]), box("R", ["Q"])], [[], ["Q"], ["R"], ["P"]], ["Q>R", "R>P"]],
    [
      "equal times keep id order; an undated box first",
      [box("b"), box("a"), box("c", [], { created_at: undefined })],
      [["c", "a", "b"]],
      [],
    ],
    ["no boxes, no columns", [], [], []],
  ])("%s", (_, boxes, columns, edges) => {
    const l = layoutPlan(boxes);
    expect(cols(l)).toEqual(columns);
    expect(l.edges.map((e) => e.key)).toEqual(edges);
  });

  it("orders a later column by the mean row of its prerequisites, unplaced last", () => {
    const l = layoutPlan([
      box("a1", [], { created_at: "1" }),
      box("a2", [], { created_at: "2" }),
      box("a3", [], { created_at: "3" }),
      box("x", ["a3"], { created_at: "4" }),
      box("y", ["a1", "a2"], { created_at: "5" }),
      box("z", ["a1"], { created_at: "6" }),
    ]);
    expect(cols(l)).toEqual([
      ["a1", "a2", "a3"],
      ["z", "y", "x"],
    ]);
  });

  it("marks links from finished boxes, counts the four statuses and spans skipped columns", () => {
    const l = layoutPlan([box("A", [], { status: "done" }), box("B", ["A"], { status: "doing" }), box("C", ["B", "A"], { status: "odd" })]);
    expect(l.edges.map((e) => [e.key, e.ok, e.span])).toEqual([
      ["A>B", true, 0],
      ["B>C", false, 0],
      ["A>C", true, 1],
    ]);
    expect(l.counts).toEqual({ done: 1, doing: 1, blocked: 0, todo: 0 });
  });

  it("lays out a wide fan-out in two columns with one row per dependent", () => {
    const deps = Array.from({ length: 60 }, (_, i) => box("d" + String(i).padStart(2, "0"), ["root"]));
    const l = layoutPlan([box("root", [], { created_at: "0" }), ...deps]);
    expect(cols(l)[0]).toEqual(["root"]);
    expect(cols(l)[1]).toEqual(deps.map((d) => d.id));
  });
});

describe("edge routing", () => {
  it("runs a skipping arrow through its slot", () => {
    const l = layoutPlan([box("A"), box("B", ["A"]), box("C", ["A", "B"])]);
    const { cards, slots } = measure(l);
    const path = routeEdges(l.edges, cards, slots).find((p) => p.key === "A>C")!;
    const slot = slots.get("A>C")![0];
    expect(path.d).toContain(`H${slot.l} H${slot.r}`);
    expect(path.d.startsWith("M193,")).toBe(true);
    expect(path.d.endsWith("H478")).toBe(true);
  });

  it("draws a level link as one run and a turning one with rounded corners", () => {
    const edges = [{ key: "a>b", from: "a", to: "b", ok: true, span: 0 }];
    const level = new Map([
      ["a", { l: 0, r: 100, cy: 50 }],
      ["b", { l: 148, r: 248, cy: 50 }],
    ]);
    expect(routeEdges(edges, level, new Map())).toEqual([{ key: "a>b", d: "M101,50 H146", ok: true }]);
    const low = new Map([
      ["a", { l: 0, r: 100, cy: 50 }],
      ["b", { l: 148, r: 248, cy: 54 }],
    ]);
    expect(routeEdges(edges, low, new Map())[0].d).toBe("M101,50 H121.5 Q123.5,50 123.5,52 V52 Q123.5,54 125.5,54 H146");
    const up = new Map([
      ["a", { l: 0, r: 100, cy: 80 }],
      ["b", { l: 148, r: 248, cy: 20.3 }],
    ]);
    expect(routeEdges(edges, up, new Map())[0].d).toBe("M101,80 H117.5 Q123.5,80 123.5,74 V26.5 Q123.5,20.5 129.5,20.5 H146");
  });

  it("starts three links of one card 9 px apart around its middle, in the order they continue", () => {
    const edges = ["hi", "mid", "lo"].map((to) => ({ key: "s>" + to, from: "s", to, ok: false, span: 0 }));
    const cards = new Map<string, Rect>([
      ["s", { l: 0, r: 100, cy: 100 }],
      ["lo", { l: 150, r: 250, cy: 300 }],
      ["hi", { l: 150, r: 250, cy: -100 }],
      ["mid", { l: 150, r: 250, cy: 100 }],
    ]);
    const starts = routeEdges(edges, cards, new Map()).map((p) => [p.key, p.d.split(" ")[0]]);
    expect(starts).toEqual([
      ["s>hi", "M101,91"],
      ["s>mid", "M101,100"],
      ["s>lo", "M101,109"],
    ]);
  });

  it("spreads turns that share a gap so they do not cross, and leaves out links to unmeasured cards", () => {
    const edges = [
      { key: "a>c", from: "a", to: "c", ok: true, span: 0 },
      { key: "b>d", from: "b", to: "d", ok: true, span: 0 },
      { key: "a>gone", from: "a", to: "gone", ok: true, span: 0 },
    ];
    const cards = new Map<string, Rect>([
      ["a", { l: 0, r: 100, cy: 0 }],
      ["b", { l: 0, r: 100, cy: 40 }],
      ["c", { l: 150, r: 250, cy: 200 }],
      ["d", { l: 150, r: 250, cy: 240 }],
    ]);
    const paths = routeEdges(edges, cards, new Map());
    expect(paths.map((p) => p.key)).toEqual(["a>c", "b>d"]);
    const turn = (d: string) => Number(/Q([\d.]+),/.exec(d)![1]);
    // Both go down: the one starting higher turns further right, so neither crosses the other.
    expect(turn(paths[0].d) - turn(paths[1].d)).toBe(7);
  });

  // Correctness only: laying out 300 boxes twice can take seconds on a loaded machine, and its
  // speed is the benchmark's to judge.
  it("gives the same path texts for the same plan (a 300-box plan with cycles and fan-outs)", () => {
    const boxes: Box[] = [];
    for (let i = 0; i < 300; i++) {
      const after =
        i === 0 ? ["b299"] : i < 12 ? [] : [`b${i - 1 - ((i * 7) % 40)}`, `b${i - 1 - ((i * 11) % 45)}`, `b${Math.floor(i / 9)}`];
      boxes.push(box("b" + i, after, { created_at: String(i % 17), status: i % 3 ? "todo" : "done" }));
    }
    const run = () => {
      const l = layoutPlan(boxes);
      const m = measure(l);
      return routeEdges(l.edges, m.cards, m.slots);
    };
    const a = run();
    expect(a.length).toBeGreaterThan(500);
    expect(run()).toEqual(a);
    for (const p of a) expect(p.d).toMatch(/^M-?[\d.]+,-?[\d.]+( (H|V)-?[\d.]+| Q-?[\d.]+,-?[\d.]+ -?[\d.]+,-?[\d.]+)+$/);
  }, 30_000);

  it.each([
    [1.24, "1"],
    [1.25, "1.5"],
    [-0.2, "0"],
    [-1.3, "-1.5"],
    [7, "7"],
  ])("writes %f as %s", (v, s) => expect(fmt(v)).toBe(s));
});
