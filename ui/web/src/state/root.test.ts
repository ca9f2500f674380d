import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import { ApiError } from "../api/errors";
import type { Entry, State } from "../api/types";
import { RootModel, TEXTS, type Api, type RootDeps } from "./root";
import type { SocketHandlers } from "../api/socket";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Fn = Mock<(...args: any[]) => any>;

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function setup(overrides: Partial<Record<keyof Api, Fn>> = {}, schedule: RootDeps["schedule"] = (fn) => fn()) {
  let state: State = { tasks: [] };
  const api: Record<string, Fn> = {
    fetchState: vi.fn(async () => state),
    getGate: vi.fn(async () => null),
    getAuthStatus: vi.fn(async () => ({ configured: true, logged_in: false })),
    getDevices: vi.fn(async () => ({ devices: [] })),
    getSettings: vi.fn(async () => ({ configured: true })),
    getHealth: vi.fn(async () => ({ version: "1" })),
    getVersion: vi.fn(async () => ({ current: "1", status: "ok" })),
    createTask: vi.fn(async () => ({ task_id: "new" })),
    sendMessage: vi.fn(async () => ({})),
    stopTask: vi.fn(async () => ({})),
    deleteTask: vi.fn(async () => ({})),
    deleteAllTasks: vi.fn(async () => ({})),
    forkTask: vi.fn(async () => ({ task_id: "f" })),
    rewindTask: vi.fn(async () => ({})),
    sendDecision: vi.fn(async () => ({})),
    saveSettings: vi.fn(async () => ({ configured: true })),
    getToolOutput: vi.fn(async () => null),
    startLogin: vi.fn(async () => ({})),
    logout: vi.fn(async () => ({})),
    ...overrides,
  };
  let h: SocketHandlers | null = null;
  const report = vi.fn();
  const deps: RootDeps = {
    api: api as unknown as Api,
    openSocket: ((onEntry, onDelta, onOpenChange, onPreview, onDeleted, onTruncated, onWorkplan, onTool) => {
      h = { onEntry, onDelta, onOpenChange, onPreview, onDeleted, onTruncated, onWorkplan, onTool };
      return () => undefined;
    }) as RootDeps["openSocket"],
    report,
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
    schedule,
  };
  const root = new RootModel(deps);
  const stop = root.start();
  return {
    root,
    api,
    report,
    stop,
    socket: () => h!,
    setState: (s: State) => void (state = s),
  };
}

const entry = (id: string, task: string, turn = 1, type = "user-instruction"): Entry => ({
  id,
  task_id: task,
  turn,
  lane: "user",
  type,
  at: "2026-01-01T00:00:00Z",
  payload: {},
});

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

  it("a task deleted while the socket was down leaves the log at the next poll", async () => {
    const t = setup();
    t.setState({ tasks: [{ id: "a" }, { id: "b" }] });
    await vi.advanceTimersByTimeAsync(1000);
    t.socket().onEntry(entry("1", "a"));
    t.socket().onEntry(entry("2", "b"));
    t.socket().onEntry(entry("3", "c"));
    expect(t.root.state.log.order).toEqual(["a", "b", "c"]);
    t.setState({ tasks: [{ id: "a" }] });
    await vi.advanceTimersByTimeAsync(1000);
    // "c" was never in a state answer, so it is not taken for deleted.
    expect(t.root.state.log.order).toEqual(["a", "c"]);
    t.stop();
  });
});

describe("socket wiring", () => {
  it("the same entry twice appears once; deleted and truncated frames change the log", async () => {
    const t = setup();
    const s = t.socket();
    s.onEntry(entry("1", "a"));
    const log = t.root.state.log;
    s.onEntry(entry("1", "a"));
    expect(t.root.state.log).toBe(log);
    s.onEntry(entry("2", "a", 2));
    s.onTruncated?.("a", "2");
    expect(t.root.state.log.tasks.get("a")?.turns.map((x) => x.n)).toEqual([1]);
    t.root.selectTask("a");
    s.onDeleted?.(["a"]);
    expect(t.root.state.log.order).toEqual([]);
    expect(t.root.state.selected).toBeNull();
    t.stop();
  });

  it("a tool frame after a gap fetches the kept output; none marks it missing", async () => {
    const t = setup();
    const s = t.socket();
    s.onTool?.({ task_id: "a", call_id: "c", state: "running", seq: 1, mode: "append", text: "x\n" });
    expect(t.root.state.live.get("c")?.text).toBe("x\n");
    s.onTool?.({ task_id: "a", call_id: "c", state: "running", seq: 3, mode: "append", text: "z\n" });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.api.getToolOutput).toHaveBeenCalledWith("a", "c");
    expect(t.root.state.missingOutputs.has("c")).toBe(true);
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

describe("actions", () => {
  it("after a stop the end is shown at the next 200 ms look, not at the next second's poll", async () => {
    const t = setup();
    t.setState({ tasks: [{ id: "a", kind: "chat" }], running_task: "a" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.root.state.state.running_task).toBe("a");
    const stopped = t.root.stopRunning();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.api.stopTask).toHaveBeenCalledWith("a");
    t.setState({ tasks: [{ id: "a", kind: "chat" }] });
    await vi.advanceTimersByTimeAsync(200);
    expect(t.root.state.state.running_task).toBeUndefined();
    await stopped;
    t.stop();
  });

  it("a refused stop shows its message and looks for no end", async () => {
    const t = setup({ stopTask: vi.fn(async () => Promise.reject(new ApiError("task a is not running", 409))) });
    t.setState({ tasks: [{ id: "a" }], running_task: "a" });
    await vi.advanceTimersByTimeAsync(1000);
    const polls = t.api.fetchState.mock.calls.length;
    await t.root.stopRunning();
    expect(t.root.state.actionError).toBe("task a is not running");
    await vi.advanceTimersByTimeAsync(600);
    expect(t.api.fetchState.mock.calls.length).toBe(polls);
    t.stop();
  });

  it("deleting the running conversation shows the running text and keeps it", async () => {
    const t = setup({
      deleteTask: vi.fn(async () => {
        throw new ApiError("task is running", 409);
      }),
    });
    t.socket().onEntry(entry("1", "a"));
    await t.root.deleteConversation("a");
    expect(t.root.state.actionError).toBe(TEXTS.deleteRunning);
    expect(t.root.state.log.order).toEqual(["a"]);
    expect(t.report).not.toHaveBeenCalled();
    t.stop();
  });

  it("other delete failures are reported with their where tag", async () => {
    const err = new ApiError("store failed", 500);
    const t = setup({
      deleteTask: vi.fn(async () => {
        throw err;
      }),
    });
    await t.root.deleteConversation("a");
    expect(t.root.state.actionError).toBe("대화를 지우지 못했어요: store failed");
    expect(t.report).toHaveBeenCalledWith("error", err, "deleteConversation");
    t.stop();
  });

  it("a successful delete drops the task and its sub-sessions", async () => {
    const t = setup();
    t.setState({ tasks: [{ id: "a" }, { id: "s", parent_id: "a" }, { id: "b" }] });
    await vi.advanceTimersByTimeAsync(1000);
    for (const [id, task] of [["1", "a"], ["2", "s"], ["3", "b"]]) t.socket().onEntry(entry(id, task));
    await t.root.deleteConversation("a");
    expect(t.root.state.log.order).toEqual(["b"]);
    t.stop();
  });

  it("fork selects the new task once it appears and asks to re-attach files", async () => {
    const t = setup({
      forkTask: vi.fn(async () => ({
        task_id: "f",
        restore: { text: "다시", attachments: [{ name: "a.pdf" }, { name: "b.png" }] },
      })),
    });
    t.setState({ tasks: [{ id: "a", kind: "code" }] });
    await vi.advanceTimersByTimeAsync(1000);
    await t.root.fork("a", "e1", false);
    expect(t.root.state.actionError).toBe("분기했어요 — 첨부 2개(a.pdf, b.png)는 다시 붙여 주세요.");
    expect(t.root.state.lane).toBe("code");
    expect(t.root.state.followPrefill).toMatchObject({ taskId: "f", text: "다시" });
    expect(t.root.state.selected).toBeNull();
    t.socket().onEntry(entry("x", "f"));
    expect(t.root.state.selected).toBe("f");
    expect(t.root.state.composing).toBe(false);
    t.stop();
  });

  it("fork and rewind refusals", async () => {
    const busy = async () => {
      throw new ApiError("task is running", 409);
    };
    const t = setup({ forkTask: vi.fn(busy), rewindTask: vi.fn(busy) });
    await t.root.fork("a", "e", true);
    expect(t.root.state.actionError).toBe("지금은 분기할 수 없어요: task is running");
    await t.root.rewind("a", "e");
    expect(t.root.state.actionError).toBe("지금은 되돌릴 수 없어요: task is running");
    t.stop();
  });

  it("rewind removes the entries at once; the later frame changes nothing", async () => {
    const t = setup({ rewindTask: vi.fn(async () => ({ removed: 2, restore: { text: "지시" } })) });
    for (const e of [entry("1", "a", 1), entry("2", "a", 2), entry("3", "a", 2, "assistant-message")]) t.socket().onEntry(e);
    await t.root.rewind("a", "2");
    const log = t.root.state.log;
    expect(log.tasks.get("a")?.turns.map((x) => x.entries.map((e) => e.id))).toEqual([["1"]]);
    expect(t.root.state.followPrefill).toMatchObject({ taskId: "a", text: "지시" });
    t.socket().onTruncated?.("a", "2");
    expect(t.root.state.log).toBe(log);
    t.stop();
  });

  it("interrupt waits for the stop, then resends; another run taking the slot fails", async () => {
    const t = setup();
    t.setState({ tasks: [{ id: "a", kind: "chat" }], running_task: "a" });
    await vi.advanceTimersByTimeAsync(1000);
    t.root.selectTask("a");
    let polls = 0;
    t.api.fetchState.mockImplementation(async () => (++polls < 3 ? { tasks: [{ id: "a", kind: "chat" }], running_task: "a" } : { tasks: [{ id: "a", kind: "chat" }] }));
    const ok = t.root.interruptAndResend("방향 바꿔");
    await vi.advanceTimersByTimeAsync(1000);
    expect(await ok).toBe(true);
    expect(t.api.stopTask).toHaveBeenCalledWith("a");
    expect(t.api.sendMessage).toHaveBeenCalledWith("a", expect.objectContaining({ text: "방향 바꿔" }));

    t.api.fetchState.mockImplementation(async () => ({ tasks: [{ id: "a", kind: "chat" }], running_task: "a" }));
    await vi.advanceTimersByTimeAsync(1000);
    t.api.fetchState.mockImplementation(async () => ({ tasks: [], running_task: "other" }));
    expect(await t.root.interruptAndResend("x")).toBe(false);
    expect(t.root.state.actionError).toBe(TEXTS.interruptWait);
    t.stop();
  });

  it("interrupt gives up after 15 s", async () => {
    const t = setup();
    t.setState({ tasks: [{ id: "a", kind: "code" }], running_task: "a" });
    await vi.advanceTimersByTimeAsync(1000);
    t.root.selectTask("a");
    const p = t.root.interruptAndResend("x");
    await vi.advanceTimersByTimeAsync(16_000);
    expect(await p).toBe(false);
    expect(t.root.state.actionError).toBe(TEXTS.interruptWait);
    expect(t.api.sendMessage).not.toHaveBeenCalled();
    t.stop();
  });

  it("decide answers the running task with the pending question's id, then clears it", async () => {
    const t = setup();
    t.setState({ tasks: [{ id: "a" }], running_task: "a" });
    t.api.getGate.mockImplementation(async () => ({ reason: "permission", turn: 1, permission: { id: "p7" } }) as never);
    await vi.advanceTimersByTimeAsync(1000);
    await t.root.decide("once");
    expect(t.api.sendDecision).toHaveBeenCalledWith("a", "once", undefined, "p7");
    expect(t.root.state.pendingDecision).toBeNull();
    t.stop();
  });

  it("a superseded folder switch is dropped; a create waiting on a failed switch creates nothing", async () => {
    const pending = deferred<unknown>();
    const t = setup({ saveSettings: vi.fn(() => pending.promise) });
    const a = t.root.switchFolder("/one");
    const b = t.root.switchFolder("/two");
    const created = t.root.createAfterSwitch("build it", "auto");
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

  it("a create queued behind a switch selects its task unless the user moved on", async () => {
    const t = setup({ saveSettings: vi.fn(async () => ({ configured: true, repo_dir: "/w" })) });
    void t.root.switchFolder("/w");
    expect(await t.root.createAfterSwitch("a", "auto")).toBe(true);
    expect(t.root.state.pendingSelection).toBe("new");
    void t.root.switchFolder("/v");
    const p = t.root.createAfterSwitch("b", "auto");
    t.root.newConversation();
    expect(await p).toBe(true);
    expect(t.root.state.pendingSelection).toBeNull();
    t.stop();
  });

  it("own key replaces the default key and goes first, or adds the provider", async () => {
    const t = setup();
    t.api.getSettings.mockImplementation(async () => ({
      configured: false,
      settings: { providers: [{ id: "openai", keys: [{ name: "work", key: "a" }, { name: "기본 키", key: "old" }] }] },
    }));
    await t.root.reloadEngine();
    await t.root.saveOwnKey("openai", "new");
    await t.root.saveOwnKey("anthropic", "k");
    expect(t.api.saveSettings.mock.calls[0]).toEqual([
      { providers: [{ id: "openai", keys: [{ name: "기본 키", key: "new" }, { name: "work", key: "a" }] }] },
    ]);
    expect(t.api.saveSettings.mock.calls[1][0]).toMatchObject({
      providers: [{ id: "openai" }, { id: "anthropic", keys: [{ name: "기본 키", key: "k" }] }],
    });
    t.stop();
  });
});

describe("models, lanes and onboarding", () => {
  it("lane models come from the facts: keep, else default, else first", async () => {
    const t = setup();
    t.api.getSettings.mockImplementation(async () => ({
      configured: true,
      chat_models: [{ id: "c1" }, { id: "c2" }],
      chat_default: "c2",
      code_models: [{ id: "k1" }],
    }));
    await t.root.reloadEngine();
    expect([t.root.state.chatModel, t.root.state.codeModel]).toEqual(["c2", "k1"]);
    t.root.chooseModel("chat", "c1");
    await t.root.reloadEngine();
    expect(t.root.state.chatModel).toBe("c1");
    t.stop();
  });

  it("the chat lane follows the newest chat task by time, not by text", async () => {
    const t = setup();
    t.api.getSettings.mockImplementation(async () => ({ configured: true, chat_models: [{ id: "x" }, { id: "y" }] }));
    await t.root.reloadEngine();
    t.setState({
      tasks: [
        // 03:00 UTC written with an offset sorts after 02:30Z as text but is the earlier instant.
        { id: "b", kind: "chat", model: "y", updated_at: "2026-01-01T02:30:00Z" },
        { id: "a", kind: "chat", model: "x", updated_at: "2026-01-01T11:00:00+09:00" },
      ],
    });
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.root.state.chatModel).toBe("y");
    t.stop();
  });

  it("selecting a task sets its lane and, once, its model; the lead leaves the collaborators", async () => {
    const t = setup();
    t.api.getSettings.mockImplementation(async () => ({ configured: true, code_models: [{ id: "k1" }, { id: "k2" }] }));
    await t.root.reloadEngine();
    t.setState({ tasks: [{ id: "a", kind: "code", model: "k2", assemble: { enabled: true, models: ["k2", "z"], max_calls: 0, max_cost_usd: 1, max_week_percent: 2 } }] });
    await vi.advanceTimersByTimeAsync(1000);
    t.root.changeLane("chat");
    t.root.selectTask("a");
    expect(t.root.state.lane).toBe("code");
    expect(t.root.state.codeModel).toBe("k2");
    expect(t.root.state.assemble.models).toEqual(["z"]);
    t.root.chooseModel("code", "k1");
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.root.state.codeModel).toBe("k1");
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

  it("window events: login starts the sign-in, only the three settings sections open", async () => {
    const t = setup();
    t.root.onWindowEvent("dovrik:error-settings", "profile");
    expect(t.root.state.settingsOpen).toBe(false);
    t.root.onWindowEvent("dovrik:error-settings", "usage");
    expect(t.root.state).toMatchObject({ settingsOpen: true, settingsSection: "usage" });
    t.root.onWindowEvent("dovrik:login");
    expect(t.root.state.auth?.pending).toBe(true);
    expect(t.api.startLogin).toHaveBeenCalled();
    t.stop();
  });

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

describe("streams and batched entries", () => {
  it("a burst of frames is one update, applied in order", () => {
    const later: (() => void)[] = [];
    const t = setup({}, (fn) => void later.push(fn));
    const seen = vi.fn();
    t.root.subscribe(seen);
    t.socket().onDelta({ task_id: "c", text: "버려질 " });
    t.socket().onEntry(entry("e1", "c", 0, "activity"));
    for (let i = 0; i < 50; i++) t.socket().onDelta({ task_id: "c", text: String(i % 10) });
    expect(later).toHaveLength(1);
    later[0]();
    expect(seen).toHaveBeenCalledTimes(1);
    expect(t.root.state.streams.chat.get("c")).toBe("0123456789".repeat(5));
    t.stop();
  });

  it("a replayed marker does not cut the reply that streams now", () => {
    const t = setup();
    t.socket().onEntry({ ...entry("m1", "c", 0, "engine-marker"), payload: { kind: "chat-error" } });
    t.socket().onEntry(entry("u2", "c", 0));
    t.socket().onDelta({ task_id: "c", text: "지금 오는 답" });
    // The socket reconnected: every stored entry comes again.
    t.socket().onEntry({ ...entry("m1", "c", 0, "engine-marker"), payload: { kind: "chat-error" } });
    expect(t.root.state.streams.cut.size).toBe(0);
    t.socket().onDelta({ task_id: "c", text: "이 끊김" });
    t.socket().onEntry({ ...entry("m2", "c", 0, "engine-marker"), payload: { kind: "chat-error" } });
    expect(t.root.state.streams.cut.get("m2")).toBe("이 끊김");
    t.stop();
  });

  it("text streamed after an entry survives that entry's batch", () => {
    const later: (() => void)[] = [];
    const t = setup({}, (fn) => void later.push(fn));
    t.socket().onEntry({ ...entry("e1", "c", 0, "activity"), payload: { kind: "web-search" } });
    t.socket().onDelta({ task_id: "c", text: "새 답의 " });
    t.socket().onDelta({ task_id: "c", text: "시작" });
    for (const fn of later) fn();
    expect(t.root.state.log.tasks.get("c")?.turns[0].entries.map((e) => e.id)).toEqual(["e1"]);
    expect(t.root.state.streams.chat.get("c")).toBe("새 답의 시작");
    t.socket().onEntry(entry("e2", "c", 0, "assistant-message"));
    for (const fn of later) fn();
    expect(t.root.state.streams.chat.get("c")).toBeUndefined();
    t.stop();
  });
});
