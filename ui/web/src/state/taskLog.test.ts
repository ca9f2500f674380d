import { describe, expect, it } from "vitest";
import type { Entry } from "../api/types";
import {
  addEntries,
  addEntry,
  dropTasks,
  emptyLog,
  emptyStreams,
  streamsAfterDelta,
  streamsAfterEntry,
  truncate,
  vanishedIds,
} from "./taskLog";

const e = (id: string, task: string, turn: number, type = "assistant-message", payload: Record<string, unknown> = {}): Entry => ({
  id,
  task_id: task,
  turn,
  lane: "assistant",
  type,
  at: "2026-01-01T00:00:00Z",
  payload,
});

const shape = (s: ReturnType<typeof emptyLog>, task: string) => s.tasks.get(task)?.turns.map((t) => [t.n, t.entries.map((x) => x.id)]);

describe("TaskLogStore", () => {
  it("an entry delivered twice appears once and the second add changes nothing", () => {
    const a = addEntry(emptyLog(), e("1", "t", 1));
    expect(addEntry(a, e("1", "t", 1))).toBe(a);
    const b = addEntries(a, [e("2", "t", 1), e("2", "t", 1), e("1", "t", 1)]);
    expect(shape(b, "t")).toEqual([[1, ["1", "2"]]]);
  });

  it("a lower turn goes into its place and turns stay sorted", () => {
    const s = addEntries(emptyLog(), [e("a", "t", 3), e("b", "t", 1), e("c", "t", 2), e("d", "t", 1)]);
    expect(shape(s, "t")).toEqual([
      [1, ["b", "d"]],
      [2, ["c"]],
      [3, ["a"]],
    ]);
  });

  it("order is the order of each task's first entry", () => {
    const s = addEntries(emptyLog(), [e("1", "x", 0), e("2", "y", 0), e("3", "x", 1)]);
    expect(s.order).toEqual(["x", "y"]);
  });

  it("never changes an earlier value", () => {
    const a = addEntries(emptyLog(), [e("1", "t", 1)]);
    const before = JSON.stringify(shape(a, "t"));
    const b = addEntries(a, [e("2", "t", 1), e("3", "t", 0), e("4", "u", 0)]);
    expect(JSON.stringify(shape(a, "t"))).toBe(before);
    expect(a.order).toEqual(["t"]);
    expect(a.seen.size).toBe(1);
    expect(b.seen.size).toBe(4);
    // An unchanged task keeps its object.
    const c = addEntry(b, e("5", "u", 0));
    expect(c.tasks.get("t")).toBe(b.tasks.get("t"));
  });

  it("a long replay keeps every id seen across layer rebuilds, and earlier values keep theirs", () => {
    let s = emptyLog();
    const kept: ReturnType<typeof emptyLog>[] = [];
    for (let b = 0; b < 30; b++) {
      s = addEntries(
        s,
        Array.from({ length: 1000 }, (_, i) => e(String(b * 1000 + i), "t" + (i % 7), b)),
      );
      kept.push(s);
    }
    expect(s.seen.size).toBe(30_000);
    expect(addEntries(s, [e("0", "t0", 0), e("29999", "t0", 0), e("15000", "t1", 1)])).toBe(s);
    expect(kept[3].seen.size).toBe(4000);
    expect(kept[3].seen.has("3999")).toBe(true);
    expect(kept[3].seen.has("4000")).toBe(false);
    expect([...s.tasks.values()].reduce((n, t) => n + t.turns.reduce((m, x) => m + x.entries.length, 0), 0)).toBe(30_000);
  });

  it("dropped tasks leave, their ids stay seen", () => {
    const a = addEntries(emptyLog(), [e("1", "t", 1), e("2", "u", 1)]);
    expect(dropTasks(a, ["zzz"])).toBe(a);
    const b = dropTasks(a, ["t"]);
    expect(b.order).toEqual(["u"]);
    expect(b.tasks.has("t")).toBe(false);
    expect(addEntry(b, e("1", "t", 1))).toBe(b);
  });

  it("truncate keeps what came before the entry", () => {
    const s = addEntries(emptyLog(), [e("a", "t", 1), e("b", "t", 2), e("c", "t", 2), e("d", "t", 3)]);
    expect(shape(truncate(s, "t", "c"), "t")).toEqual([
      [1, ["a"]],
      [2, ["b"]],
    ]);
    expect(shape(truncate(s, "t", "b"), "t")).toEqual([[1, ["a"]]]);
    expect(truncate(s, "t", "nope")).toBe(s);
    expect(truncate(s, "nope", "a")).toBe(s);
  });

  it("vanished ids: seen once, in the log, gone now", () => {
    expect(vanishedIds(["a", "b", "c"], new Set(["a"]), new Set(["a", "b"]))).toEqual(["b"]);
  });
});

describe("streaming buffers", () => {
  it("chat deltas accumulate until an entry of the task arrives", () => {
    let s = streamsAfterDelta(emptyStreams(), { task_id: "t", text: "안" });
    s = streamsAfterDelta(s, { task_id: "t", text: "녕" });
    expect(s.chat.get("t")).toBe("안녕");
    expect(streamsAfterDelta(s, { task_id: "t", text: "" })).toBe(s);
    s = streamsAfterEntry(s, e("1", "t", 1));
    expect(s.chat.has("t")).toBe(false);
  });

  it("a marker that ends a streaming reply keeps its text; a replayed one or a message keeps none", () => {
    const streaming = streamsAfterDelta(emptyStreams(), { task_id: "t", text: "반쯤 온 답" });
    const stopped = streamsAfterEntry(streaming, e("m1", "t", 0, "engine-marker", { kind: "chat-error" }));
    expect(stopped.cut.get("m1")).toBe("반쯤 온 답");
    expect(stopped.chat.has("t")).toBe(false);
    expect(streamsAfterEntry(streaming, e("m2", "t", 0, "engine-marker"), false).cut.size).toBe(0);
    expect(streamsAfterEntry(streaming, e("r", "t", 0, "assistant-message")).cut.size).toBe(0);
    expect(streamsAfterEntry(emptyStreams(), e("m3", "t", 0, "engine-marker")).cut.size).toBe(0);
  });

  it("producer stream restarts on a new message id and ends with reasoning or a message", () => {
    let s = streamsAfterDelta(emptyStreams(), { task_id: "t", text: "a", kind: "text", message_id: "m1" });
    s = streamsAfterDelta(s, { task_id: "t", text: "r", kind: "reasoning", message_id: "m1" });
    expect(s.producer.get("t")).toEqual({ messageId: "m1", text: "a", reasoning: "r" });
    s = streamsAfterDelta(s, { task_id: "t", text: "b", kind: "text", message_id: "m2" });
    expect(s.producer.get("t")).toEqual({ messageId: "m2", text: "b", reasoning: "" });
    const kept = streamsAfterEntry(s, e("x", "t", 1, "exec-result"));
    expect(kept.producer.get("t")).toBeDefined();
    expect(streamsAfterEntry(s, e("y", "t", 1, "activity", { kind: "message" })).producer.has("t")).toBe(false);
    expect(streamsAfterEntry(s, e("z", "t", 1, "producer-reasoning")).producer.has("t")).toBe(false);
  });

  it("a code run's error while the agent's message streams keeps the message's text by the error; other markers leave it streaming", () => {
    const s = streamsAfterDelta(emptyStreams(), { task_id: "t", text: "I will now fix the par", kind: "text", message_id: "m1" });
    const failed = streamsAfterEntry(s, e("err", "t", 1, "engine-marker", { kind: "task-error" }));
    expect(failed.cut.get("err")).toBe("I will now fix the par");
    expect(failed.producer.has("t")).toBe(false);
    const allowed = streamsAfterEntry(s, e("perm", "t", 1, "engine-marker", { kind: "permission-allowed" }));
    expect(allowed.producer.get("t")?.text).toBe("I will now fix the par");
    expect(allowed.cut.size).toBe(0);
    // Replayed, the error cuts nothing; with only reasoning streamed there is no text to keep.
    expect(streamsAfterEntry(s, e("err", "t", 1, "engine-marker", { kind: "task-error" }), false).cut.size).toBe(0);
    const thinking = streamsAfterDelta(emptyStreams(), { task_id: "t", text: "hm", kind: "reasoning", message_id: "m1" });
    expect(streamsAfterEntry(thinking, e("err", "t", 1, "engine-marker", { kind: "task-error" })).cut.size).toBe(0);
  });

  it("collaboration text per call ends when its call stops running", () => {
    let s = streamsAfterDelta(emptyStreams(), { task_id: "t", text: "x", kind: "assemble", message_id: "c1" });
    s = streamsAfterDelta(s, { task_id: "t", text: "y", kind: "assemble", message_id: "c1" });
    expect(s.collab.get("t")?.get("c1")).toBe("xy");
    s = streamsAfterEntry(s, e("1", "t", 1, "assemble", { call_id: "c1", status: "running" }));
    expect(s.collab.get("t")?.get("c1")).toBe("xy");
    s = streamsAfterEntry(s, e("2", "t", 1, "assemble", { call_id: "c1", status: "done" }));
    expect(s.collab.get("t")?.has("c1")).toBe(false);
  });
});
