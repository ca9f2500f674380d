import { describe, expect, it } from "vitest";
import { UpdateFlow, amountText, progressPercent, type DownloadEvent, type UpdateState, type UpdaterPort } from "./updateFlow";

// A shell that records what the flow asked of it; the download's events are driven by the test.
function fakeShell(over: Partial<UpdaterPort> = {}) {
  const calls: string[] = [];
  const reports: string[] = [];
  let emit: (e: DownloadEvent) => void = () => undefined;
  let finish: (err?: unknown) => void = () => undefined;
  const port: UpdaterPort = {
    inShell: () => true,
    check: async () => ({ version: "1.2.4" }),
    download: (onEvent) => {
      calls.push("download");
      emit = onEvent;
      return new Promise((resolve, reject) => {
        finish = (err) => (err ? reject(err) : resolve());
      });
    },
    abandon: async () => calls.push("abandon"),
    stopSidecar: async () => calls.push("stop"),
    startSidecar: async () => calls.push("start"),
    install: async () => {
      calls.push("install");
    },
    restart: async () => calls.push("restart"),
    report: (_e, where) => reports.push(where),
    ...over,
  };
  const flow = new UpdateFlow(port);
  const seen: UpdateState[] = [];
  flow.subscribe(() => seen.push(flow.getSnapshot()));
  return { flow, calls, reports, seen, emit: (e: DownloadEvent) => emit(e), finish: (err?: unknown) => finish(err) };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("UpdateFlow", () => {
  it("checks once per page and offers what the feed names", async () => {
    let checks = 0;
    const t = fakeShell({ check: async () => (checks++, { version: "1.2.4" }) });
    const unmount = t.flow.mount();
    unmount();
    t.flow.mount();
    await tick();
    expect(checks).toBe(1);
    expect(t.flow.getSnapshot()).toEqual({ kind: "available", version: "1.2.4" });
    const none = fakeShell({ check: async () => null });
    none.flow.mount();
    await tick();
    expect(none.flow.getSnapshot()).toEqual({ kind: "none" });
  });

  it("a failed check stays silent and is reported only inside the shell", async () => {
    for (const inShell of [true, false]) {
      const t = fakeShell({ inShell: () => inShell, check: async () => Promise.reject(new Error("offline")) });
      t.flow.mount();
      await tick();
      expect(t.flow.getSnapshot()).toEqual({ kind: "none" });
      expect(t.reports).toEqual(inShell ? ["updater.check"] : []);
    }
  });

  it("downloads with progress, stops the orchestrator, then installs, and restarts on request", async () => {
    const t = fakeShell();
    t.flow.mount();
    await tick();
    const run = t.flow.start();
    expect(t.flow.getSnapshot()).toEqual({ kind: "downloading", version: "1.2.4", received: 0, total: null });
    t.emit({ event: "started", total: 3000 });
    t.emit({ event: "progress", chunk: 1000 });
    t.emit({ event: "progress", chunk: 1500 });
    expect(t.flow.getSnapshot()).toEqual({ kind: "downloading", version: "1.2.4", received: 2500, total: 3000 });
    t.finish();
    await run;
    expect(t.calls).toEqual(["download", "stop", "install"]);
    expect(t.seen.map((s) => s.kind)).toEqual([
      "available",
      "downloading",
      "downloading",
      "downloading",
      "downloading",
      "installing",
      "ready",
    ]);
    t.flow.restart();
    expect(t.calls.at(-1)).toBe("restart");
  });

  it("a refused stop is reported and the install goes on", async () => {
    const t = fakeShell({ stopSidecar: async () => Promise.reject(new Error("no")) });
    t.flow.mount();
    await tick();
    const run = t.flow.start();
    t.finish();
    await run;
    expect(t.reports).toEqual(["updater.stopSidecar"]);
    expect(t.flow.getSnapshot()).toEqual({ kind: "ready", version: "1.2.4" });
  });

  it("failures of download or install show the failed row, and a retry starts from zero", async () => {
    const t = fakeShell();
    t.flow.mount();
    await tick();
    let run = t.flow.start();
    t.emit({ event: "started", total: 10 });
    t.emit({ event: "progress", chunk: 7 });
    t.finish(new Error("서명 확인 실패"));
    await run;
    expect(t.flow.getSnapshot()).toEqual({ kind: "failed", version: "1.2.4" });
    run = t.flow.start();
    expect(t.flow.getSnapshot()).toEqual({ kind: "downloading", version: "1.2.4", received: 0, total: null });
    t.finish();
    await run;
  });

  it("an install that fails after the stop starts the orchestrator again at once and is told apart from a failed download", async () => {
    for (const startFails of [false, true]) {
      const bad = fakeShell({
        install: async () => Promise.reject(new Error("서명 키가 다름")),
        ...(startFails ? { startSidecar: async () => Promise.reject(new Error("no")) } : {}),
      });
      bad.flow.mount();
      await tick();
      const run = bad.flow.start();
      bad.finish();
      await run;
      expect(bad.calls.slice(0, 2)).toEqual(["download", "stop"]);
      if (!startFails) expect(bad.calls).toEqual(["download", "stop", "start"]);
      expect(bad.reports).toEqual(startFails ? ["updater.install", "updater.startSidecar"] : ["updater.install"]);
      expect(bad.flow.getSnapshot()).toEqual({ kind: "notInstalled", version: "1.2.4" });
    }
  });

  it("while a task runs the install waits for its end and the orchestrator is not stopped; a cancel meanwhile installs nothing", async () => {
    for (const ending of ["run ends", "cancelled"] as const) {
      const t = fakeShell();
      t.flow.mount();
      await tick();
      t.flow.setRunning(true);
      const run = t.flow.start();
      t.finish();
      await tick();
      expect(t.flow.getSnapshot()).toEqual({ kind: "held", version: "1.2.4" });
      t.flow.setRunning(true);
      await tick();
      expect(t.calls).toEqual(["download"]);
      if (ending === "run ends") t.flow.setRunning(false);
      else t.flow.cancel();
      await run;
      expect(t.calls).toEqual(ending === "run ends" ? ["download", "stop", "install"] : ["download", "abandon"]);
      expect(t.flow.getSnapshot().kind).toBe(ending === "run ends" ? "ready" : "none");
    }
  });

  it("one download at a time: a second start while one runs, is held or winds down after a cancel does nothing", async () => {
    const t = fakeShell();
    t.flow.mount();
    await tick();
    t.flow.setRunning(true);
    const run = t.flow.start();
    await t.flow.start();
    expect(t.calls).toEqual(["download"]);
    t.finish();
    await tick();
    await t.flow.start();
    expect(t.calls).toEqual(["download"]);
    t.flow.cancel();
    await run;
    // The earlier download has ended: a new start downloads again.
    const again = t.flow.start();
    expect(t.calls).toEqual(["download", "abandon", "download"]);
    t.flow.setRunning(false);
    t.finish();
    await again;
    expect(t.flow.getSnapshot()).toEqual({ kind: "ready", version: "1.2.4" });
  });

  it("cancel drops the download at once and nothing is installed, however it ends", async () => {
    for (const ending of ["next piece", "completes", "fails"] as const) {
      const t = fakeShell();
      t.flow.mount();
      await tick();
      const run = t.flow.start();
      t.emit({ event: "started", total: 10 });
      t.flow.cancel();
      expect(t.flow.getSnapshot()).toEqual({ kind: "none" });
      if (ending === "next piece") expect(() => t.emit({ event: "progress", chunk: 1 })).toThrow("canceled");
      t.finish(ending === "fails" ? new Error("canceled") : undefined);
      await run;
      expect(t.flow.getSnapshot()).toEqual({ kind: "none" });
      expect(t.calls).toEqual(["download", "abandon"]);
    }
  });

  it("start without an offer does nothing", async () => {
    const t = fakeShell({ check: async () => null });
    t.flow.mount();
    await tick();
    await t.flow.start();
    expect(t.calls).toEqual([]);
  });
});

describe("amounts", () => {
  it("megabytes with one decimal and the bar only with a known total", () => {
    const MB = 1048576;
    const cases: [number, number | null, string, number | null][] = [
      [0, null, "0.0 MB", null],
      [1.5 * MB, null, "1.5 MB", null],
      [MB, 4 * MB, "1.0 / 4.0 MB", 25],
      [5 * MB, 4 * MB, "5.0 / 4.0 MB", 100],
      [10, 0, "0.0 / 0.0 MB", null],
      [1, 3, "0.0 / 0.0 MB", 33],
    ];
    for (const [received, total, text, pct] of cases) {
      expect(amountText(received, total)).toBe(text);
      expect(progressPercent(received, total)).toBe(pct);
    }
  });
});
