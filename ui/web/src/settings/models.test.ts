import { describe, expect, it } from "vitest";
import {
  addKey,
  catalogModelOn,
  checkedAtText,
  discoverLine,
  discoveryOf,
  firstKeyChanges,
  isMissing,
  moveKey,
  removeKey,
  sectionMarker,
  usageBar,
  usedPercent,
  type CatalogModel,
} from "./models";

const two = [
  {
    id: "openai",
    keys: [
      { name: "키 1", key: "sk-a····" },
      { name: "work", key: "sk-b····" },
    ],
  },
];

describe("keys", () => {
  it("an unnamed key takes the first free name; a repeated name is refused; a new provider is added", () => {
    expect(addKey(two, "openai", "  ", " sk-new ")).toEqual({
      providers: [{ id: "openai", keys: [...two[0].keys, { name: "키 2", key: "sk-new" }] }],
    });
    // "키 2" left alone after "키 1" was deleted: the next unnamed key is not refused for it.
    const gap = [{ id: "openai", keys: [{ name: "키 2", key: "sk-b····" }] }];
    expect(addKey(gap, "openai", "", "sk-c")).toEqual({
      providers: [{ id: "openai", keys: [...gap[0].keys, { name: "키 1", key: "sk-c" }] }],
    });
    const full = [{ id: "openai", keys: ["키 1", "키 2"].map((name) => ({ name, key: "sk-" + name })) }];
    expect(addKey(full, "openai", "", "sk-c")).toMatchObject({
      providers: [{ keys: [{ name: "키 1" }, { name: "키 2" }, { name: "키 3" }] }],
    });
    expect(addKey(two, "openai", " work ", "sk-x")).toEqual({ error: '"work" 이름의 키가 이미 있어요 — 다른 이름을 쓰세요' });
    expect(addKey(two, "openai", "x", "   ")).toBeNull();
    expect(addKey(two, "deepseek", "", "sk-d")).toEqual({ providers: [...two, { id: "deepseek", keys: [{ name: "키 1", key: "sk-d" }] }] });
  });

  it("a dragged key takes the drop row's place and the others keep their order", () => {
    const three = [{ id: "p", keys: ["a", "b", "c"].map((n) => ({ name: n, key: n })) }];
    expect(moveKey(three, "p", 2, 0)?.[0].keys.map((k) => k.name)).toEqual(["c", "a", "b"]);
    expect(moveKey(three, "p", 0, 2)?.[0].keys.map((k) => k.name)).toEqual(["b", "c", "a"]);
    expect(moveKey(three, "p", 1, 1)).toBeNull();
    expect(three[0].keys.map((k) => k.name)).toEqual(["a", "b", "c"]);
  });

  it("removing a provider's last key drops the provider", () => {
    expect(removeKey(two, "openai", 0)).toEqual([{ id: "openai", keys: [two[0].keys[1]] }]);
    expect(removeKey([{ id: "p", keys: [{ name: "a", key: "a" }] }], "p", 0)).toEqual([]);
  });
});

describe("models", () => {
  const m: CatalogModel = { id: "m", label: "M", chat: true, code: false, vision: false, default_on: true };
  it("a default-on model is on until switched off; a missing one needs a key and an ok view", () => {
    expect(catalogModelOn({}, m)).toBe(true);
    expect(catalogModelOn({ m: false }, m)).toBe(false);
    expect(catalogModelOn({}, { ...m, default_on: false })).toBe(false);
    const view = discoveryOf({ p: { status: "ok", missing: ["m"] } }).p;
    expect(isMissing(true, view, "m")).toBe(true);
    expect(isMissing(false, view, "m")).toBe(false);
    expect(isMissing(true, { ...view, status: "failed" }, "m")).toBe(false);
  });
});

describe("key check line", () => {
  const now = new Date(2026, 11, 15, 9, 30);
  it.each([
    { at: new Date(2026, 11, 15, 8, 5).toISOString(), want: "오늘 08:05" },
    { at: new Date(2026, 11, 14, 23, 59).toISOString(), want: "어제 23:59" },
    { at: new Date(2026, 10, 3, 7, 0).toISOString(), want: "11-03 07:00" },
    { at: "", want: "방금" },
    { at: "not a time", want: "방금" },
  ])("checked at $at reads $want", ({ at, want }) => expect(checkedAtText(at, now)).toBe(want));

  it("each status has its line; unsupported has no recheck; no view, no line", () => {
    const v = (status: string, error = "") => discoveryOf({ p: { status, error, count: 4, checked_at: "" } }).p;
    expect(discoverLine(v("ok"), now)).toEqual({
      head: "[v] 키 확인됨",
      tone: "ok",
      tail: " · 이 키로 쓸 수 있는 모델 4개 · 방금 확인",
      recheck: true,
    });
    expect(discoverLine(v("failed"), now)?.head).toBe("[!] 키 확인 실패 — 이유를 알 수 없어요");
    expect(discoverLine(v("failed", "401 unauthorized"), now)?.head).toBe("[!] 키 확인 실패 — 401 unauthorized");
    expect(discoverLine(v("unsupported"), now)).toEqual({
      head: "",
      tone: "",
      tail: "이 공급자는 모델 목록 조회를 지원하지 않아요",
      recheck: false,
    });
    expect(discoverLine(v(""), now)?.tail).toBe("[~] 아직 확인하지 않았어요");
    expect(discoverLine(undefined, now)).toBeNull();
  });
});

describe("dialog figures", () => {
  it("section markers count what is on, a blank for none", () => {
    const o = { hasKey: false, mcpOn: 0, skillsOn: 3 };
    expect(sectionMarker("models", o)).toBe("[ ]");
    expect(sectionMarker("models", { ...o, hasKey: true })).toBe("[#]");
    expect(sectionMarker("mcp", o)).toBe("[ ]");
    expect(sectionMarker("skills", o)).toBe("[3]");
  });

  it.each([
    { spent: 4, cap: 1000, pct: 1, cells: 0 },
    { spent: 0, cap: 1000, pct: 0, cells: 0 },
    { spent: 500, cap: 1000, pct: 50, cells: 13 },
    { spent: 2500, cap: 1000, pct: 100, cells: 25 },
  ])("weekly usage $spent of $cap: $pct % and $cells cells", ({ spent, cap, pct, cells }) => {
    expect(usedPercent(spent, cap)).toBe(pct);
    const bar = usageBar(spent, cap);
    expect([...bar].length).toBe(25);
    expect([...bar].filter((c) => c === "█").length).toBe(cells);
  });
});

describe("keys a save checks", () => {
  const k = (name: string, key: string) => ({ name, key });
  it.each([
    { name: "a first key for a new provider", before: [], after: [{ id: "openai", keys: [k("a", "sk-1")] }], want: ["openai"] },
    {
      name: "the same first key, a second one added",
      before: [{ id: "openai", keys: [k("a", "sk-1")] }],
      after: [{ id: "openai", keys: [k("a", "sk-1"), k("b", "sk-2")] }],
      want: [],
    },
    {
      name: "a reorder puts another key first",
      before: [{ id: "openai", keys: [k("a", "x"), k("b", "y")] }],
      after: [{ id: "openai", keys: [k("b", "y"), k("a", "x")] }],
      want: ["openai"],
    },
    { name: "the last key removed", before: [{ id: "openai", keys: [k("a", "x")] }], after: [{ id: "openai", keys: [] }], want: [] },
  ])("$name", ({ before, after, want }) => expect(firstKeyChanges(before, after)).toEqual(want));
});
