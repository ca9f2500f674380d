import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ABANDONED_TEXT, NO_ANSWER_TEXT, NoAnswerError, TIMED_OUT_TEXT } from "../api/errors";
import type { State } from "../api/types";
import { deferred, setup } from "./testing";
import { IDLE_STATE_MS, STATE_POLL_MS } from "./sync";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("state poll", () => {
  it("skips a tick while the previous one is in flight, so an old answer never comes back", async () => {
    const first = deferred<State>();
    const t = setup({ fetchState: vi.fn(() => first.promise) });
    await vi.advanceTimersByTimeAsync(3500);
    expect(t.api.fetchState).toHaveBeenCalledTimes(1);
    first.resolve({ tasks: [], running_task: "a" });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.root.state.state.running_task).toBe("a");
    t.api.fetchState.mockImplementation(async () => ({ tasks: [] }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.root.state.state.running_task).toBeUndefined();
    t.stop();
  });

  it("a failed poll shows its message until a poll succeeds", async () => {
    const t = setup();
    t.api.fetchState.mockImplementationOnce(async () => {
      throw new TypeError("Failed to fetch");
    });
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.root.state.stateError).toBe("Failed to fetch");
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.root.state.stateError).toBe("");
    t.stop();
  });

  it("when the connection comes back, an action's out-of-reach failure goes, a refusal stays", async () => {
    for (const c of [
      { error: NO_ANSWER_TEXT, kept: "" },
      { error: TIMED_OUT_TEXT, kept: "" },
      { error: ABANDONED_TEXT, kept: "" },
      { error: "a task is already running", kept: "a task is already running" },
    ]) {
      const t = setup();
      await vi.advanceTimersByTimeAsync(0);
      t.api.fetchState.mockImplementation(async () => {
        throw new NoAnswerError(TIMED_OUT_TEXT);
      });
      await vi.advanceTimersByTimeAsync(1000);
      expect(t.root.state.stateError).toBe(TIMED_OUT_TEXT);
      t.api.sendMessage.mockImplementation(async () => {
        throw new Error(c.error);
      });
      t.root.nav.selectTask("a");
      await t.root.tasks.send("hi");
      expect(t.root.state.actionError).toBe(c.error);
      t.api.fetchState.mockImplementation(async () => ({ tasks: [] }));
      await vi.advanceTimersByTimeAsync(1000);
      expect(t.root.state.stateError).toBe("");
      expect(t.root.state.actionError).toBe(c.kept);
      t.stop();
    }
  });
});

describe("idle", () => {
  const entryFrame = (n: number) => ({ id: "e" + n, task_id: "a", turn: 0, lane: "user", type: "user-instruction", at: "" });

  it("polls the state every second until the socket is open and nothing runs; then only pings, and a running task polls again", async () => {
    const t = setup();
    await vi.advanceTimersByTimeAsync(0);
    const states = () => t.api.fetchState.mock.calls.length;
    const pings = () => t.api.pingOrchestrator.mock.calls.length;
    let before = states();
    await vi.advanceTimersByTimeAsync(5000);
    expect([states() - before, "states in 5 s"]).toEqual([5, "states in 5 s"]);
    expect(pings()).toBe(0);

    t.socket().onOpenChange(true);
    await vi.advanceTimersByTimeAsync(1000);
    before = states();
    const pinged = pings();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(states()).toBe(before);
    expect([pings() - pinged, "pings in 20 s"]).toEqual([5, "pings in 20 s"]);
    // Now and then the whole state all the same.
    await vi.advanceTimersByTimeAsync(IDLE_STATE_MS - 18_000);
    expect(states()).toBe(before + 1);

    t.api.fetchState.mockImplementation(async () => ({ tasks: [{ id: "a" }], running_task: "a" }));
    t.socket().onEntry(entryFrame(1));
    await vi.advanceTimersByTimeAsync(4000);
    before = states();
    await vi.advanceTimersByTimeAsync(3000);
    expect(states() - before).toBe(3);
    t.stop();
  });

  it("idle, nothing wakes the page every second; a closed socket is followed at once", async () => {
    const t = setup();
    await vi.advanceTimersByTimeAsync(0);
    t.socket().onOpenChange(true);
    await vi.advanceTimersByTimeAsync(1000);
    const timers = vi.spyOn(globalThis, "setTimeout");
    await vi.advanceTimersByTimeAsync(20_000);
    expect(timers.mock.calls.filter((c) => c[1] === STATE_POLL_MS)).toEqual([]);
    expect(t.api.pingOrchestrator.mock.calls.length).toBeGreaterThanOrEqual(4);
    timers.mockRestore();
    const before = t.api.fetchState.mock.calls.length;
    t.socket().onOpenChange(false);
    await vi.advanceTimersByTimeAsync(10);
    expect(t.api.fetchState.mock.calls.length).toBe(before + 1);
    t.stop();
  });

  it("an unchanged state keeps its object; a changed one replaces it", async () => {
    // Each answer is a new object, as parsed from the wire.
    let ids = ["a"];
    const t = setup({ fetchState: vi.fn(async () => ({ tasks: ids.map((id) => ({ id })) })) });
    await vi.advanceTimersByTimeAsync(0);
    await t.root.sync.refresh();
    const first = t.root.state.state;
    expect(first.tasks.map((x) => x.id)).toEqual(["a"]);
    await t.root.sync.refresh();
    expect(t.root.state.state).toBe(first);
    ids = ["a", "b"];
    await t.root.sync.refresh();
    expect(t.root.state.state.tasks.map((x) => x.id)).toEqual(["a", "b"]);
    t.stop();
  });

  it("a burst of frames brings the state in once, soon after", async () => {
    const t = setup();
    await vi.advanceTimersByTimeAsync(0);
    t.socket().onOpenChange(true);
    await vi.advanceTimersByTimeAsync(1000);
    const before = t.api.fetchState.mock.calls.length;
    for (let i = 0; i < 5; i++) t.socket().onEntry(entryFrame(i));
    await vi.advanceTimersByTimeAsync(200);
    expect(t.api.fetchState.mock.calls.length).toBe(before + 1);
    t.stop();
  });

  it("idle, a conversation the user makes shows at once, though no frame announces it", async () => {
    const t = setup();
    await vi.advanceTimersByTimeAsync(0);
    t.socket().onOpenChange(true);
    await vi.advanceTimersByTimeAsync(5000);
    t.setState({ tasks: [{ id: "new", kind: "chat" }], running_task: "new" });
    await t.root.tasks.create("chat", "hi", "auto");
    await vi.advanceTimersByTimeAsync(0);
    expect(t.root.state.state.tasks.map((x) => x.id)).toEqual(["new"]);
    expect(t.root.state.selected).toBe("new");
    t.stop();
  });

  it("idle, a change no frame announces shows at the next ping that names another state", async () => {
    let st: State = { tasks: [], state_tag: "s1" };
    const t = setup({
      fetchState: vi.fn(async () => st),
      pingOrchestrator: vi.fn(async () => ({ status: "ok", state_tag: st.state_tag })),
    });
    await vi.advanceTimersByTimeAsync(0);
    t.socket().onOpenChange(true);
    await vi.advanceTimersByTimeAsync(2000);
    const asked = t.api.fetchState.mock.calls.length;
    await vi.advanceTimersByTimeAsync(8000);
    expect(t.api.fetchState.mock.calls.length).toBe(asked);
    // A run started elsewhere, with no frame on the socket.
    st = { tasks: [{ id: "other", kind: "code" }], running_task: "other", state_tag: "s2" };
    await vi.advanceTimersByTimeAsync(4000);
    expect(t.root.state.state.running_task).toBe("other");
    t.stop();
  });

  it("a change taken while a state question is on its way is asked for again after it", async () => {
    const slow = deferred<State>();
    const t = setup();
    await vi.advanceTimersByTimeAsync(0);
    t.socket().onOpenChange(true);
    await vi.advanceTimersByTimeAsync(5000);
    t.api.fetchState.mockImplementationOnce(() => slow.promise);
    const asked = t.api.fetchState.mock.calls.length;
    void t.root.sync.refresh();
    t.setState({ tasks: [{ id: "gone" }] });
    await t.root.tasks.deleteConversation("old");
    expect(t.api.fetchState.mock.calls.length).toBe(asked + 1);
    // The answer on its way was asked before the deletion.
    slow.resolve({ tasks: [{ id: "old" }, { id: "gone" }] });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.api.fetchState.mock.calls.length).toBe(asked + 2);
    expect(t.root.state.state.tasks.map((x) => x.id)).toEqual(["gone"]);
    t.stop();
  });

  it("a ping that goes unanswered is told within 10 s, and the state is asked every second until it answers", async () => {
    const t = setup();
    await vi.advanceTimersByTimeAsync(0);
    t.socket().onOpenChange(true);
    await vi.advanceTimersByTimeAsync(1000);
    t.api.pingOrchestrator.mockImplementation(
      () => new Promise((_, reject) => setTimeout(() => reject(new NoAnswerError(TIMED_OUT_TEXT)), 4000)),
    );
    t.api.fetchState.mockImplementation(async () => {
      throw new NoAnswerError(TIMED_OUT_TEXT);
    });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(t.root.state.stateError).toBe(TIMED_OUT_TEXT);
    t.api.fetchState.mockImplementation(async () => ({ tasks: [] }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.root.state.stateError).toBe("");
    t.stop();
  });
});

describe("socket", () => {
  it("only a real change of the socket reloads the engine facts and restarts the account poll", async () => {
    const t = setup();
    await vi.advanceTimersByTimeAsync(0);
    const facts = () => t.api.getSettings.mock.calls.length;
    const before = facts();
    // An outage: every failed reconnect reports the socket closed again.
    for (let i = 0; i < 5; i++) t.socket().onOpenChange(false);
    expect(facts()).toBe(before);
    t.socket().onOpenChange(true);
    t.socket().onOpenChange(true);
    expect(facts()).toBe(before + 1);
    t.socket().onOpenChange(false);
    t.socket().onOpenChange(false);
    expect(facts()).toBe(before + 2);
    t.stop();
  });

  it("opening the socket reloads the engine facts and empties the plan snapshots", async () => {
    const t = setup();
    await vi.advanceTimersByTimeAsync(0);
    const calls = t.api.getSettings.mock.calls.length;
    t.socket().onWorkplan?.({ dir: "/w", exists: true, seq: 3 });
    expect(t.root.state.snapshots.size).toBe(1);
    t.socket().onOpenChange(true);
    expect(t.root.state.socketOpen).toBe(true);
    expect(t.root.state.snapshots.size).toBe(0);
    expect(t.api.getSettings.mock.calls.length).toBe(calls + 1);
    t.stop();
  });
});
