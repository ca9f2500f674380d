import { describe, expect, it } from "vitest";
import type { Entry } from "../api/types";
import {
  chatErrorOf,
  chatItems,
  itemText,
  streamBlocks,
  distinctRows,
  errorAdvice,
  formatBytes,
  markerView,
  reasonLine,
  sourceLine,
  userMessage,
} from "./format";

describe("markers", () => {
  const long = (n: number) => "가".repeat(n);
  it.each([
    { name: "a hidden kind", p: { kind: "checkpoint", detail: "abc" }, want: { kind: "hidden" } },
    {
      name: "a labelled kind",
      p: { kind: "baseline", detail: "abc123" },
      want: { kind: "row", label: "baseline 체크포인트", detail: "abc123" },
    },
    { name: "an unknown kind keeps its text", p: { kind: "chat-notice" }, want: { kind: "row", label: "chat-notice", detail: "" } },
    { name: "the assemble notice", p: { kind: "assemble-notice" }, want: { kind: "row", label: "어셈블", detail: "" } },
    { name: "120 characters stay whole", p: { kind: "x", detail: long(120) }, want: { kind: "row", label: "x", detail: long(120) } },
    { name: "121 characters are cut", p: { kind: "x", detail: long(121) }, want: { kind: "row", label: "x", detail: long(117) + "…" } },
    {
      name: "an unsaved attachment keeps its whole reason",
      p: { kind: "attachment-unsaved", detail: long(300) },
      want: { kind: "row", label: "첨부 저장 안 됨", detail: long(300) },
    },
    {
      name: "a login error on a producer error",
      p: { kind: "producer-error", error: { kind: "login_required", message: "세션 만료" } },
      want: { kind: "login", message: "세션 만료" },
    },
    {
      name: "an error marker without its error",
      p: { kind: "task-error", detail: "boom" },
      want: { kind: "error", error: { kind: "unknown", message: "boom", retryable: true } },
    },
    {
      name: "a stop in the code lane is a stop, not an error",
      p: { kind: "task-error", detail: "context canceled", error: { kind: "unknown", message: "context canceled", retryable: true } },
      want: { kind: "row", label: "중단됨", detail: "" },
    },
    {
      name: "a crash has its own cause",
      p: {
        kind: "task-error",
        detail: "도브릭이 실행 도중에 종료되어 작업이 중단됐어요",
        error: { kind: "unknown", message: "도브릭이 실행 도중에 종료되어 작업이 중단됐어요" },
      },
      want: { kind: "error", error: { kind: "cut_off", message: "도브릭이 실행 도중에 종료되어 작업이 중단됐어요" } },
    },
    {
      name: "a git lock held by a live git",
      p: {
        kind: "task-error",
        error: {
          kind: "unknown",
          message:
            "continue: baseline: checkpoint: 작업 폴더의 git 잠금 파일 /w/.git/index.lock 을 지금 실행 중인 git (pid 42) 이 쓰고 있어서 그대로 두었어요",
        },
      },
      want: {
        kind: "error",
        error: {
          kind: "git_lock",
          message:
            "continue: baseline: checkpoint: 작업 폴더의 git 잠금 파일 /w/.git/index.lock 을 지금 실행 중인 git (pid 42) 이 쓰고 있어서 그대로 두었어요",
        },
      },
    },
    {
      name: "an agent that did not start",
      p: {
        kind: "task-error",
        detail: "코딩 에이전트(OpenCode)를 시작하지 못했어요 — 설정을 한 번 저장하거나 앱을 다시 시작하면 다시 시도해요",
      },
      want: {
        kind: "error",
        error: {
          kind: "agent_start",
          message: "코딩 에이전트(OpenCode)를 시작하지 못했어요 — 설정을 한 번 저장하거나 앱을 다시 시작하면 다시 시도해요",
          retryable: true,
        },
      },
    },
    {
      name: "an agent that did not answer in time",
      p: { kind: "task-error", detail: "코딩 에이전트(OpenCode)를 시작하지 못했어요 — 120초 안에 응답하지 않았어요" },
      want: {
        kind: "error",
        error: {
          kind: "agent_start",
          message: "코딩 에이전트(OpenCode)를 시작하지 못했어요 — 120초 안에 응답하지 않았어요",
          retryable: true,
        },
      },
    },
    {
      name: "a classified error keeps its kind",
      p: { kind: "producer-error", error: { kind: "server", message: "unexpected EOF" } },
      want: { kind: "error", error: { kind: "server", message: "unexpected EOF" } },
    },
    {
      name: "an error marker without anything",
      p: { kind: "producer-error" },
      want: { kind: "error", error: { kind: "unknown", message: "오류의 상세 정보를 받지 못했습니다.", retryable: true } },
    },
  ])("$name", ({ p, want }) => expect(markerView(p)).toEqual(want));
});

describe("failed chat replies", () => {
  const url = 'Post "http://127.0.0.1:56747/v1/chat/completions"';
  it.each([
    { detail: `deepseek chat stream recv: ${url}: context canceled`, kind: "stopped" },
    { detail: `deepseek chat: ${url}: context deadline exceeded`, kind: "timeout" },
    { detail: "status 401: Authentication Fails", kind: "api_auth", status: 401 },
    { detail: "인증이 거절됐어요(401): invalid key — 미렐 로그인 상태나 API 키를 확인해 주세요", kind: "api_auth", status: 401 },
    { detail: "HTTP 402: Insufficient Balance", kind: "credits_exhausted", status: 402 },
    { detail: "HTTP 429: slow down", kind: "rate_limit", status: 429 },
    { detail: "HTTP 503: upstream busy", kind: "server", status: 503 },
    { detail: "HTTP 400: This model's maximum context length is 65536 tokens", kind: "context_limit", status: 400 },
    { detail: `deepseek chat: ${url}: dial tcp 127.0.0.1:1: connect: connection refused`, kind: "network" },
    { detail: "chat client not configured", kind: "model_unavailable" },
    { detail: "deepseek chat stream recv: stream ended before [DONE]", kind: "stream_cut" },
    { detail: `deepseek chat stream recv: ${url}: unexpected EOF`, kind: "stream_cut" },
    { detail: "도브릭이 실행 도중에 종료되어 작업이 중단됐어요", kind: "cut_off" },
    { detail: "something odd", kind: "unknown" },
  ])("$kind from $detail", ({ detail, kind, status }) => {
    const got = chatErrorOf(detail);
    if (kind === "stopped") return expect(got).toBe("stopped");
    expect(got).toMatchObject({ kind, status });
    expect(errorAdvice(got as Exclude<typeof got, "stopped">).title).not.toBe("");
  });

  it("a stopped reply is a plain row, a failed one goes through the advice table", () => {
    expect(markerView({ kind: "chat-error", detail: "x: context canceled" })).toEqual({ kind: "row", label: "중단됨", detail: "" });
    const v = markerView({ kind: "chat-error", detail: "status 401: Authentication Fails" });
    expect(v).toMatchObject({ kind: "error", error: { kind: "api_auth" } });
    // A classified error the orchestrator sends is used as it is.
    expect(markerView({ kind: "chat-error", error: { kind: "rate_limit", message: "m" } })).toEqual({
      kind: "error",
      error: { kind: "rate_limit", message: "m" },
      chat: true,
    });
  });

  it.each([
    { text: `요청 실패: ${url} 다시 시도`, want: "요청 실패: 다시 시도" },
    {
      text: "인증이 거절됐어요(401): see https://platform.example.com/keys?a=1 — 키를 확인해 주세요",
      want: "인증이 거절됐어요(401): see — 키를 확인해 주세요",
    },
    { text: `deepseek chat stream recv: ${url}: EOF`, want: "" },
    { text: "Insufficient Balance", want: "" },
    { text: undefined, want: "" },
  ])("shows $want of $text", ({ text, want }) => expect(userMessage(text)).toBe(want));
});

describe("error advice", () => {
  it.each([
    { e: { kind: "credits_exhausted", source: "plan" }, title: "도브릭 요금제 한도 도달", section: "usage" },
    { e: { kind: "credits_exhausted", source: "byok" }, title: "개인 API 계정 잔액 부족", section: "models" },
    { e: { kind: "credits_exhausted" }, title: "한도 또는 잔액 부족", section: undefined },
    { e: { kind: "limit_week", source: "plan" }, title: "주간 사용 한도 초과", section: "usage" },
    { e: { kind: "usage_limit", code: "flash_lane_exhausted" }, title: "무료 Flash 한도 도달", section: undefined },
    { e: { kind: "permission", source: "plan" }, title: "모델 사용 권한 없음", section: "subscription" },
    { e: { kind: "rate_limit", source: "plan" }, title: "요청 제한", section: undefined },
    { e: { kind: "strange" }, title: "작업 오류 · 원인 확인 필요", section: undefined },
  ])("$e.kind from $e.source", ({ e, title, section }) => {
    const a = errorAdvice(e);
    expect(a.title).toBe(title);
    expect(a.section).toBe(section);
  });

  it("says where the failed call went and whether the run stopped, only where a model request is the question", () => {
    expect(sourceLine({ source: "plan", retryable: false })).toBe("도브릭 요금제 · 자동 진행 중단");
    expect(sourceLine({ source: "byok", retryable: true })).toBe("개인 API 키 (BYOK)");
    expect(sourceLine({ kind: "server" })).toBe("요청 경로 미확인");
    for (const kind of ["cut_off", "agent_start", "git_lock", "unknown"]) expect(sourceLine({ kind }), kind).toBe("");
    expect(sourceLine({})).toBe("");
  });

  it("each known cause has its own title and advice, and only 429, 500 and an agent that did not start offer a retry", () => {
    const titles = new Set<string>();
    for (const kind of ["cut_off", "agent_start", "git_lock", "stream_cut", "network", "unknown"]) {
      const a = errorAdvice({ kind });
      expect(titles.has(a.title), kind).toBe(false);
      titles.add(a.title);
      // Only a cause nobody knows keeps the unknown row's words.
      if (kind === "unknown") expect(a.title).toBe("작업 오류 · 원인 확인 필요");
      else expect(a.next).not.toContain("원인을 특정하지 못했습니다");
    }
    const retry = ["rate_limit", "server", "api_auth", "request", "cut_off", "agent_start", "unknown"].filter(
      (kind) => errorAdvice({ kind }).retry,
    );
    expect(retry).toEqual(["rate_limit", "server", "agent_start"]);
  });

  it.each([
    {
      name: "a 401 names its provider, not our call path",
      text: "deepseek chat stream: 인증이 거절됐어요(401): invalid key — 미렐 로그인 상태나 API 키를 확인해 주세요",
      want: "DeepSeek: 인증이 거절됐어요(401): invalid key — 미렐 로그인 상태나 API 키를 확인해 주세요",
    },
    {
      name: "a provider's English reason is kept",
      text: "deepseek chat stream: HTTP 400: Model 'deepseek-flash' does not support parameter 'reasoning_effort'",
      want: "DeepSeek: HTTP 400: Model 'deepseek-flash' does not support parameter 'reasoning_effort'",
    },
    {
      name: "internal prefixes and addresses go",
      text: 'continue: baseline: checkpoint: 잠금 파일을 쓰는 중 Post "http://127.0.0.1:9/v1/x"',
      want: "잠금 파일을 쓰는 중",
    },
    { name: "a key is masked", text: "Incorrect API key provided: sk-abcdef1234567890", want: "Incorrect API key provided: ••••" },
    { name: "a long reason is cut to about two lines", text: "x".repeat(400), want: "x".repeat(159) + "…" },
    { name: "nothing", text: undefined, want: "" },
  ])("the reason line: $name", ({ text, want }) => expect(reasonLine(text)).toBe(want));
});

describe("sizes and rows", () => {
  it.each([
    { n: 1023, want: "1023 B" },
    { n: 1536, want: "1.5 KB" },
    { n: 1048576, want: "1.0 MB" },
  ])("$n bytes read $want", ({ n, want }) => expect(formatBytes(n)).toBe(want));

  it("keeps one row per path at the first place with the last data", () => {
    const rows = distinctRows([
      { path: "a", binary: false },
      { path: "b", binary: false },
      { path: "a", binary: true },
    ]);
    expect(rows).toEqual([
      { path: "a", binary: true },
      { path: "b", binary: false },
    ]);
  });
});

describe("a reply or a task cut off by a crash", () => {
  it.each([
    [false, "바뀐 파일을 확인하고"],
    [true, "받은 데까지는 남아 있고"],
  ])("chat %s: the advice fits the lane", (chat, says) => {
    const v = markerView({ kind: chat ? "chat-error" : "task-error", error: { kind: "cut_off", message: "x" } });
    expect(v.kind).toBe("error");
    if (v.kind !== "error") return;
    expect(errorAdvice(v.error, v.chat).next).toContain(says);
    expect(errorAdvice(v.error, v.chat).next.includes("파일")).toBe(!chat);
  });
});

describe("chat transcript items", () => {
  let n = 0;
  const e = (type: string, payload: Record<string, unknown> = {}): Entry => ({
    id: "e" + ++n,
    task_id: "t",
    turn: 0,
    lane: "assistant",
    type,
    at: "",
    payload,
  });
  it("keeps the chat's own kinds, a row for each tool call, and only the newest proposal live", () => {
    const list = [
      e("user-instruction", { text: "hi" }),
      e("implement-proposal", { brief: "one" }),
      e("activity", { kind: "implement-proposal", detail: "brief" }),
      e("activity", { kind: "web-search", detail: "q" }),
      e("assistant-message", { text: "먼저 폴더를 볼게요." }),
      e("activity", { kind: "file-read", detail: "list_files .", status: "done" }),
      e("activity", { kind: "message", detail: "from the code lane" }),
      e("producer-reasoning", { text: "r" }),
      e("assistant-message", { text: "ok" }),
      e("implement-proposal", { brief: "two" }),
      e("engine-marker", { kind: "chat-notice" }),
    ];
    const items = chatItems(list);
    expect(items.map((i) => (i.type === "assemble" ? "group" : i.entry.type))).toEqual([
      "user-instruction",
      "implement-proposal",
      "activity",
      "assistant-message",
      "activity",
      "assistant-message",
      "implement-proposal",
      "engine-marker",
    ]);
    expect(items.filter((i) => i.type === "proposal").map((i) => (i as { superseded: boolean }).superseded)).toEqual([true, false]);
    expect(items.map(itemText).slice(2, 5)).toEqual(["웹 검색: q", "먼저 폴더를 볼게요.", "[#] file-read list_files ."]);
  });

  it("marks a message that a stop or a failure ended as what was received before the cut", () => {
    const list = [
      e("assistant-message", { text: "a whole answer" }),
      e("engine-marker", { kind: "chat-notice" }),
      e("assistant-message", { text: "half of" }),
      e("engine-marker", { kind: "chat-stopped" }),
      e("activity", { kind: "file-read" }),
      e("assistant-message", { text: "another half" }),
      e("engine-marker", { kind: "chat-error" }),
    ];
    expect(chatItems(list).map((i) => i.type)).toEqual(["entry", "entry", "cut", "entry", "entry", "cut", "entry"]);
    expect(markerView({ kind: "chat-stopped" })).toEqual({ kind: "row", label: "중단됨", detail: "" });
  });

  it("says a demotion once: its own line, without the label before it", () => {
    const line = "자동 진행이 한도(30회)에 이르러 auto 모드를 accept 모드로 바꿨어요 — 이 작업에서 auto 모드는 다시 이어지지 않아요";
    expect(markerView({ kind: "demoted", detail: line })).toEqual({ kind: "row", label: line, detail: "" });
    expect(markerView({ kind: "demoted" })).toEqual({ kind: "row", label: "자동→수락 강등 (auto 재개 없음)", detail: "" });
  });
});

describe("streaming blocks", () => {
  it.each([
    { text: "", want: [] },
    { text: "one", want: ["one"] },
    { text: "one\n\ntwo", want: ["one\n", "two"] },
    { text: "one\n\n\n\ntwo\n", want: ["one\n", "two\n"] },
    { text: "a\n\n```\ncode\n\nmore\n```\n\nb", want: ["a\n", "```\ncode\n\nmore\n```\n", "b"] },
    { text: "a\n\n```py\nstill open\n\n", want: ["a\n", "```py\nstill open\n\n"] },
  ])("$text", ({ text, want }) => expect(streamBlocks(text)).toEqual(want));
});
