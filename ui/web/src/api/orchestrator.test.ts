import { afterEach, describe, expect, it, vi } from "vitest";

// The page's side of an orchestrator restart, with a window that is only an event target.
type TestWindow = EventTarget & { __DOVRIK_TOKEN__?: unknown; __DOVRIK_BRIDGE__?: unknown };

async function load(first: string) {
  vi.resetModules();
  const win = new EventTarget() as TestWindow;
  win.__DOVRIK_TOKEN__ = first;
  vi.stubGlobal("window", win);
  const token = await import("./token");
  const orch = await import("./orchestrator");
  const tell = (state: string, fresh?: string) => {
    if (fresh !== undefined) win.__DOVRIK_TOKEN__ = fresh;
    win.dispatchEvent(new CustomEvent("dovrik:orchestrator", { detail: JSON.stringify({ state }) }));
  };
  return { win, token, orch, tell };
}

afterEach(() => vi.unstubAllGlobals());

describe("orchestrator restarts", () => {
  it("a new token is taken from the shell's global before any later listener sees it", async () => {
    const { win, token, tell } = await load("a".repeat(64));
    expect(token.launchToken()).toBe("a".repeat(64));
    expect(win.__DOVRIK_TOKEN__).toBeUndefined();
    const seenByOthers: unknown[] = [];
    win.addEventListener("dovrik:orchestrator", () => seenByOthers.push(win.__DOVRIK_TOKEN__));
    tell("restarting");
    expect(token.launchToken()).toBe("a".repeat(64));
    tell("running", "b".repeat(64));
    expect(token.launchToken()).toBe("b".repeat(64));
    expect(seenByOthers).toEqual([undefined, undefined]);
    expect(win.__DOVRIK_TOKEN__).toBeUndefined();
  });

  it("the page shows the restart until it reaches the new orchestrator, and offers a retry once the shell gave up", async () => {
    const { win, orch, tell } = await load("t");
    const seen: string[] = [];
    const show = () => {
      const v = orch.orchestratorView();
      seen.push(v.state + (v.reconnecting ? "+" : ""));
    };
    orch.subscribeOrchestrator(show);
    orch.orchestratorReached();
    tell("restarting");
    tell("running", "n1");
    // A poll that still failed changes nothing; the first one that answers ends the notice.
    orch.orchestratorReached();
    tell("restarting");
    tell("failed");
    const invoked: string[] = [];
    win.__DOVRIK_BRIDGE__ = {
      invoke: async (cmd: string) => {
        invoked.push(cmd);
        return null;
      },
    };
    orch.retryOrchestrator();
    tell("running", "n2");
    orch.orchestratorReached();
    expect(seen).toEqual(["restarting+", "running+", "running", "restarting+", "failed+", "restarting+", "running+", "running"]);
    expect(invoked).toEqual(["orchestrator_restart"]);
    // Text that is not the shell's is ignored.
    win.dispatchEvent(new CustomEvent("dovrik:orchestrator", { detail: "{not json" }));
    win.dispatchEvent(new CustomEvent("dovrik:orchestrator", { detail: JSON.stringify({ state: "exploded" }) }));
    expect(orch.orchestratorView()).toEqual({ state: "running", reconnecting: false, cause: "" });
  });

  it.each([
    ["the shell's address", { cause: "address-in-use", addr: "127.0.0.1:43117" }, "127.0.0.1:43117"],
    ["an address with markup in it falls back to the default", { cause: "address-in-use", addr: "<b>x</b>:1" }, "127.0.0.1:43117"],
    ["no cause", { cause: "something-else", addr: "127.0.0.1:1" }, ""],
  ])("a taken address is told with its cure until the orchestrator is reached: %s", async (_, extra, addr) => {
    const { win, orch } = await load("t");
    win.dispatchEvent(new CustomEvent("dovrik:orchestrator", { detail: JSON.stringify({ state: "restarting", ...extra }) }));
    const cause = orch.orchestratorView().cause;
    if (!addr) {
      expect(cause).toBe("");
      return;
    }
    expect(cause).toBe(orch.addressTakenText(addr));
    expect(cause).toContain("DOVRIK_ADDR");
    // Restarts do not lift it; the first answer does.
    win.dispatchEvent(new CustomEvent("dovrik:orchestrator", { detail: JSON.stringify({ state: "running" }) }));
    expect(orch.orchestratorView().cause).toBe(cause);
    orch.orchestratorReached();
    expect(orch.orchestratorView()).toEqual({ state: "running", reconnecting: false, cause: "" });
  });

  it.each([
    ["given up on", "failed"],
    ["running, never reached", "running"],
    ["between two tries", "restarting"],
  ])("a retry asks the shell for a new start and drops the last start's cause: %s", async (_, state) => {
    const { win, orch } = await load("t");
    win.dispatchEvent(
      new CustomEvent("dovrik:orchestrator", { detail: JSON.stringify({ state, cause: "address-in-use", addr: "127.0.0.1:43117" }) }),
    );
    expect(orch.knockingHeld()).toBe(true);
    const invoked: string[] = [];
    win.__DOVRIK_BRIDGE__ = { invoke: async (cmd: string) => void invoked.push(cmd) };
    orch.retryOrchestrator();
    expect(invoked).toEqual(["orchestrator_restart"]);
    expect(orch.orchestratorView()).toEqual({ state: "restarting", reconnecting: true, cause: "" });
    expect(orch.knockingHeld()).toBe(false);
    // The new start meets the same program: the page hears it anew.
    win.dispatchEvent(
      new CustomEvent("dovrik:orchestrator", {
        detail: JSON.stringify({ state: "running", cause: "address-in-use", addr: "127.0.0.1:43117" }),
      }),
    );
    expect(orch.orchestratorView().cause).toBe(orch.addressTakenText("127.0.0.1:43117"));
    expect(orch.knockingHeld()).toBe(true);
  });

  it("a retry in a plain browser asks nothing of a shell and shows no given-up state", async () => {
    const { orch } = await load("t");
    orch.retryOrchestrator();
    await new Promise((r) => setTimeout(r, 0));
    expect(orch.orchestratorView()).toEqual({ state: "running", reconnecting: false, cause: "" });
  });

  // Every other cause the orchestrator ended with is shown in its own words: a data folder it could
  // not lock, a data folder another server holds.
  it.each([
    [
      "a lock file it cannot use",
      "데이터 폴더의 잠금 파일(/home/u/.config/dovrik/orchestrator.lock)을 쓸 수 없어 대화 기록을 열지 않았어요(접근 권한이 없음; 시스템: Permission denied).",
    ],
    ["another server", "다른 도브릭 서버가 이미 이 데이터 폴더(/home/u/.config/dovrik)를 쓰고 있어 시작하지 않아요."],
    ["an empty text says nothing", "  "],
  ])("the orchestrator's cause of its end is told until it is reached: %s", async (_, text) => {
    const { win, orch } = await load("t");
    win.dispatchEvent(new CustomEvent("dovrik:orchestrator", { detail: JSON.stringify({ state: "failed", cause: "start-failed", text }) }));
    expect(orch.orchestratorView().cause).toBe(text.trim());
    if (!text.trim()) return;
    win.dispatchEvent(new CustomEvent("dovrik:orchestrator", { detail: JSON.stringify({ state: "restarting" }) }));
    expect(orch.orchestratorView().cause).toBe(text);
    orch.orchestratorReached();
    expect(orch.orchestratorView().cause).toBe("");
  });

  it("a refused retry goes back to the given-up state", async () => {
    const { win, orch, tell } = await load("t");
    tell("failed");
    win.__DOVRIK_BRIDGE__ = { invoke: async () => Promise.reject(new Error("bridge: command not allowed")) };
    orch.retryOrchestrator();
    expect(orch.orchestratorView().state).toBe("restarting");
    await new Promise((r) => setTimeout(r, 0));
    expect(orch.orchestratorView().state).toBe("failed");
  });
});
