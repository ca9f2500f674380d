import { describe, expect, it } from "vitest";
import { ApiError, NoAnswerError, TIMED_OUT_TEXT } from "../api/errors";
import { addressTakenText, applyShellEvent, resetOrchestratorForTest } from "../api/orchestrator";
import type { EngineFacts } from "../api/types";
import { deferred } from "../state/testing";
import { CONNECT_RETRY_MS, HEALTH_WAIT_MS, initialSteps, runStartup, TEXT, type BootStep, type StartupApi } from "./startup";

// Virtual time: sleeping moves the clock, so 30 s of retries take no real time.
function clock() {
  let t = 0;
  return { now: () => t, sleep: async (ms: number) => void (t += ms), advance: (ms: number) => void (t += ms) };
}

function run(api: Partial<StartupApi>, c = clock()) {
  const steps: BootStep[] = initialSteps();
  const out = { steps, failed: false, done: false, engine: null as EngineFacts | null, healthCalls: 0, healthLimits: [] as number[] };
  const full: StartupApi = {
    getHealth: async () => ({ version: "0.4.11" }),
    getVersion: async () => ({ current: "0.4.11", status: "ok" }),
    getAuthStatus: async () => ({ configured: true, logged_in: false }),
    getSettings: async () => ({ configured: true, chat_models: [{ id: "a" }, { id: "b" }] }),
    ...api,
  };
  const counted: StartupApi = {
    ...full,
    getHealth: (ms) => {
      out.healthCalls++;
      out.healthLimits.push(ms);
      return full.getHealth(ms);
    },
  };
  const p = runStartup(
    counted,
    {
      step: (i, s) => void (steps[i] = s),
      failed: () => void (out.failed = true),
      done: () => void (out.done = true),
      version: () => undefined,
      auth: () => undefined,
      engine: (e) => void (out.engine = e),
    },
    () => true,
    c,
  );
  return p.then(() => ({ ...out, elapsed: c.now() }));
}

const lines = (steps: BootStep[]) => steps.map((s) => [s.state, s.detail ?? ""]);

describe("start-up sequence", () => {
  it("passes every step", async () => {
    const r = await run({});
    expect(r.done).toBe(true);
    expect(lines(r.steps)).toEqual([
      ["ok", ""],
      ["ok", "v0.4.11 · 지원됨"],
      ["ok", "미로그인 — 사이드바에서 로그인 가능"],
      ["ok", "모델 2개 · 생산자 대기"],
    ]);
  });

  it("401 and 403 fail at once with their own texts", async () => {
    for (const [status, text] of [
      [401, TEXT.otherInstance],
      [403, TEXT.refused],
    ] as const) {
      const r = await run({
        getHealth: async () => {
          throw new ApiError("unauthorized", status);
        },
      });
      expect(r.failed).toBe(true);
      expect(r.done).toBe(false);
      expect(r.healthCalls).toBe(1);
      expect(r.elapsed).toBe(0);
      expect(r.steps[0]).toEqual({ label: TEXT.connect, state: "fail", detail: text });
    }
  });

  it("a starting orchestrator is retried every 400 ms until it answers", async () => {
    let n = 0;
    const r = await run({
      getHealth: async () => {
        if (++n < 5) throw new TypeError("Failed to fetch");
        return { version: "1" };
      },
    });
    expect(r.done).toBe(true);
    expect(r.healthCalls).toBe(5);
    expect(r.elapsed).toBe(4 * 400);
  });

  it("a cause the shell heard ends the wait at the next try, with the cause and its cure", async () => {
    let n = 0;
    try {
      const r = await run({
        getHealth: async () => {
          // The shell reports the taken address while the page is still knocking.
          if (++n === 3) applyShellEvent(JSON.stringify({ state: "restarting", cause: "address-in-use", addr: "127.0.0.1:43117" }));
          throw new TypeError("Failed to fetch");
        },
      });
      expect(r.failed).toBe(true);
      expect(r.healthCalls).toBe(3);
      expect(r.steps[0]).toEqual({ label: TEXT.connect, state: "fail", detail: addressTakenText("127.0.0.1:43117") });
    } finally {
      resetOrchestratorForTest();
    }
  });

  it("any other cause the orchestrator ended with is shown in its own words", async () => {
    const text =
      "데이터 폴더의 잠금 파일(/home/u/.config/dovrik/orchestrator.lock)을 쓸 수 없어 대화 기록을 열지 않았어요(접근 권한이 없음; 시스템: Permission denied).";
    let n = 0;
    try {
      const r = await run({
        getHealth: async () => {
          if (++n === 2) applyShellEvent(JSON.stringify({ state: "failed", cause: "start-failed", text }));
          throw new TypeError("Failed to fetch");
        },
      });
      expect(r.failed).toBe(true);
      expect(r.healthCalls).toBe(2);
      expect(r.steps[0]).toEqual({ label: TEXT.connect, state: "fail", detail: text });
    } finally {
      resetOrchestratorForTest();
    }
  });

  it("no answer for 30 s fails with the no-answer text", async () => {
    const r = await run({
      getHealth: async () => {
        throw new ApiError("HTTP 502", 502);
      },
    });
    expect(r.failed).toBe(true);
    expect(r.steps[0].detail).toBe(TEXT.noAnswer);
    expect(r.elapsed).toBeGreaterThanOrEqual(30_000);
    expect(r.elapsed).toBeLessThan(30_400 + 400);
  });

  it("a program that takes the connection and never answers: each question is limited, and the start ends by the deadline", async () => {
    const c = clock();
    const r = await run(
      {
        // As the client's limit does: the question fails as unanswered once its time is up.
        getHealth: async (ms) => {
          c.advance(ms);
          throw new NoAnswerError(TIMED_OUT_TEXT);
        },
      },
      c,
    );
    expect(r.failed).toBe(true);
    expect(r.steps[0]).toEqual({ label: TEXT.connect, state: "fail", detail: TEXT.noAnswer });
    expect(Math.max(...r.healthLimits)).toBe(HEALTH_WAIT_MS);
    expect(r.elapsed).toBeLessThanOrEqual(30_000 + CONNECT_RETRY_MS);
  });

  it("later failures mark their step and the sequence goes on", async () => {
    const fail = async () => {
      throw new ApiError("HTTP 404", 404);
    };
    const r = await run({ getVersion: fail, getAuthStatus: fail, getSettings: fail });
    expect(r.done).toBe(true);
    expect(lines(r.steps)).toEqual([
      ["ok", ""],
      ["ok", "v0.4.11"],
      ["fail", "확인 실패"],
      ["fail", "설정 확인 실패"],
    ]);
    const noVersion = await run({ getVersion: fail, getHealth: async () => ({}) });
    expect(lines(noVersion.steps)[1]).toEqual(["fail", "버전 정보 없음"]);
  });

  it("version and account texts", async () => {
    const r = await run({
      getVersion: async () => ({ current: "0.4.0", status: "unsupported" }),
      getAuthStatus: async () => ({ configured: true, logged_in: true, email: "a@b.c" }),
      getSettings: async () => ({ configured: true, producer_live: true, chat_models: [] }),
    });
    expect(lines(r.steps).slice(1)).toEqual([
      ["ok", "v0.4.0 · 지원 종료 — 업데이트 필요"],
      ["ok", "[@] a@b.c"],
      ["ok", "모델 0개 · OpenCode 실행 중"],
    ]);
    const unknown = await run({ getVersion: async () => ({ status: "unknown" }), getSettings: async () => ({ configured: false }) });
    expect(lines(unknown.steps)[1]).toEqual(["ok", "버전 정보 없음"]);
    expect(lines(unknown.steps)[3]).toEqual(["ok", "모델 0개 · 연결 필요"]);
  });

  it("a 12 s migration shows its seconds, then ends", async () => {
    const c = clock();
    const seen: string[] = [];
    const steps: BootStep[] = initialSteps();
    await runStartup(
      {
        getHealth: async () => ({ version: "1" }),
        getVersion: async () => ({ current: "1", status: "ok" }),
        getAuthStatus: async () => ({ configured: true, logged_in: false }),
        getSettings: async () => ({ configured: true, producer_migrating: c.now() <= 12_000 ? true : undefined }),
      },
      {
        step: (i, s) => {
          steps[i] = s;
          if (i === 4) seen.push(s.state + " " + (s.detail ?? ""));
        },
        failed: () => undefined,
        done: () => undefined,
        version: () => undefined,
        auth: () => undefined,
        engine: () => undefined,
      },
      () => true,
      c,
    );
    expect(seen[0]).toBe("run " + TEXT.migrating);
    expect(seen.slice(-2)).toEqual(["run " + TEXT.migrating + " · 12초", "ok 끝"]);
  });

  it("five failed migration checks in a row give up", async () => {
    let calls = 0;
    const r = await run({
      getSettings: async () => {
        if (calls++ === 0) return { configured: true, producer_migrating: true };
        throw new TypeError("Failed to fetch");
      },
    });
    expect(r.done).toBe(true);
    expect(r.steps[4]).toMatchObject({ state: "fail", detail: "확인 실패 — 첫 대화가 늦게 시작할 수 있음" });
    expect(calls).toBe(6);
  });

  it("version, account and engine are asked at once; a version answer still on its way does not hold the start", async () => {
    const version = deferred<{ current: string; status: string }>();
    const account = deferred<{ configured: boolean; logged_in: boolean }>();
    const asked: string[] = [];
    const kept: unknown[] = [];
    const steps: BootStep[] = initialSteps();
    let done = false;
    const p = runStartup(
      {
        getHealth: async () => ({ version: "0.4.11" }),
        getVersion: () => (asked.push("version"), version.promise),
        getAuthStatus: () => (asked.push("account"), account.promise),
        getSettings: async () => (asked.push("engine"), { configured: true }),
      },
      {
        step: (i, st) => void (steps[i] = st),
        failed: () => undefined,
        done: () => void (done = true),
        version: (v) => void kept.push(v),
        auth: () => undefined,
        engine: () => undefined,
      },
      () => true,
      clock(),
    );
    await Promise.resolve();
    await Promise.resolve();
    expect(asked).toEqual(["version", "account", "engine"]);
    account.resolve({ configured: true, logged_in: false });
    await p;
    expect(done).toBe(true);
    expect(lines(steps)[1]).toEqual(["ok", "v0.4.11"]);
    version.resolve({ current: "0.4.11", status: "ok" });
    await version.promise;
    await Promise.resolve();
    expect(kept).toEqual([{ current: "0.4.11", status: "ok" }]);
  });

  it("stops silently once no longer alive", async () => {
    let alive = true;
    const out: string[] = [];
    await runStartup(
      {
        getHealth: async () => {
          alive = false;
          return { version: "1" };
        },
        getVersion: async () => ({}),
        getAuthStatus: async () => ({ configured: false, logged_in: false }),
        getSettings: async () => ({}),
      },
      {
        step: (i) => void out.push("step" + i),
        failed: () => void out.push("failed"),
        done: () => void out.push("done"),
        version: () => undefined,
        auth: () => undefined,
        engine: () => undefined,
      },
      () => alive,
      clock(),
    );
    expect(out).toEqual([]);
  });
});
