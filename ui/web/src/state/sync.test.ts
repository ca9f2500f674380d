import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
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
});

describe("socket", () => {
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
