// A failed HTTP answer of the local API: the text shown to the user and the status.
export class ApiError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

export function isApiError(e: unknown): e is ApiError {
  return e instanceof ApiError;
}

// A request that got no answer at all: the orchestrator is gone or not listening yet. The
// engine's own network text ("Load failed", "Failed to fetch") means nothing to the user.
export const NO_ANSWER_TEXT = "연결이 끊겼습니다";
export class NoAnswerError extends Error {
  constructor(message: string = NO_ANSWER_TEXT) {
    super(message);
    this.name = "NoAnswerError";
  }
}

// A request that the orchestrator took but did not answer in time: a stopped or hung process keeps
// its socket open, so only a time-out tells it from a slow answer.
export const TIMED_OUT_TEXT = "몇 초째 답이 없습니다";
// A send the user stopped waiting for; its text stays in the composer.
export const ABANDONED_TEXT = "보내기를 멈췄어요 — 글은 입력창에 그대로 있어요";

// The failures that mean the orchestrator was out of reach rather than that it refused.
export function isUnreachableText(text: string): boolean {
  return text === NO_ANSWER_TEXT || text === TIMED_OUT_TEXT || text === ABANDONED_TEXT;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function asText(v: unknown): string {
  if (typeof v === "string") return v;
  if (v === undefined) return "undefined";
  try {
    const s = JSON.stringify(v);
    return s === undefined ? String(v) : s;
  } catch {
    return String(v);
  }
}

// JSON flavour: the body's `error`, else "HTTP <status>".
export function jsonErrorMessage(body: unknown, status: number): string {
  if (isObject(body) && "error" in body) return asText(body.error);
  return "HTTP " + status;
}

// Payment flavour: `detail.code` when `detail` has one (even empty), else `error`; only a non-empty
// string is used.
export function paymentErrorMessage(body: unknown, status: number): string {
  let chosen: unknown = undefined;
  if (isObject(body)) {
    if (isObject(body.detail) && "code" in body.detail) chosen = body.detail.code;
    else chosen = body.error;
  }
  return typeof chosen === "string" && chosen !== "" ? chosen : "HTTP " + status;
}

// Text flavour: "HTTP <status>", replaced by `error` when the text is a JSON object that has one.
export function textErrorMessage(text: string, status: number): string {
  try {
    const body: unknown = JSON.parse(text);
    if (isObject(body) && "error" in body) return asText(body.error);
  } catch {
    // not JSON
  }
  return "HTTP " + status;
}

export function bytesErrorMessage(status: number): string {
  return "파일을 읽지 못했어요 (" + status + ")";
}
