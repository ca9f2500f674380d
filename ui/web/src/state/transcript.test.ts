import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { entry, setup } from "./testing";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("socket frames", () => {
  it("the same entry twice appears once; deleted and truncated frames change the log", async () => {
    const t = setup();
    const s = t.socket();
    s.onEntry(entry("1", "a"));
    const log = t.root.state.log;
    s.onEntry(entry("1", "a"));
    expect(t.root.state.log).toBe(log);
    s.onEntry(entry("2", "a", 2));
    s.onTruncated?.("a", "2");
    expect(t.root.state.log.tasks.get("a")?.turns.map((x) => x.n)).toEqual([1]);
    t.root.nav.selectTask("a");
    s.onDeleted?.(["a"]);
    expect(t.root.state.log.order).toEqual([]);
    expect(t.root.state.selected).toBeNull();
    t.stop();
  });

  it("a tool frame after a gap fetches the kept output; none marks it missing", async () => {
    const t = setup();
    const s = t.socket();
    s.onTool?.({ task_id: "a", call_id: "c", state: "running", seq: 1, mode: "append", text: "x\n" });
    expect(t.root.state.live.get("c")?.output).toBe("x\n");
    s.onTool?.({ task_id: "a", call_id: "c", state: "running", seq: 3, mode: "append", text: "z\n" });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.api.getToolOutput).toHaveBeenCalledWith("a", "c");
    expect(t.root.state.missingOutputs.has("c")).toBe(true);
    t.stop();
  });

  it("a task deleted while the socket was down leaves the log at the next poll", async () => {
    const t = setup();
    t.setState({ tasks: [{ id: "a" }, { id: "b" }] });
    await vi.advanceTimersByTimeAsync(1000);
    t.socket().onEntry(entry("1", "a"));
    t.socket().onEntry(entry("2", "b"));
    t.socket().onEntry(entry("3", "c"));
    expect(t.root.state.log.order).toEqual(["a", "b", "c"]);
    t.setState({ tasks: [{ id: "a" }] });
    await vi.advanceTimersByTimeAsync(1000);
    // "c" was never in a state answer, so it is not taken for deleted.
    expect(t.root.state.log.order).toEqual(["a", "c"]);
    t.stop();
  });
});

describe("streams and batched entries", () => {
  it("a burst of frames is one update, applied in order", () => {
    const later: (() => void)[] = [];
    const t = setup({}, (fn) => void later.push(fn));
    const seen = vi.fn();
    t.root.subscribe(seen);
    t.socket().onDelta({ task_id: "c", text: "버려질 " });
    t.socket().onEntry(entry("e1", "c", 0, "activity"));
    for (let i = 0; i < 50; i++) t.socket().onDelta({ task_id: "c", text: String(i % 10) });
    expect(later).toHaveLength(1);
    later[0]();
    expect(seen).toHaveBeenCalledTimes(1);
    expect(t.root.state.streams.chat.get("c")).toBe("0123456789".repeat(5));
    t.stop();
  });

  it("a batch of streamed text alone tells only the stream listeners; a batch with an entry tells everyone", () => {
    const later: (() => void)[] = [];
    const t = setup({}, (fn) => void later.push(fn));
    const all = vi.fn();
    const streams = vi.fn();
    t.root.subscribe(all);
    t.root.subscribeStreams(streams);
    t.socket().onDelta({ task_id: "c", text: "조용히 " });
    later.shift()?.();
    expect([all.mock.calls.length, streams.mock.calls.length]).toEqual([0, 1]);
    expect(t.root.state.streams.chat.get("c")).toBe("조용히 ");
    t.socket().onDelta({ task_id: "c", text: "끝" });
    t.socket().onEntry(entry("e1", "c", 0, "assistant-message"));
    later.shift()?.();
    expect([all.mock.calls.length, streams.mock.calls.length]).toEqual([1, 2]);
    t.stop();
  });

  it("a replayed marker does not cut the reply that streams now", () => {
    const t = setup();
    t.socket().onEntry({ ...entry("m1", "c", 0, "engine-marker"), payload: { kind: "chat-error" } });
    t.socket().onEntry(entry("u2", "c", 0));
    t.socket().onDelta({ task_id: "c", text: "지금 오는 답" });
    // The socket reconnected: every stored entry comes again.
    t.socket().onEntry({ ...entry("m1", "c", 0, "engine-marker"), payload: { kind: "chat-error" } });
    expect(t.root.state.streams.cut.size).toBe(0);
    t.socket().onDelta({ task_id: "c", text: "이 끊김" });
    t.socket().onEntry({ ...entry("m2", "c", 0, "engine-marker"), payload: { kind: "chat-error" } });
    expect(t.root.state.streams.cut.get("m2")).toBe("이 끊김");
    t.stop();
  });

  it("text streamed after an entry survives that entry's batch", () => {
    const later: (() => void)[] = [];
    const t = setup({}, (fn) => void later.push(fn));
    t.socket().onEntry({ ...entry("e1", "c", 0, "activity"), payload: { kind: "web-search" } });
    t.socket().onDelta({ task_id: "c", text: "새 답의 " });
    t.socket().onDelta({ task_id: "c", text: "시작" });
    for (const fn of later) fn();
    expect(t.root.state.log.tasks.get("c")?.turns[0].entries.map((e) => e.id)).toEqual(["e1"]);
    expect(t.root.state.streams.chat.get("c")).toBe("새 답의 시작");
    t.socket().onEntry(entry("e2", "c", 0, "assistant-message"));
    for (const fn of later) fn();
    expect(t.root.state.streams.chat.get("c")).toBeUndefined();
    t.stop();
  });
});
