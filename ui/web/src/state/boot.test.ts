import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../api/errors";
import { applyShellEvent, resetOrchestratorForTest } from "../api/orchestrator";
import { deferred, setup } from "./testing";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  resetOrchestratorForTest();
});

describe("start-up checklist", () => {
  it("a retry drops the run it replaces: a late failure of the old one changes nothing", async () => {
    const first = deferred<unknown>();
    const t = setup({ getHealth: vi.fn(() => first.promise) });
    await vi.advanceTimersByTimeAsync(0);
    t.api.getHealth.mockImplementation(async () => ({ version: "1" }));
    t.root.boot.retry();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.root.state.boot).toMatchObject({ attempt: 1, done: true, failed: false });
    first.reject(new ApiError("another instance", 401));
    await vi.advanceTimersByTimeAsync(0);
    expect(t.root.state.boot).toMatchObject({ done: true, failed: false });
    expect(t.root.state.boot.steps[0].state).toBe("ok");
    t.root.boot.finished();
    expect(t.root.state.boot.finished).toBe(true);
    t.stop();
  });
  it("a retry after a taken address asks the shell for a new orchestrator and waits for that one", async () => {
    const invoked: string[] = [];
    vi.stubGlobal("window", { __DOVRIK_BRIDGE__: { invoke: async (cmd: string) => void invoked.push(cmd) } });
    applyShellEvent(JSON.stringify({ state: "failed", cause: "address-in-use", addr: "127.0.0.1:43117" }));
    const unreached = () => vi.fn(async () => Promise.reject(new TypeError("Failed to fetch")));
    const t = setup({ getHealth: unreached(), fetchState: unreached() });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.root.state.boot.failed).toBe(true);
    expect(t.root.state.boot.steps[0].detail).toContain("127.0.0.1:43117");
    expect(invoked).toEqual([]);

    // The other program is gone; the new orchestrator takes a moment to listen.
    t.root.boot.retry();
    expect(invoked).toEqual(["orchestrator_restart"]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.root.state.boot).toMatchObject({ attempt: 1, failed: false, done: false });
    t.api.getHealth.mockImplementation(async () => ({ version: "1" }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.root.state.boot).toMatchObject({ attempt: 1, failed: false, done: true });
    t.stop();
  });
});
