import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../api/errors";
import { TEXTS } from "./tasks";
import { entry, setup } from "./testing";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("stop and interrupt", () => {
  it("after a stop the end is shown at the next 200 ms look, not at the next second's poll", async () => {
    const t = setup();
    t.setState({ tasks: [{ id: "a", kind: "chat" }], running_task: "a" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.root.state.state.running_task).toBe("a");
    const stopped = t.root.tasks.stopRunning();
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
    await t.root.tasks.stopRunning();
    expect(t.root.state.actionError).toBe("task a is not running");
    await vi.advanceTimersByTimeAsync(600);
    expect(t.api.fetchState.mock.calls.length).toBe(polls);
    t.stop();
  });

  it("interrupt waits for the stop, then resends; another run taking the slot fails", async () => {
    const t = setup();
    t.setState({ tasks: [{ id: "a", kind: "chat" }], running_task: "a" });
    await vi.advanceTimersByTimeAsync(1000);
    t.root.nav.selectTask("a");
    let polls = 0;
    t.api.fetchState.mockImplementation(async () =>
      ++polls < 3 ? { tasks: [{ id: "a", kind: "chat" }], running_task: "a" } : { tasks: [{ id: "a", kind: "chat" }] },
    );
    const ok = t.root.tasks.interruptAndResend("방향 바꿔");
    await vi.advanceTimersByTimeAsync(1000);
    expect(await ok).toBe(true);
    expect(t.api.stopTask).toHaveBeenCalledWith("a");
    expect(t.api.sendMessage).toHaveBeenCalledWith("a", expect.objectContaining({ text: "방향 바꿔" }));

    t.api.fetchState.mockImplementation(async () => ({ tasks: [{ id: "a", kind: "chat" }], running_task: "a" }));
    await vi.advanceTimersByTimeAsync(1000);
    t.api.fetchState.mockImplementation(async () => ({ tasks: [], running_task: "other" }));
    expect(await t.root.tasks.interruptAndResend("x")).toBe(false);
    expect(t.root.state.actionError).toBe(TEXTS.interruptWait);
    t.stop();
  });

  it("interrupt gives up after 15 s", async () => {
    const t = setup();
    t.setState({ tasks: [{ id: "a", kind: "code" }], running_task: "a" });
    await vi.advanceTimersByTimeAsync(1000);
    t.root.nav.selectTask("a");
    const p = t.root.tasks.interruptAndResend("x");
    await vi.advanceTimersByTimeAsync(16_000);
    expect(await p).toBe(false);
    expect(t.root.state.actionError).toBe(TEXTS.interruptWait);
    expect(t.api.sendMessage).not.toHaveBeenCalled();
    t.stop();
  });
});

describe("delete", () => {
  it("deleting the running conversation shows the running text and keeps it", async () => {
    const t = setup({
      deleteTask: vi.fn(async () => {
        throw new ApiError("task is running", 409);
      }),
    });
    t.socket().onEntry(entry("1", "a"));
    await t.root.tasks.deleteConversation("a");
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
    await t.root.tasks.deleteConversation("a");
    expect(t.root.state.actionError).toBe("대화를 지우지 못했어요: store failed");
    expect(t.report).toHaveBeenCalledWith("error", err, "deleteConversation");
    t.stop();
  });

  it("a successful delete drops the task and its sub-sessions", async () => {
    const t = setup();
    t.setState({ tasks: [{ id: "a" }, { id: "s", parent_id: "a" }, { id: "b" }] });
    await vi.advanceTimersByTimeAsync(1000);
    for (const [id, task] of [
      ["1", "a"],
      ["2", "s"],
      ["3", "b"],
    ])
      t.socket().onEntry(entry(id, task));
    await t.root.tasks.deleteConversation("a");
    expect(t.root.state.log.order).toEqual(["b"]);
    t.stop();
  });
});

describe("fork and rewind", () => {
  it("fork selects the new task once it appears and asks to re-attach files", async () => {
    const t = setup({
      forkTask: vi.fn(async () => ({
        task_id: "f",
        restore: { text: "다시", attachments: [{ name: "a.pdf" }, { name: "b.png" }] },
      })),
    });
    t.setState({ tasks: [{ id: "a", kind: "code" }] });
    await vi.advanceTimersByTimeAsync(1000);
    await t.root.tasks.fork("a", "e1", false);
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
    await t.root.tasks.fork("a", "e", true);
    expect(t.root.state.actionError).toBe("지금은 분기할 수 없어요: task is running");
    await t.root.tasks.rewind("a", "e");
    expect(t.root.state.actionError).toBe("지금은 되돌릴 수 없어요: task is running");
    t.stop();
  });

  it("rewind removes the entries at once; the later frame changes nothing", async () => {
    const t = setup({ rewindTask: vi.fn(async () => ({ removed: 2, restore: { text: "지시" } })) });
    for (const e of [entry("1", "a", 1), entry("2", "a", 2), entry("3", "a", 2, "assistant-message")]) t.socket().onEntry(e);
    await t.root.tasks.rewind("a", "2");
    const log = t.root.state.log;
    expect(log.tasks.get("a")?.turns.map((x) => x.entries.map((e) => e.id))).toEqual([["1"]]);
    expect(t.root.state.followPrefill).toMatchObject({ taskId: "a", text: "지시" });
    t.socket().onTruncated?.("a", "2");
    expect(t.root.state.log).toBe(log);
    t.stop();
  });

  it("a rewind with files says where the folder as it was went", async () => {
    const note = "되돌리기 전 작업 폴더는 refs/dovrik/rewind/1 에 저장해 두었어요.";
    const t = setup({
      rewindTask: vi.fn(async () => ({ removed: 1, files_rewound: true, files_saved: "refs/dovrik/rewind/1", files_saved_note: note })),
    });
    await t.root.tasks.rewind("a", "2", true);
    expect(t.root.state.actionError).toBe(note);
    t.stop();
  });
});

describe("create", () => {
  it("a create queued behind a switch selects its task unless the user moved on", async () => {
    const t = setup({ saveSettings: vi.fn(async () => ({ configured: true, repo_dir: "/w" })) });
    void t.root.settings.switchFolder("/w");
    expect(await t.root.tasks.createAfterSwitch("a", "auto")).toBe(true);
    expect(t.root.state.pendingSelection).toBe("new");
    void t.root.settings.switchFolder("/v");
    const p = t.root.tasks.createAfterSwitch("b", "auto");
    t.root.nav.newConversation();
    expect(await p).toBe(true);
    expect(t.root.state.pendingSelection).toBeNull();
    t.stop();
  });
});

describe("retry from an error card", () => {
  it("sends the conversation's last message again, never while a run holds the slot", async () => {
    const t = setup();
    t.setState({ tasks: [{ id: "a", kind: "chat" }], running_task: "a" });
    await vi.advanceTimersByTimeAsync(1000);
    t.root.nav.selectTask("a");
    const said = (id: string, turn: number, text: string) => ({ ...entry(id, "a", turn), payload: { text } });
    t.socket().onEntry(said("u1", 1, "첫 질문"));
    t.socket().onEntry(entry("r1", "a", 1, "assistant-message"));
    t.socket().onEntry(said("u2", 2, "둘째 질문"));
    t.socket().onEntry(entry("x2", "a", 2, "engine-marker"));
    await vi.advanceTimersByTimeAsync(0);
    expect(await t.root.tasks.retryLast()).toBe(false);
    expect(t.api.sendMessage).not.toHaveBeenCalled();
    t.setState({ tasks: [{ id: "a", kind: "chat" }] });
    await vi.advanceTimersByTimeAsync(1000);
    t.root.onWindowEvent("dovrik:error-retry");
    await vi.advanceTimersByTimeAsync(0);
    expect(t.api.sendMessage).toHaveBeenCalledTimes(1);
    expect(t.api.sendMessage).toHaveBeenCalledWith("a", expect.objectContaining({ text: "둘째 질문" }));
    t.stop();
  });
});
