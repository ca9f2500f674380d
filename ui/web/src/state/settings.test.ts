import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../api/errors";
import { laneStatusText } from "../banners/status";
import { deferred, setup } from "./testing";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("settings", () => {
  it("a superseded folder switch is dropped; a create waiting on a failed switch creates nothing", async () => {
    const pending = deferred<unknown>();
    const t = setup({ saveSettings: vi.fn(() => pending.promise) });
    const a = t.root.settings.switchFolder("/one");
    const b = t.root.settings.switchFolder("/two");
    const created = t.root.tasks.createAfterSwitch("build it", "auto");
    expect(t.root.state.folderSwitch?.to).toBe("/two");
    expect(t.root.state.queuedSend).toBe(true);
    expect(await a).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.api.saveSettings.mock.calls).toEqual([[{ repo_dir: "/two" }]]);
    pending.reject(new ApiError("이 폴더를 작업 폴더로 열 수 없어요: /two — 없음", 409));
    expect(await b).toBe(false);
    expect(await created).toBe(false);
    expect(t.api.createTask).not.toHaveBeenCalled();
    expect(t.root.state.folderSwitch).toBeNull();
    expect(t.root.state.actionError).toBe("이 폴더를 작업 폴더로 열 수 없어요: /two — 없음");
    t.stop();
  });

  it("own key replaces the default key and goes first, or adds the provider", async () => {
    const t = setup();
    t.api.getSettings.mockImplementation(async () => ({
      configured: false,
      settings: {
        providers: [
          {
            id: "openai",
            keys: [
              { name: "work", key: "a" },
              { name: "기본 키", key: "old" },
            ],
          },
        ],
      },
    }));
    await t.root.settings.reloadEngine();
    await t.root.settings.saveOwnKey("openai", "new");
    await t.root.settings.saveOwnKey("anthropic", "k");
    expect(t.api.saveSettings.mock.calls[0]).toEqual([
      {
        providers: [
          {
            id: "openai",
            keys: [
              { name: "기본 키", key: "new" },
              { name: "work", key: "a" },
            ],
          },
        ],
      },
    ]);
    expect(t.api.saveSettings.mock.calls[1][0]).toMatchObject({
      providers: [{ id: "openai" }, { id: "anthropic", keys: [{ name: "기본 키", key: "k" }] }],
    });
    t.stop();
  });

  it("facts of a coding agent still starting are re-read until it serves", async () => {
    const t = setup({ getSettings: vi.fn(async () => ({ configured: true, producer_starting: true })) });
    await vi.advanceTimersByTimeAsync(0);
    expect(laneStatusText(t.root.state.engine)).toContain("코딩 에이전트(OpenCode)를 시작하는 중이에요");
    t.api.getSettings.mockImplementation(async () => ({ configured: true, producer_live: true }));
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.root.state.engine?.producer_live).toBe(true);
    expect(laneStatusText(t.root.state.engine)).toBe("");
    const n = t.api.getSettings.mock.calls.length;
    await vi.advanceTimersByTimeAsync(6000);
    expect(t.api.getSettings.mock.calls.length).toBe(n);
    t.stop();
  });

  it("onboarding is decided once by the first facts; unconfigured facts are re-read every 2 s", async () => {
    const t = setup({ getSettings: vi.fn(async () => ({ configured: false })) });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.root.state.onboarding).toBe(true);
    const n = t.api.getSettings.mock.calls.length;
    await vi.advanceTimersByTimeAsync(4000);
    expect(t.api.getSettings.mock.calls.length).toBeGreaterThanOrEqual(n + 2);
    t.api.getSettings.mockImplementation(async () => ({ configured: true }));
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.root.state.onboarding).toBe(true);
    const m = t.api.getSettings.mock.calls.length;
    await vi.advanceTimersByTimeAsync(6000);
    expect(t.api.getSettings.mock.calls.length).toBe(m);
    t.stop();
  });
});
