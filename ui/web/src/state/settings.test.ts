import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../api/errors";
import type { EngineFacts } from "../api/types";
import { laneStatusText } from "../banners/status";
import type { SettingsApi } from "../settings/api";
import { SettingsSession } from "./settings";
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
    // As the orchestrator does, a save answers with the settings it stored: the second key is
    // added to what the first save left.
    const t = setup({ saveSettings: vi.fn(async (patch) => ({ configured: true, settings: patch })) });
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

  it("a folder switch answered with a starting agent is followed until the agent serves", async () => {
    const t = setup({
      getSettings: vi.fn(async () => ({ configured: true, producer_live: true })),
      saveSettings: vi.fn(async () => ({ configured: true, producer_starting: true, repo_dir: "/two" })),
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(laneStatusText(t.root.state.engine)).toBe("");
    t.api.getSettings.mockImplementation(async () => ({ configured: true, producer_starting: true, repo_dir: "/two" }));
    expect(await t.root.settings.switchFolder("/two")).toBe(true);
    expect(laneStatusText(t.root.state.engine)).toContain("코딩 에이전트(OpenCode)를 시작하는 중이에요");
    await vi.advanceTimersByTimeAsync(2000);
    expect(laneStatusText(t.root.state.engine)).toContain("코딩 에이전트(OpenCode)를 시작하는 중이에요");
    t.api.getSettings.mockImplementation(async () => ({ configured: true, producer_live: true, repo_dir: "/two" }));
    await vi.advanceTimersByTimeAsync(2000);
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

describe("settings dialog session", () => {
  // Every save waits until the case answers it; the read on opening answers `read`.
  function open(facts: EngineFacts | null, read: EngineFacts | null = null) {
    const saves: ReturnType<typeof deferred<EngineFacts | null>>[] = [];
    const api = {
      getSettings: vi.fn(async () => read),
      listSkills: vi.fn(async () => ({ groups: [{ skills: [{ enabled: true }, { enabled: false }] }] })),
      saveSettings: vi.fn(() => {
        const d = deferred<EngineFacts | null>();
        saves.push(d);
        return d.promise;
      }),
    };
    const onSaved = vi.fn();
    const session = new SettingsSession(api as unknown as SettingsApi, facts, onSaved);
    const close = session.open();
    return { session, saves, onSaved, close, api, now: () => session.getSnapshot() };
  }
  const key = (id: string, k: string) => ({ id, keys: [{ name: "기본 키", key: k }] });
  const factsOf = (settings: Record<string, unknown>) => ({ configured: true, settings }) as unknown as EngineFacts;

  it("overlapping saves: each answer is applied as it arrives, busy until the last, each key check ends with its own save", async () => {
    const t = open(factsOf({ providers: [key("deepseek", "old")] }));
    const a = t.session.save({ providers: [key("deepseek", "new")] });
    const b = t.session.save({ providers: [key("deepseek", "old"), key("openai", "o")] });
    expect(t.now()).toMatchObject({ saving: 2, checking: new Set(["deepseek", "openai"]) });
    const answerB = factsOf({ providers: [key("deepseek", "n•••"), key("openai", "o•••")], user_callname: "대표님" });
    const answerA = factsOf({ providers: [key("deepseek", "n•••")] });
    t.session.setCallname("typed");
    t.saves[1].resolve(answerB);
    expect(await b).toBe(true);
    expect(t.now()).toMatchObject({ facts: answerB, saving: 1, checking: new Set(["deepseek"]), callname: "대표님" });
    expect(t.now().copy.settings.providers).toHaveLength(2);
    // The older answer arriving last is applied too: the copy is whatever answered last.
    t.saves[0].resolve(answerA);
    expect(await a).toBe(true);
    expect(t.now()).toMatchObject({ facts: answerA, saving: 0, checking: new Set(), callname: "" });
    expect(t.now().copy.settings.providers).toHaveLength(1);
    expect(t.onSaved.mock.calls).toEqual([[answerB], [answerA]]);
  });

  it.each([
    { name: "puts back the list it replaced", between: false, want: ["a"] },
    { name: "keeps a list shown since", between: true, want: ["c"] },
  ])("a refused MCP save shows the refusal and $name", async ({ between, want }) => {
    const server = (name: string) => ({ name, type: "remote", url: "https://" + name + "/mcp", enabled: true });
    const t = open(factsOf({ mcp_servers: [server("a")] }));
    const saved = t.session.saveMcp([server("a"), server("b")] as never);
    expect(t.now().copy.mcp.map((s) => s.name)).toEqual(["a", "b"]);
    if (between) void t.session.saveMcp([server("c")] as never);
    t.saves[0].reject(new ApiError("작업이 실행 중이에요", 409));
    expect(await saved).toBe(false);
    expect(t.now().copy.mcp.map((s) => s.name)).toEqual(want);
    expect(t.now()).toMatchObject({ error: "작업이 실행 중이에요", saving: between ? 1 : 0 });
    expect(t.onSaved).not.toHaveBeenCalled();
  });

  it("the read on opening fills the copy without telling the root; after closing no answer changes anything", async () => {
    const read = factsOf({ user_instructions: "짧게" });
    const t = open(factsOf({}), read);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.now()).toMatchObject({ facts: read, instructions: "짧게", skillsOn: 1 });
    const ok = t.session.save({ source_priority: "byok" });
    const refused = t.session.save({ tavily_api_key: "tvly-x" });
    const before = t.now();
    t.close();
    t.saves[0].resolve(factsOf({ source_priority: "byok" }));
    t.saves[1].reject(new Error("refused"));
    expect([await ok, await refused]).toEqual([false, false]);
    expect(t.now()).toBe(before);
    expect(t.onSaved).not.toHaveBeenCalled();
  });
});
