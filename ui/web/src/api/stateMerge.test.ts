import { describe, expect, it } from "vitest";
import { StateMerge } from "./stateMerge";

const t = (id: string, extra: Record<string, unknown> = {}) => ({ id, kind: "code", ...extra });
const text = (v: unknown) => JSON.stringify(v);

describe("StateMerge keeps what did not change", () => {
  it("the same text returns the same object", () => {
    const m = new StateMerge();
    const a = m.merge(text({ tasks: [t("a"), t("b")] }));
    expect(m.merge(text({ tasks: [t("a"), t("b")] }))).toBe(a);
  });

  it("equal content in another text keeps the object", () => {
    const m = new StateMerge();
    const a = m.merge(text({ tasks: [t("a")] }));
    const b = m.merge(JSON.stringify({ tasks: [t("a")] }, null, 2));
    expect(b).toBe(a);
  });

  it("only running_task changed: new state, same task list", () => {
    const m = new StateMerge();
    const a = m.merge(text({ tasks: [t("a"), t("b")] }));
    const b = m.merge(text({ tasks: [t("a"), t("b")], running_task: "a" }));
    expect(b).not.toBe(a);
    expect(b.tasks).toBe(a.tasks);
    expect(b.running_task).toBe("a");
    const c = m.merge(text({ tasks: [t("a"), t("b")] }));
    expect(c.running_task).toBeUndefined();
    expect(c.tasks).toBe(a.tasks);
  });

  it("one task changed: new list, the others keep their objects", () => {
    const m = new StateMerge();
    const a = m.merge(text({ tasks: [t("a"), t("b")] }));
    const b = m.merge(text({ tasks: [t("a"), t("b", { instruction: "x" })] }));
    expect(b.tasks).not.toBe(a.tasks);
    expect(b.tasks[0]).toBe(a.tasks[0]);
    expect(b.tasks[1]).not.toBe(a.tasks[1]);
    expect(b.tasks[1].instruction).toBe("x");
  });

  it("swapped tasks: new list of the previous objects", () => {
    const m = new StateMerge();
    const a = m.merge(text({ tasks: [t("a"), t("b")] }));
    const b = m.merge(text({ tasks: [t("b"), t("a")] }));
    expect(b.tasks).not.toBe(a.tasks);
    expect(b.tasks[0]).toBe(a.tasks[1]);
    expect(b.tasks[1]).toBe(a.tasks[0]);
  });

  it("a removed task gives a new list", () => {
    const m = new StateMerge();
    const a = m.merge(text({ tasks: [t("a"), t("b")] }));
    const b = m.merge(text({ tasks: [t("a")] }));
    expect(b.tasks).toEqual([a.tasks[0]]);
    expect(b.tasks[0]).toBe(a.tasks[0]);
  });

  it("collaboration settings are normalised; a task without them keeps them absent", () => {
    const m = new StateMerge();
    const s = m.merge(text({ tasks: [t("a", { assemble: { enabled: "true", max_week_percent: 0 } }), t("b")] }));
    expect(s.tasks[0].assemble).toEqual({ enabled: false, models: [], max_calls: 0, max_cost_usd: 0.5, max_week_percent: 2 });
    expect("assemble" in s.tasks[1]).toBe(false);
  });

  it("a body without a task list reads as empty", () => {
    const m = new StateMerge();
    expect(m.merge(text({ running_task: "x" })).tasks).toEqual([]);
  });
});
