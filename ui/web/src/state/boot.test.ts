import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../api/errors";
import { deferred, setup } from "./testing";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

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
});
