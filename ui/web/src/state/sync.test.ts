import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ABANDONED_TEXT, NO_ANSWER_TEXT, NoAnswerError, TIMED_OUT_TEXT } from "../api/errors";
import type { State } from "../api/types";
import { deferred, setup } from "./testing";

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
