import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setup } from "./testing";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("window events", () => {
  it("window events: login starts the sign-in, only the three settings sections open", async () => {
    const t = setup();
    t.root.onWindowEvent("dovrik:error-settings", "profile");
    expect(t.root.state.settingsOpen).toBe(false);
    t.root.onWindowEvent("dovrik:error-settings", "usage");
    expect(t.root.state).toMatchObject({ settingsOpen: true, settingsSection: "usage" });
    await vi.advanceTimersByTimeAsync(0);
    t.root.onWindowEvent("dovrik:login");
    await vi.advanceTimersByTimeAsync(0);
    expect(t.root.state.auth?.pending).toBe(true);
    expect(t.api.startLogin).toHaveBeenCalled();
    t.stop();
  });
});
