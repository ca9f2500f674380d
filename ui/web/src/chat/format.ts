// Pure rules of the conversation views: sizes, marker labels, error advice and what a chat
// transcript shows. Kept apart from the components so the tests can run them as functions.
import type { Entry, FileStat, MarkerPayload, RunError } from "../api/types";
import type { Hunk } from "../code/gitDiff";
import { groupEntries, type AssembleGroup } from "../state/assemble";

export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 1024) return `${Number.isFinite(n) ? n : 0} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

export function isOfficeOrPdf(path: string): boolean {
  const p = path.toLowerCase();
  return [".docx", ".pptx", ".xlsx", ".pdf"].some((x) => p.endsWith(x));
}

export function statusMark(status: unknown): string {
  if (status === "done") return "[#]";
  if (status === "failed") return "[!]";
  if (status === "running") return "[~]";
  return "[ ]";
}

export const HIDDEN_MARKERS: ReadonlySet<string> = new Set(["turn-start", "checkpoint", "human-gate"]);

export const MARKER_LABELS: Readonly<Record<string, string>> = {
  "assemble-integration": "어셈블 통합 확인",
  "assemble-settling": "어셈블 결과 확인 중",
  "assemble-planning": "어셈블 착수 회의",
  "assemble-working": "어셈블 본 작업",
  baseline: "baseline 체크포인트",
  checkpoint: "체크포인트",
  rollback: "롤백 (직전 체크포인트로)",
  demoted: "자동→수락 강등 (auto 재개 없음)",
  "task-done": "Task 종료",
  "task-error": "Task 인프라 오류",
  "human-gate": "결정 대기",
  "producer-error": "생산자 세션 오류",
  "login-required": "미렐 로그인 필요",
  "workspace-switch-failed": "작업 폴더로 돌아가지 못함",
  "plan-start-missing": "계획 등록 누락",
  "plan-report-missing": "계획 보고 누락",
  "turn-retry": "인프라 오류 — 세션 재생성 후 재시도",
  "producer-premature": "생산자가 완료 보고 없이 종료",
  "producer-capped": "작업 중간에 중단됨",
  "producer-no-change": "완료 보고와 달리 바뀐 파일 없음",
  "checkpoint-left-out": "체크포인트에서 뺀 큰 파일",
  "producer-starting": "코딩 에이전트 시작 대기",
  "turn-preparing": "첫 턴 준비 중",
  "permission-allowed": "권한 허용됨",
  "permission-denied": "권한 거부됨",
  "permission-failed": "권한 응답 전달 실패",
  "auto-advance": "자동 진행",
  "chat-stopped": "중단됨",
  "attachment-unsaved": "첨부 저장 안 됨",
};

// Markers whose detail is the whole reason the user has to act on: never cut.
const WHOLE_DETAIL_MARKERS: ReadonlySet<string> = new Set(["attachment-unsaved"]);

export function markerLabel(kind: string): string {
  if (kind === "assemble-notice") return "어셈블";
  return Object.hasOwn(MARKER_LABELS, kind) ? MARKER_LABELS[kind] : kind;
}

// Counted in code points, so a cut never splits a surrogate pair.
export function cutDetail(detail: string): string {
  const chars = Array.from(detail);
  return chars.length > 120 ? chars.slice(0, 117).join("") + "…" : detail;
}

export type Section = "models" | "usage" | "subscription";

export interface Advice {
  title: string;
  next: string;
  section?: Section;
  // The card offers to send the last message again.
  retry?: boolean;
}

export const NO_DETAIL = "오류의 상세 정보를 받지 못했습니다.";

// `chat`: the error ended a chat reply, which changes no files of the folder.
export function errorAdvice(err: RunError, chat = false): Advice {
  const plan = err.source === "plan";
  const own = err.source === "byok";
  // Without a known source the provider's wording fits best, and no section can be named.
  const base: { next: string; section?: Section } = plan
    ? { next: "사용량 화면에서 초기화 시각을 확인한 뒤 다시 요청해 주세요.", section: "usage" }
    : { next: "API 제공자의 한도와 초기화 시각을 확인한 뒤 다시 요청해 주세요.", section: own ? "models" : undefined };
  const pick = <T>(p: T, o: T, e: T) => (plan ? p : own ? o : e);
  switch (err.kind) {
    case "limit_5h":
      return { title: "5시간 사용 한도 초과", ...base };
    case "limit_week":
      return { title: "주간 사용 한도 초과", ...base };
    case "limit_month":
      return { title: "월간 사용 한도 초과", ...base };
    case "credits_exhausted":
      return {
        title: pick("도브릭 요금제 한도 도달", "개인 API 계정 잔액 부족", "한도 또는 잔액 부족"),
        next: pick(
          "사용량과 구독 상태를 확인해 주세요.",
          "해당 API 제공자에서 잔액을 충전하거나, 모델 설정에서 다른 키를 선택해 주세요.",
          "응답을 보낸 서비스의 이용량과 결제 상태를 확인해 주세요.",
        ),
        section: pick<Section | undefined>("usage", "models", undefined),
      };
    case "payment_required":
      return {
        title: pick("요금제 이용 상태 확인 필요", "개인 API 결제 확인 필요", "결제 상태 확인 필요"),
        next: "서비스가 결제 확인을 요청했습니다. 상세 사유와 계정 상태를 확인해 주세요.",
        section: pick<Section | undefined>("subscription", "models", undefined),
      };
    case "usage_limit":
      return {
        title: err.code === "flash_lane_exhausted" ? "무료 Flash 한도 도달" : own ? "개인 API 사용 한도 초과" : "API 사용 한도 초과",
        next: plan ? base.next : "API 제공자의 할당량과 결제 상태를 확인해 주세요.",
        section: base.section,
      };
    case "rate_limit":
      return { title: "요청 제한", next: "제공자가 요청을 제한했습니다. 응답 사유를 확인한 뒤 다시 시도해 주세요.", retry: true };
    case "api_auth":
      return {
        title: own ? "개인 API 키 인증 실패" : "API 인증 실패",
        next: "모델 설정에서 키의 유효기간과 연결할 계정을 확인해 주세요.",
        section: "models",
      };
    case "permission":
      return {
        title: "모델 사용 권한 없음",
        next: plan ? "현재 구독에서 이 모델과 작업을 이용할 수 있는지 확인해 주세요." : "API 계정의 모델 접근 권한을 확인해 주세요.",
        section: plan ? "subscription" : "models",
      };
    case "device_unverified":
      return { title: "기기 확인 필요", next: "계정의 기기 확인을 완료한 뒤 다시 요청해 주세요." };
    case "local_auth":
      return {
        title: "앱 내부 연결 인증 실패",
        next: "현재 작업 폴더에서 새 작업을 시작해 주세요. 계속 발생하면 앱을 다시 실행해 주세요.",
      };
    case "context_limit":
      return { title: "모델 입력 한도 초과", next: "입력이나 첨부 내용을 줄이거나 새 작업에서 이어서 진행해 주세요." };
    case "model_unavailable":
      return { title: "모델을 사용할 수 없음", next: "모델 설정에서 사용 가능한 모델을 선택해 주세요.", section: "models" };
    case "network":
      return { title: "모델 서버 연결 실패", next: "인터넷과 서버 연결 상태를 확인한 뒤 다시 시도해 주세요." };
    case "timeout":
      return {
        title: "모델 응답 시간 초과",
        next: "서버 응답을 기다리다 시간이 초과되었습니다. 잠시 후 다시 시도해 주세요.",
      };
    case "server":
      return { title: "모델 서비스 오류", next: "서비스가 요청을 처리하지 못했습니다. 잠시 후 다시 시도해 주세요.", retry: true };
    case "stream_cut":
      // The server was reached and began to answer: the connection broke off on the way.
      return { title: "모델 서버 연결이 응답 도중에 끊김", next: "받은 데까지만 남았어요. 잠시 후 다시 시도해 주세요." };
    case "cut_off":
      return {
        title: "도브릭이 실행 도중 종료됨",
        next: chat
          ? "답변이 중간에 끊겼어요. 받은 데까지는 남아 있고, 이어서 들으려면 메시지를 다시 보내 주세요."
          : "작업이 중간에 끊겼어요. 바뀐 파일을 확인하고, 이어서 하려면 지시를 다시 보내 주세요.",
      };
    case "agent_start":
      // Sending again starts the agent again: the orchestrator stopped only waiting for it.
      return {
        title: "코딩 에이전트를 시작하지 못함",
        next: "다시 시도하면 코딩 에이전트를 다시 띄워요. 그래도 안 되면 앱을 다시 시작해 주세요.",
        retry: true,
      };
    case "sandbox_unavailable":
      // The card offers the choice itself (with its warning); sending again runs once it is made.
      return {
        title: "샌드박스를 만들 수 없어 코딩 에이전트를 띄우지 않음",
        next: "허용하면 이 컴퓨터에서는 에이전트가 샌드박스 없이 돌아요. 허용한 뒤 다시 시도해 주세요.",
        retry: true,
      };
    case "git_lock":
      return {
        title: "다른 git 명령이 작업 폴더를 쓰는 중",
        next: "그 git 명령이 끝난 뒤 지시를 다시 보내 주세요.",
      };
    case "request":
      return {
        title: "모델 요청이 거절됨",
        next: "응답 사유를 확인하고 입력 또는 모델 설정을 수정해 주세요.",
        section: "models",
      };
    default:
      return {
        title: "작업 오류 · 원인 확인 필요",
        next: "오류 내용을 확인해 주세요. 오류 정보가 부족해 원인을 특정하지 못했습니다.",
      };
  }
}

export const SECTION_BUTTON: Readonly<Record<Section, string>> = {
  usage: "사용량 확인",
  subscription: "구독 확인",
  models: "모델 설정 열기",
};

// The kinds our own side knows the cause of: where a model request went is not the question there.
const LOCAL_KINDS: ReadonlySet<string> = new Set([
  "cut_off",
  "agent_start",
  "sandbox_unavailable",
  "git_lock",
  "unknown",
  "local_auth",
  "device_unverified",
]);

export function sourceLine(err: RunError): string {
  if (!err.source && LOCAL_KINDS.has(err.kind ?? "unknown")) return "";
  const src = err.source === "plan" ? "도브릭 요금제" : err.source === "byok" ? "개인 API 키 (BYOK)" : "요청 경로 미확인";
  return err.retryable === false ? src + " · 자동 진행 중단" : src;
}

export type MarkerView =
  | { kind: "hidden" }
  | { kind: "login"; message: string }
  | { kind: "error"; error: RunError; chat?: boolean }
  | { kind: "row"; label: string; detail: string };

// What a reply cut off by a stop or a failure had streamed is not its final answer.
export const CUT_NOTE = "중단 전 수신 내용 · 최종 결과 아님";

// A provider that sends nothing for this long is slow: the user is told and may stop it.
export const SLOW_ANSWER_MS = 30_000;
export const SLOW_ANSWER_TEXT =
  "[~] 답이 늦어지고 있어요 — 30초째 아무것도 오지 않았어요. 계속 기다리는 중이고, [■] 중단으로 멈출 수 있어요.";

// A reply the user stopped is not a failure.
export const STOPPED_LABEL = "중단됨";

const HANGUL = /[\u3131-\u318e\uac00-\ud7a3]/;
// An address with the request method that a failed call's text puts before it ('Post "http://…"').
const URL_TEXT = /(?:\b(?:get|post|put|patch|delete|head)\s+)?"?\b(?:https?|wss?):\/\/[^\s"']*"?:?/gi;

// What of an error's text the user reads: addresses of servers are never shown, and a text with
// nothing in the user's language (a library's or a provider's English) is left to the title and
// next step of the advice.
export function userMessage(text: string | undefined): string {
  const t = (text ?? "").replace(URL_TEXT, "").replace(/\s+/g, " ").trim();
  return HANGUL.test(t) ? t : "";
}

const pick = (m: string, words: readonly string[]) => words.some((w) => m.includes(w));

// Wrappers our own code puts before a failure's text ("deepseek chat stream recv: ",
// "continue: baseline: checkpoint: "): the call path, not the cause. A provider's name is kept.
const INTERNAL_PREFIX =
  /^\s*(?:(deepseek|anthropic) chat(?: stream)?(?: recv)?|continue|baseline checkpoint|baseline|checkpoint|create session|write attachments)\s*:\s*/i;
const PROVIDER_NAMES: Readonly<Record<string, string>> = { deepseek: "DeepSeek", anthropic: "Anthropic" };
// Keys and bearer tokens a provider may echo back.
const KEY_TEXT = /\b(?:sk|pk|rk)-[A-Za-z0-9_-]{6,}|\bBearer\s+\S+/gi;
// About two lines of the card.
export const REASON_MAX = 160;

export function withoutInternalPrefix(text: string): { provider: string; text: string } {
  let t = text;
  let provider = "";
  for (let m = INTERNAL_PREFIX.exec(t); m; m = INTERNAL_PREFIX.exec(t)) {
    if (m[1] && !provider) provider = PROVIDER_NAMES[m[1].toLowerCase()] ?? "";
    t = t.slice(m[0].length);
  }
  return { provider, text: t };
}

// The provider's (or our own) reason as the card shows it under the Korean title, whatever its
// language: the call path dropped, addresses and keys masked, cut to about two lines, and the
// provider named.
export function reasonLine(text: string | undefined): string {
  const { provider, text: rest } = withoutInternalPrefix(text ?? "");
  let t = rest.replace(URL_TEXT, "").replace(KEY_TEXT, "••••").replace(/\s+/g, " ").trim();
  t = t.replace(/^[:\s]+/, "");
  const chars = Array.from(t);
  if (chars.length > REASON_MAX) t = chars.slice(0, REASON_MAX - 1).join("") + "…";
  return t && provider ? provider + ": " + t : t;
}

// Causes our own side knows by their text, for failures recorded without a kind (older logs
// included); "stopped" is the user's own stop.
export function knownCause(text: string): string {
  const m = text.toLowerCase();
  if (pick(m, ["context canceled", "context cancelled", "operation was canceled"])) return "stopped";
  if (text.includes("도브릭이 실행 도중에 종료되어")) return "cut_off";
  if (text.includes("git 잠금 파일")) return "git_lock";
  if (text.includes("코딩 에이전트(OpenCode)를 시작하지 못했") || m.includes("producer harness unavailable")) return "agent_start";
  if (pick(m, ["stream ended before", "unexpected eof"]) || / recv: .*\beof$/.test(m)) return "stream_cut";
  return "";
}

// A failed chat reply is recorded with the error's text only. Its kind is read from that text the
// way the orchestrator classifies model failures (an HTTP status, time-outs, unreachable servers),
// so it is shown through the advice table; a cancelled reply was stopped by the user.
export function chatErrorOf(detail: string): RunError | "stopped" {
  const m = detail.toLowerCase();
  const cause = knownCause(detail);
  if (cause === "stopped") return "stopped";
  const st = /\b(?:status|http)\s*(\d{3})\b|\((\d{3})\)/i.exec(detail);
  const status = st ? Number(st[1] ?? st[2]) : 0;
  const message = detail || NO_DETAIL;
  const err = (kind: string, retryable: boolean): RunError => ({ kind, message, status: status || undefined, retryable });
  if (status === 413 || pick(m, ["maximum context length", "context window exceeded", "context_length_exceeded"])) {
    return err("context_limit", false);
  }
  if (status === 401) return err("api_auth", false);
  if (pick(m, ["insufficient balance", "insufficient funds", "credit balance is too low"])) return err("credits_exhausted", false);
  if (status === 402) return err("payment_required", false);
  if (status === 403) return err("permission", false);
  if (status === 429) return err("rate_limit", true);
  if (status === 408 || status === 504 || pick(m, ["timed out", "timeout", "deadline exceeded"])) return err("timeout", true);
  if (status >= 500) return err("server", true);
  if (status === 400 || status === 404 || status === 422) return err("request", false);
  if (cause) return err(cause, cause === "stream_cut");
  if (pick(m, ["not configured"])) return err("model_unavailable", false);
  if (
    pick(m, [
      "connection refused",
      "connection reset",
      "network",
      "no such host",
      "dial tcp",
      "econnreset",
      "econnrefused",
      "enotfound",
      "unexpected eof",
    ])
  ) {
    return err("network", true);
  }
  return err("unknown", true);
}

export function markerView(p: MarkerPayload | null | undefined): MarkerView {
  const kind = typeof p?.kind === "string" ? p.kind : "";
  const detail = typeof p?.detail === "string" ? p.detail : "";
  const err = p?.error && typeof p.error === "object" ? p.error : null;
  if (HIDDEN_MARKERS.has(kind)) return { kind: "hidden" };
  if (kind === "chat-error" && !err) {
    const c = chatErrorOf(detail);
    return c === "stopped" ? { kind: "row", label: STOPPED_LABEL, detail: "" } : { kind: "error", error: c, chat: true };
  }
  if (kind === "login-required" || err?.kind === "login_required") {
    return { kind: "login", message: (err?.message || detail || "").trim() };
  }
  if (err || kind === "producer-error" || kind === "task-error") {
    const error = err ?? { kind: "unknown", message: detail || NO_DETAIL, retryable: true };
    // An error the orchestrator could not classify may still name a cause our side knows.
    const cause = !error.kind || error.kind === "unknown" ? knownCause(error.message || detail) : "";
    if (cause === "stopped") return { kind: "row", label: STOPPED_LABEL, detail: "" };
    return { kind: "error", error: cause ? { ...error, kind: cause } : error, ...(kind === "chat-error" ? { chat: true } : {}) };
  }
  const shown = WHOLE_DETAIL_MARKERS.has(kind) ? detail : cutDetail(detail);
  // The demotion's own line already says that auto mode ended and why: the label would say it twice.
  if (kind === "demoted" && shown) return { kind: "row", label: shown, detail: "" };
  return { kind: "row", label: markerLabel(kind), detail: shown };
}

// ---- chat transcript composition ----

export type ChatItem =
  | { type: "entry"; entry: Entry }
  // A reply's message stored when the reply was stopped or failed: what it had streamed.
  | { type: "cut"; entry: Entry }
  | { type: "proposal"; entry: Entry; superseded: boolean }
  | { type: "assemble"; group: AssembleGroup };

const SHOWN = new Set(["user-instruction", "assistant-message", "engine-marker", "implement-proposal"]);
// A tool call leaves its row in the conversation, so an answer that says it looked shows where.
// A proposal's call is drawn as its card, and messages arrive as messages of their own.
const UNLISTED_ACTIVITIES: ReadonlySet<string> = new Set(["message", "implement-proposal"]);

export function activityRowText(p: Record<string, unknown>): string {
  const detail = typeof p.detail === "string" ? p.detail : "";
  if (p.kind === "web-search") return "웹 검색" + (p.status === "failed" ? " 실패" : "") + ": " + detail;
  return [statusMark(p.status), typeof p.kind === "string" ? p.kind : "", detail].filter(Boolean).join(" ");
}

function payloadOf(e: Entry): Record<string, unknown> {
  return e.payload && typeof e.payload === "object" ? (e.payload as Record<string, unknown>) : {};
}

function isGroup(x: Entry | AssembleGroup): x is AssembleGroup {
  return x.type === "assemble-group" && Array.isArray((x as AssembleGroup).calls);
}

// The markers that end a reply before its answer: a message right before one holds what the
// reply had streamed, not its final answer.
function endsCut(e: Entry): boolean {
  if (e.type !== "engine-marker") return false;
  const kind = payloadOf(e).kind;
  return kind === "chat-error" || kind === "chat-stopped";
}

export function chatItems(entries: readonly Entry[]): ChatItem[] {
  const out: ChatItem[] = [];
  for (const item of groupEntries(entries)) {
    if (isGroup(item)) {
      out.push({ type: "assemble", group: item });
      continue;
    }
    const e = item;
    if (SHOWN.has(e.type)) {
      if (e.type === "implement-proposal") out.push({ type: "proposal", entry: e, superseded: true });
      else out.push({ type: "entry", entry: e });
    } else if (e.type === "activity" && !UNLISTED_ACTIVITIES.has(String(payloadOf(e).kind ?? ""))) {
      out.push({ type: "entry", entry: e });
    }
  }
  for (let i = 0; i + 1 < out.length; i++) {
    const it = out[i];
    const next = out[i + 1];
    if (it.type === "entry" && it.entry.type === "assistant-message" && next.type === "entry" && endsCut(next.entry)) {
      out[i] = { type: "cut", entry: it.entry };
    }
  }
  for (let i = out.length - 1; i >= 0; i--) {
    const it = out[i];
    if (it.type === "proposal") {
      it.superseded = false;
      break;
    }
  }
  return out;
}

// A streaming reply cut into its finished blocks (ended by a blank line outside a code fence) and
// the block still growing, so each piece is parsed once and only the last one again and again.
export function streamBlocks(text: string): string[] {
  const out: string[] = [];
  let start = 0;
  let fence = "";
  let pos = 0;
  while (pos <= text.length) {
    const nl = text.indexOf("\n", pos);
    const end = nl < 0 ? text.length : nl;
    const line = text.slice(pos, end);
    const mark = /^\s{0,3}(`{3,}|~{3,})/.exec(line)?.[1];
    if (mark && (!fence || (mark[0] === fence[0] && mark.length >= fence.length))) fence = fence ? "" : mark;
    else if (!fence && line.trim() === "") {
      if (text.slice(start, pos).trim() !== "") out.push(text.slice(start, pos));
      start = end + 1;
    }
    if (nl < 0) break;
    pos = nl + 1;
  }
  if (start < text.length) out.push(text.slice(start));
  return out;
}

// What a transcript item says, as plain text: the form a row takes far from view, where the
// browser's find and a selection still reach it.
export function itemText(it: ChatItem): string {
  if (it.type === "assemble") return it.group.calls.map((c) => (typeof c.text === "string" ? c.text : "")).join("\n\n");
  const p = payloadOf(it.entry);
  const str = (v: unknown) => (typeof v === "string" ? v : "");
  if (it.type === "proposal") return str(p.brief) ? (it.superseded ? "[×] 이전 구현 제안" : "[→] 구현 준비가 된 것 같아요") : "";
  switch (it.entry.type) {
    case "user-instruction": {
      const names = Array.isArray(p.attachments)
        ? p.attachments.map((n) => "[+] " + (typeof n === "string" ? n : str((n as { name?: unknown })?.name)))
        : [];
      return [str(p.text), ...names].filter(Boolean).join("\n");
    }
    case "assistant-message":
      return [str(p.text), ...(Array.isArray(p.files) ? p.files.filter((f) => typeof f === "string") : [])].filter(Boolean).join("\n");
    case "activity":
      return activityRowText(p);
    case "engine-marker": {
      const v = markerView(p as MarkerPayload);
      if (v.kind === "hidden") return "";
      if (v.kind === "login") return ":: 미렐 로그인 필요" + (v.message ? " — " + v.message : "");
      if (v.kind === "error") return ":: " + errorAdvice(v.error).title;
      return ":: " + v.label + (v.detail ? " — " + v.detail : "");
    }
    default:
      return "";
  }
}

export interface Before {
  before: string;
  truncated: boolean;
}

// Earlier texts and line counts by path from every activity of the task; later entries win.
export function activityMaps(entries: readonly Entry[]): {
  before: Map<string, Before>;
  stats: Map<string, FileStat>;
} {
  const before = new Map<string, Before>();
  const stats = new Map<string, FileStat>();
  for (const e of entries) {
    if (e.type !== "activity") continue;
    const p = payloadOf(e);
    if (typeof p.path !== "string" || !p.path) continue;
    if (typeof p.before === "string") before.set(p.path, { before: p.before, truncated: p.before_truncated === true });
    if (p.stats && typeof p.stats === "object") stats.set(p.path, p.stats as FileStat);
  }
  return { before, stats };
}

export function chatNotice(hasAssemble: boolean): string {
  return (
    ":: 채팅 모드 — " +
    (hasAssemble ? "협업 검토는 사실·실행 검증을 대신하지 않습니다." : "응답은 평가자를 거치지 않습니다.") +
    " 파일은 생성/덮어쓰기만 가능(수정·삭제·실행 없음)."
  );
}

export const FLASH_NOTICE = ":: 이번 결제주기 한도에 도달해 지금부터 DeepSeek V4.1 Flash 로 계속 답변합니다.";

export interface FileRow {
  path: string;
  stats?: FileStat;
  binary: boolean;
  // The turn's change to the file, where a code turn's diff gives it.
  change?: readonly Hunk[];
}

// One row per path, at the place of the first, with the last row's data.
export function distinctRows(rows: readonly FileRow[]): FileRow[] {
  const at = new Map<string, number>();
  const out: FileRow[] = [];
  for (const r of rows) {
    const i = at.get(r.path);
    if (i === undefined) {
      at.set(r.path, out.length);
      out.push(r);
    } else out[i] = r;
  }
  return out;
}
