import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as api from "./client";
import { ABANDONED_TEXT, ApiError, NO_ANSWER_TEXT, NoAnswerError, TIMED_OUT_TEXT } from "./errors";
import { addressTakenText, applyShellEvent, orchestratorReached, resetOrchestratorForTest, retryOrchestrator } from "./orchestrator";
import { setTokenForTest } from "./token";

interface Call {
  url: string;
  method: string;
  headers: Record<string, string>;
  body?: unknown;
}

let calls: Call[] = [];
let reply: () => Response | Promise<Response>;

beforeEach(() => {
  calls = [];
  setTokenForTest("t0k");
  reply = () => new Response("{}", { status: 200 });
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    calls.push({
      url,
      method: String(init.method),
      headers: init.headers as Record<string, string>,
      body: init.body === undefined ? undefined : JSON.parse(String(init.body)),
    });
    return reply();
  });
});

afterEach(() => vi.unstubAllGlobals());

const json = (status: number, body: unknown) => () => new Response(JSON.stringify(body), { status });
const text = (status: number, body: string) => () => new Response(body, { status });

describe("error answers become ApiError", () => {
  const cases: { name: string; call: () => Promise<unknown>; reply: () => Response; message: string; status: number }[] = [
    {
      name: "json error text",
      call: () => api.createTask({ instruction: "x" }),
      reply: json(409, { error: "a task is already running" }),
      message: "a task is already running",
      status: 409,
    },
    { name: "html body", call: () => api.getHealth(), reply: text(502, "<html>bad gateway</html>"), message: "HTTP 502", status: 502 },
    { name: "json without error", call: () => api.getHealth(), reply: json(500, { detail: "x" }), message: "HTTP 500", status: 500 },
    {
      name: "payment code wins",
      call: () => api.checkout("pro"),
      reply: json(402, { error: "nope", detail: { code: "PAST_DUE" } }),
      message: "PAST_DUE",
      status: 402,
    },
    {
      name: "payment without detail",
      call: () => api.checkout("pro"),
      reply: json(409, { error: "already" }),
      message: "already",
      status: 409,
    },
    {
      name: "payment empty code",
      call: () => api.checkout("pro"),
      reply: json(409, { error: "set", detail: { code: "" } }),
      message: "HTTP 409",
      status: 409,
    },
    {
      name: "text flavour json error",
      call: () => api.fetchState(),
      reply: json(401, { error: "unauthorized" }),
      message: "unauthorized",
      status: 401,
    },
    { name: "text flavour plain", call: () => api.fetchState(), reply: text(404, "404 page not found"), message: "HTTP 404", status: 404 },
    {
      name: "bytes flavour",
      call: () => api.readWorkspaceBytes("a.pdf"),
      reply: json(404, { error: "missing" }),
      message: "파일을 읽지 못했어요 (404)",
      status: 404,
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      reply = c.reply;
      const err = await c.call().then(
        () => null,
        (e: unknown) => e,
      );
      expect(err).toBeInstanceOf(ApiError);
      expect((err as ApiError).message).toBe(c.message);
      expect((err as ApiError).status).toBe(c.status);
    });
  }

  it("a request without an answer says so in Korean and is not an ApiError", async () => {
    for (const engineText of ["Failed to fetch", "Load failed"]) {
      reply = () => Promise.reject(new TypeError(engineText));
      for (const call of [
        api.getHealth,
        api.fetchState,
        () => api.stopTask("a"),
        () => api.readWorkspaceBytes("f"),
        () => api.checkout("pro"),
      ]) {
        const err = await call().catch((e: unknown) => e);
        expect(err).toBeInstanceOf(NoAnswerError);
        expect(err).not.toBeInstanceOf(ApiError);
        expect((err as Error).message).toBe(NO_ANSWER_TEXT);
      }
    }
  });

  it("nothing open (204, or 404 from an older orchestrator) is null for the gate and kept output, other failures still throw", async () => {
    reply = () => new Response(null, { status: 204 });
    expect(await api.getGate("a")).toBeNull();
    reply = json(404, { error: "no pending decision for task a" });
    expect(await api.getGate("a")).toBeNull();
    expect(await api.getToolOutput("a", "c")).toBeNull();
    reply = json(403, { error: "ui token required" });
    await expect(api.getToolOutput("a", "c")).rejects.toMatchObject({ status: 403, message: "ui token required" });
  });

  it("a 2xx answer without JSON gives null", async () => {
    reply = text(200, "<html>");
    expect(await api.getSettings()).toBeNull();
  });
});

describe("requests", () => {
  it("every flavour carries the token; bytes sends no content type", async () => {
    await api.getHealth();
    await api.fetchState().catch(() => undefined);
    reply = () => new Response(new Uint8Array([1, 2]), { status: 200 });
    const bytes = await api.readWorkspaceBytes("d/a b.pdf", "/w");
    expect(new Uint8Array(bytes)).toEqual(new Uint8Array([1, 2]));
    for (const c of calls) expect(c.headers["X-Dovrik-Token"]).toBe("t0k");
    expect(calls[0].headers["Content-Type"]).toBe("application/json");
    expect(calls[2].headers["Content-Type"]).toBeUndefined();
    expect(calls[2].url).toBe("http://127.0.0.1:43117/api/workspace/file?path=d%2Fa%20b.pdf&raw=1&dir=%2Fw");
  });

  it("an empty token is still sent as an empty header", async () => {
    setTokenForTest("");
    await api.getHealth();
    expect(calls[0].headers["X-Dovrik-Token"]).toBe("");
  });

  it("members left out are not sent; the key member of a settings save is always there", async () => {
    await api.saveSettings({ repo_dir: "/w" });
    expect(calls[0].body).toEqual({ repo_dir: "/w", deepseek_api_key: "" });
    await api.createTask({ instruction: "hi" });
    expect(calls[1].body).toEqual({ kind: "code", instruction: "hi" });
    await api.sendMessage("t", { text: "x", start_plan: false });
    expect(calls[2].body).toEqual({ text: "x" });
    await api.createTask({ instruction: "hi", kind: "chat", start_plan: true });
    expect(calls[3].body).toEqual({ kind: "chat", instruction: "hi", start_plan: true });
  });

  it("routes, methods and encoded ids", async () => {
    const table: [() => Promise<unknown>, string, string][] = [
      [() => api.deleteTask("a/b"), "DELETE", "/api/tasks/a%2Fb"],
      [() => api.deleteAllTasks(), "DELETE", "/api/tasks"],
      [() => api.forkTask("t1", "e1", true), "POST", "/api/tasks/t1/fork"],
      [() => api.rewindTask("t1", "e1"), "POST", "/api/tasks/t1/rewind"],
      [() => api.stopTask("t1"), "POST", "/api/tasks/t1/stop"],
      [() => api.getToolOutput("t1", "call#1"), "GET", "/api/tasks/t1/toolout/call%231"],
      [() => api.getWorkplan(), "GET", "/api/workplan"],
      [() => api.getWorkplan("/w x"), "GET", "/api/workplan?dir=%2Fw%20x"],
      [() => api.probePreview("http://localhost:5173/?a=b"), "GET", "/api/preview/probe?url=http%3A%2F%2Flocalhost%3A5173%2F%3Fa%3Db"],
      [() => api.statWorkspaceFile("a.txt"), "GET", "/api/workspace/file?path=a.txt&stat=1"],
      [() => api.previewCheckout("pro"), "GET", "/api/plan/checkout/preview?plan=pro"],
      [() => api.openOrders(), "POST", "/api/plan/groble/open"],
      [() => api.removeDevice("d1"), "DELETE", "/api/device/d1"],
      [() => api.readSkillFile("/s", "a.md"), "GET", "/api/skills/file?dir=%2Fs&path=a.md"],
      [() => api.revealSkills(), "POST", "/api/skills/reveal"],
      [() => api.getMcpStatus(), "GET", "/api/mcp/status"],
    ];
    for (const [call, method, path] of table) {
      calls = [];
      await call();
      expect(calls[0].method, path).toBe(method);
      expect(calls[0].url).toBe("http://127.0.0.1:43117" + path);
    }
    calls = [];
    await api.rewindTask("t1", "e1");
    await api.revealSkills();
    await api.openOrders();
    expect(calls.map((c) => c.body)).toEqual([{ at: "e1", files: false }, { dir: "" }, { target: "orders" }]);
  });

  it("plan tiers default to an empty list", async () => {
    reply = json(200, {});
    expect(await api.getPlanTiers()).toEqual([]);
    reply = json(200, { tiers: [{ id: "pro" }] });
    expect(await api.getPlanTiers()).toEqual([{ id: "pro" }]);
  });

  it("client log posts never throw, whatever fetch does", () => {
    vi.stubGlobal("fetch", () => {
      throw new Error("sync failure");
    });
    expect(() => api.postClientLog({ kind: "error", message: "m" })).not.toThrow();
    vi.stubGlobal("fetch", () => Promise.reject(new Error("async failure")));
    expect(() => api.postClientLog({ kind: "error", message: "m" })).not.toThrow();
  });

  it("open-download errors are swallowed", async () => {
    reply = json(503, { error: "다운로드 주소를 확인할 수 없습니다" });
    await expect(api.openVersionDownload()).resolves.toBeUndefined();
  });
});

describe("requests that get no answer", () => {
  // A fetch that never answers, as a stopped orchestrator does, until its signal aborts it.
  function hang() {
    vi.stubGlobal(
      "fetch",
      (_url: string, init: RequestInit) =>
        new Promise((_resolve, reject) => init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")))),
    );
  }

  it("the state poll, its question and the idle ping give up after the time-out; a send waits on", async () => {
    vi.useFakeTimers();
    try {
      hang();
      const outcome = (p: Promise<unknown>) =>
        p.then(
          () => "answered",
          (e: unknown) => e,
        );
      const state = outcome(api.fetchState());
      const gate = outcome(api.getGate("t1"));
      const ping = outcome(api.pingOrchestrator());
      let sent: unknown = "waiting";
      void outcome(api.sendMessage("t1", { text: "hi" })).then((v) => (sent = v));
      await vi.advanceTimersByTimeAsync(api.POLL_TIMEOUT_MS - 1);
      expect(sent).toBe("waiting");
      await vi.advanceTimersByTimeAsync(1);
      for (const e of [await state, await gate, await ping]) {
        expect(e).toBeInstanceOf(NoAnswerError);
        expect((e as Error).message).toBe(TIMED_OUT_TEXT);
      }
      await vi.advanceTimersByTimeAsync(60_000);
      expect(sent).toBe("waiting");
      api.abandonSends();
      await vi.advanceTimersByTimeAsync(0);
      expect(sent).toBeInstanceOf(NoAnswerError);
      expect((sent as Error).message).toBe(ABANDONED_TEXT);
    } finally {
      vi.useRealTimers();
    }
  });

  it("the start's questions give up after their own limits", async () => {
    vi.useFakeTimers();
    try {
      hang();
      const settle = (p: Promise<unknown>) => {
        const out = { e: undefined as unknown };
        void p.catch((e: unknown) => (out.e = e));
        return out;
      };
      const health = settle(api.getHealth());
      const shortHealth = settle(api.getHealth(1000));
      const settings = settle(api.getSettings());
      const auth = settle(api.getAuthStatus());
      const version = settle(api.getVersion());
      await vi.advanceTimersByTimeAsync(1000);
      expect(shortHealth.e).toBeInstanceOf(NoAnswerError);
      expect(health.e).toBeUndefined();
      await vi.advanceTimersByTimeAsync(api.HEALTH_TIMEOUT_MS - 1000);
      expect(health.e).toBeInstanceOf(NoAnswerError);
      expect(settings.e).toBeUndefined();
      await vi.advanceTimersByTimeAsync(api.START_TIMEOUT_MS - api.HEALTH_TIMEOUT_MS);
      expect(settings.e).toBeInstanceOf(NoAnswerError);
      expect(auth.e).toBeInstanceOf(NoAnswerError);
      expect(version.e).toBeUndefined();
      await vi.advanceTimersByTimeAsync(api.VERSION_TIMEOUT_MS - api.START_TIMEOUT_MS);
      expect(version.e).toBeInstanceOf(NoAnswerError);
    } finally {
      vi.useRealTimers();
    }
  });

  it("abandoning touches only the sends still waiting, never the poll", async () => {
    vi.useFakeTimers();
    try {
      hang();
      const state = api.fetchState().catch((e: unknown) => e);
      const created = api.createTask({ instruction: "x" }).catch((e: unknown) => e);
      const decided = api.sendDecision("t1", "accept").catch((e: unknown) => e);
      api.abandonSends();
      for (const e of [await created, await decided]) expect((e as Error).message).toBe(ABANDONED_TEXT);
      await vi.advanceTimersByTimeAsync(api.POLL_TIMEOUT_MS);
      expect(((await state) as Error).message).toBe(TIMED_OUT_TEXT);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("an address known to be another program's", () => {
  afterEach(() => resetOrchestratorForTest());

  it("gets no request with the token until a retry is asked for; the refusal says the cause", async () => {
    applyShellEvent(JSON.stringify({ state: "restarting", cause: "address-in-use", addr: "127.0.0.1:43117" }));
    for (const call of [() => api.fetchState(), () => api.getSettings(), () => api.pingOrchestrator()]) {
      const e = await call().catch((e: unknown) => e);
      expect(e).toBeInstanceOf(NoAnswerError);
      expect((e as Error).message).toBe(addressTakenText("127.0.0.1:43117"));
    }
    api.postClientLog({ kind: "error", message: "x" });
    expect(calls).toEqual([]);
    retryOrchestrator();
    await api.getHealth();
    expect(calls.map((c) => c.url)).toEqual(["http://127.0.0.1:43117/api/health"]);
    // The new start meeting the same cause holds the address again.
    applyShellEvent(JSON.stringify({ state: "running", cause: "address-in-use", addr: "127.0.0.1:43117" }));
    await api.fetchState().catch(() => undefined);
    expect(calls).toHaveLength(1);
    // Reaching an orchestrator there lifts it for good.
    orchestratorReached();
    await api.getSettings();
    expect(calls).toHaveLength(2);
  });
});
