import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { WorkplanSnapshot } from "../api/types";
import { deferred, setup } from "./testing";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const W = "/home/kim/w";
const snap = (seq: number, o: Partial<WorkplanSnapshot> = {}): WorkplanSnapshot => ({
  dir: W,
  exists: true,
  plan: { boxes: [] },
  seq,
  ...o,
});

async function ready(overrides = {}) {
  const t = setup({
    getSettings: vi.fn(async () => ({ configured: true, repo_dir: W })),
    getWorkplan: vi.fn(async () => snap(3)),
    ...overrides,
  });
  t.socket().onOpenChange?.(true);
  await vi.advanceTimersByTimeAsync(0);
  return t;
}

describe("plan layer", () => {
  it("reads the folder's plan when turned on, again after a reconnect, and merges frames whatever the mode", async () => {
    const t = await ready();
    t.socket().onWorkplan?.(snap(1, { dir: "/other" }));
    expect(t.root.state.snapshots.get("/other")?.seq).toBe(1);
    expect(t.api.getWorkplan).not.toHaveBeenCalled();
    t.root.plan.toggle();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.api.getWorkplan).toHaveBeenCalledWith(W);
    expect(t.root.state.snapshots.get(W)?.seq).toBe(3);
    t.socket().onWorkplan?.(snap(2));
    expect(t.root.state.snapshots.get(W)?.seq).toBe(3);
    t.socket().onOpenChange?.(false);
    t.socket().onOpenChange?.(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.api.getWorkplan).toHaveBeenCalledTimes(2);
    expect(t.root.state.snapshots.has("/other")).toBe(false);
    t.stop();
  });

  it("shows a failed read until the next attempt, and drops an answer for a folder left meanwhile", async () => {
    const slow = deferred<WorkplanSnapshot>();
    const t = await ready({ getWorkplan: vi.fn(() => slow.promise) });
    t.root.plan.toggle();
    await vi.advanceTimersByTimeAsync(0);
    t.root.plan.toggle();
    slow.resolve(snap(1));
    await vi.advanceTimersByTimeAsync(0);
    expect(t.root.state.snapshots.has(W)).toBe(false);
    t.api.getWorkplan.mockImplementationOnce(async () => {
      throw new Error("이 앱이 아는 작업 폴더가 아닙니다");
    });
    t.root.plan.toggle();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.root.state.planError).toBe("이 앱이 아는 작업 폴더가 아닙니다");
    t.root.plan.toggle();
    t.root.plan.toggle();
    expect(t.root.state.planError).toBe("");
    t.stop();
  });

  it("a survey start selects the new conversation, remembers the survey and merges the answer", async () => {
    const survey = { doc_count: 2, docs: [{ path: "a.md" }] };
    const t = await ready({
      startWorkplan: vi.fn(async () => ({ ...snap(4), start: { branch: "survey", reason: "docs" }, task_id: "boot", survey })),
    });
    t.root.plan.toggle();
    await vi.advanceTimersByTimeAsync(0);
    const calls = t.api.fetchState.mock.calls.length;
    await t.root.plan.start();
    expect(t.api.startWorkplan).toHaveBeenCalledWith(W, expect.objectContaining({ reasoning: undefined }));
    expect(t.root.state.planStarted.get(W)).toEqual({ taskId: "boot", survey });
    expect(t.root.state.selected).toBe("boot");
    expect(t.root.state.lane).toBe("code");
    expect(t.api.fetchState.mock.calls.length).toBe(calls + 1);
    expect(t.root.state.snapshots.get(W)?.seq).toBe(4);
    expect(t.root.state.planCreating).toBe(false);
    // The just-started conversation is not listed yet: its folder is the one remembered.
    expect(t.api.getWorkplan).toHaveBeenCalledTimes(1);
    t.stop();
  });

  it("a refused start shows its message and clears the creating flag", async () => {
    const t = await ready({
      startWorkplan: vi.fn(async () => {
        throw new Error("계획 저장소가 준비되지 않았습니다");
      }),
    });
    t.root.plan.toggle();
    await t.root.plan.start();
    expect(t.root.state.planError).toBe("계획 저장소가 준비되지 않았습니다");
    expect(t.root.state.planCreating).toBe(false);
    t.stop();
  });
});
