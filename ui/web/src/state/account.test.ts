import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setup } from "./testing";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("account", () => {
  it("the auth poll runs every 2 s while a sign-in is pending, else every 6 s", async () => {
    const t = setup();
    await vi.advanceTimersByTimeAsync(0);
    const base = t.api.getAuthStatus.mock.calls.length;
    await vi.advanceTimersByTimeAsync(6000);
    expect(t.api.getAuthStatus.mock.calls.length).toBe(base + 1);
    t.api.getAuthStatus.mockImplementation(async () => ({ configured: true, logged_in: false, pending: true }));
    await vi.advanceTimersByTimeAsync(6000);
    const pendingBase = t.api.getAuthStatus.mock.calls.length;
    await vi.advanceTimersByTimeAsync(4000);
    expect(t.api.getAuthStatus.mock.calls.length).toBe(pendingBase + 2);
    t.stop();
  });
});
