import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setup } from "./testing";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the open question", () => {
  it("keeps the pending decision object while its text is unchanged, clears it when no run", async () => {
    const t = setup();
    t.setState({ tasks: [{ id: "a" }], running_task: "a" });
    t.api.getGate.mockImplementation(async () => ({ reason: "accept-gate", turn: 2 }) as never);
    await vi.advanceTimersByTimeAsync(1000);
    const g = t.root.state.pendingDecision;
    expect(g).toMatchObject({ reason: "accept-gate" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.root.state.pendingDecision).toBe(g);
    t.setState({ tasks: [{ id: "a" }] });
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.root.state.pendingDecision).toBeNull();
    t.stop();
  });

  it("decide answers the running task with the pending question's id, then clears it", async () => {
    const t = setup();
    t.setState({ tasks: [{ id: "a" }], running_task: "a" });
    t.api.getGate.mockImplementation(async () => ({ reason: "permission", turn: 1, permission: { id: "p7" } }) as never);
    await vi.advanceTimersByTimeAsync(1000);
    await t.root.gate.decide("once");
    expect(t.api.sendDecision).toHaveBeenCalledWith("a", "once", undefined, "p7");
    expect(t.root.state.pendingDecision).toBeNull();
    t.stop();
  });
});
