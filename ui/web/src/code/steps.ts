// Pure rules of the code-lane transcript: what one tool call or reasoning reads as, how a turn's
// entries fold into step groups, and what a finished turn adds up to. Shared with the sidebar and
// the plan view, and kept apart from the components so the tests run them as functions.
import type { Entry } from "../api/types";
import { groupEntries, type AssembleGroup } from "../state/assemble";
import { formatDuration, subSessionRows, type SubRow } from "../sidebar/tree";
import { isOfficeOrPdf, type FileRow } from "../chat/format";
import { isPlanFile, relativePath } from "../plan/planFile";
import { parseGitDiff } from "./gitDiff";

export interface Step {
  id: string;
  kind: "think" | "tool";
  verb: string;
  what: string;
  status: string;
  at: string;
  text: string;
}

export interface StepGroup {
  type: "step-group";
  id: string;
  steps: Step[];
  startAt?: string;
  ended: boolean;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

function payloadOf(e: Entry): Record<string, unknown> {
  return e.payload && typeof e.payload === "object" ? (e.payload as Record<string, unknown>) : {};
}

const VERBS: ReadonlyArray<[string, readonly string[]]> = [
  ["읽기", ["read"]],
  ["검색", ["grep", "glob"]],
  ["명령", ["bash", "shell"]],
  ["수정", ["edit", "write", "patch", "create_document"]],
  ["할 일", ["todowrite"]],
  ["웹", ["webfetch", "web_search"]],
  ["하위 작업", ["task", "subagent"]],
  ["계획", ["plan_read", "plan_start", "plan_edit", "plan_report", "plan_delete"]],
  ["스킬", ["skill", "skill_list", "skill_save", "skill_set", "skill_delete"]],
  ["MCP", ["mcp_list", "mcp_save", "mcp_delete"]],
];
const VERB_OF = new Map(VERBS.flatMap(([verb, names]) => names.map((n) => [n, verb] as const)));

export const THINK_VERB = "생각";
export const COUNT_ORDER = [...VERBS.map(([v]) => v), "도구", THINK_VERB];

const SUB_VERBS: Readonly<Record<string, string>> = {
  plan_read: "읽기",
  plan_start: "맡기",
  plan_edit: "고치기",
  plan_report: "보고",
  plan_delete: "지우기",
  skill: "불러오기",
  skill_list: "목록",
  skill_save: "저장",
  skill_set: "설정",
  skill_delete: "삭제",
  mcp_list: "목록",
  mcp_save: "저장",
  mcp_delete: "삭제",
};

export function toolName(raw: string): string {
  return raw.startsWith("dovrik_") ? raw.slice("dovrik_".length) : raw;
}

export function verbOf(tool: string): string {
  return VERB_OF.get(toolName(tool).toLowerCase()) ?? "도구";
}

const cutChars = (s: string, n: number): string => {
  const cs = Array.from(s);
  return cs.length > n ? cs.slice(0, n).join("") + "…" : s;
};

export function firstSentence(text: string): string {
  const plain = text
    .replace(/^[ \t]*#+[ \t]*/gm, "")
    .replace(/\*\*|`/g, "")
    .replace(/\s+/g, " ")
    .trim();
  const m = /^.*?[.!?。](?= |$)/.exec(plain);
  return cutChars(m ? m[0] : plain, 300);
}

const firstLine = (s: string): string => s.split("\n")[0];

function toolWhat(tool: string, verb: string, args: string, repoDir: string | undefined): string {
  const name = tool.toLowerCase();
  if (name === "bash" || name === "shell") return firstLine(args);
  if (verb === "읽기" || verb === "수정") return relativePath(args, repoDir);
  if (name === "todowrite") {
    const m = /^\s*(\d+)\s*todos?\s*$/i.exec(args);
    return m ? m[1] + "개 항목" : args;
  }
  if (verb === "계획" || verb === "스킬" || verb === "MCP") {
    const rest = name === "skill" ? args.replace(/^\s*loaded skill:\s*/i, "") : args;
    const sub = SUB_VERBS[name] ?? "";
    return rest ? sub + " · " + rest : sub;
  }
  if (verb === "도구") return (tool + " " + args).trim();
  return args;
}

export function isStepEntry(e: Entry): boolean {
  if (e.type === "producer-reasoning") return true;
  if (e.type !== "activity") return false;
  const k = payloadOf(e).kind;
  return k === "tool-run" || k === "file-edit";
}

export function stepOf(e: Entry, repoDir?: string): Step | null {
  const p = payloadOf(e);
  const base = { id: e.id, at: str(e.at), status: str(p.status), text: "" };
  if (e.type === "producer-reasoning") {
    const text = str(p.text);
    return { ...base, kind: "think", verb: THINK_VERB, what: firstSentence(text), status: "done", text };
  }
  if (e.type !== "activity") return null;
  const detail = str(p.detail);
  if (p.kind === "file-edit") {
    return { ...base, kind: "tool", verb: "수정", what: relativePath(str(p.path) || detail, repoDir) };
  }
  if (p.kind !== "tool-run") return null;
  const rawTool = str(p.tool) || detail.trim().split(/\s+/)[0] || "";
  const tool = toolName(rawTool);
  const args = typeof p.full === "string" ? p.full.trim() : detail.trim().slice(detail.trim().split(/\s+/)[0].length).trim();
  const verb = verbOf(tool);
  return { ...base, kind: "tool", verb, what: toolWhat(tool, verb, args, repoDir) };
}

export function stepSummary(s: Pick<Step, "verb" | "what">): string {
  return s.what ? s.verb + " · " + s.what : s.verb;
}

// The one-line form of an entry that is a step, for lists outside the transcript.
export function entrySummary(e: Entry, repoDir?: string): string {
  const s = stepOf(e, repoDir);
  return s ? stepSummary(s) : "";
}

// Times carry up to nanoseconds; the fraction is cut to milliseconds before it is read.
export function timeOf(at: unknown): number {
  if (typeof at !== "string" || !at) return NaN;
  return Date.parse(at.replace(/(\.\d{3})\d+/, "$1"));
}

export function durationText(from: string | undefined, to: string | undefined): string {
  const a = timeOf(from);
  const b = timeOf(to);
  if (!Number.isFinite(a) || !Number.isFinite(b)) return "";
  return formatDuration(b - a);
}

export function groupCounts(steps: readonly Step[]): string {
  const counts = new Map<string, number>();
  for (const s of steps) counts.set(s.verb, (counts.get(s.verb) ?? 0) + 1);
  return COUNT_ORDER.filter((v) => counts.has(v))
    .map((v) => v + " " + counts.get(v))
    .join(" · ");
}

const baseName = (p: string): string => p.split(/[\\/]/).pop() || p;

// "— 마지막: " text of a closed group: its last tool step, with only the file name for reads and edits.
export function lastStepText(steps: readonly Step[]): string {
  for (let i = steps.length - 1; i >= 0; i--) {
    const s = steps[i];
    if (s.kind !== "tool") continue;
    const what = s.verb === "읽기" || s.verb === "수정" ? baseName(s.what) : s.what;
    return (s.verb + " " + what).trim();
  }
  return "";
}

export function groupDuration(g: StepGroup): string {
  const last = g.steps.at(-1)?.at;
  return durationText(g.startAt ?? g.steps[0]?.at, last);
}

// ---- the turn ----

export interface TurnDigest {
  files: FileRow[];
  report?: Entry;
  reportMessage?: Entry;
  decision?: { reason: string; choice: string; note: string };
  decisionId: string;
  autoAdvanceId: string;
  autoAdvanceDetail: string;
}

function isMessage(e: Entry): boolean {
  return e.type === "activity" && payloadOf(e).kind === "message";
}

export function turnDigest(entries: readonly Entry[]): TurnDigest {
  let artifact: Entry | undefined;
  let report: Entry | undefined;
  let reportMessage: Entry | undefined;
  let lastMessage: Entry | undefined;
  let flagged: Entry | undefined;
  let decision: Entry | undefined;
  let auto: Entry | undefined;
  for (const e of entries) {
    const p = payloadOf(e);
    if (isMessage(e)) {
      lastMessage = e;
      if (p.report === true) flagged = e;
    } else if (e.type === "completion-report") {
      report = e;
      reportMessage = lastMessage;
      flagged = undefined;
    } else if (e.type === "artifact") artifact = e;
    else if (e.type === "gate-decision") decision = e;
    else if (e.type === "engine-marker" && p.kind === "auto-advance") auto = e;
  }
  if (flagged) reportMessage = flagged;
  const files: FileRow[] = [];
  for (const f of parseGitDiff(str(artifact && payloadOf(artifact).diff))) {
    if (isPlanFile(f.file)) continue;
    files.push(
      f.binary
        ? { path: f.file, binary: true }
        : { path: f.file, binary: false, stats: { added: f.added, removed: f.removed, new_file: f.isNew }, change: f.hunks },
    );
  }
  // An empty diff says the turn changed nothing, whatever the report lists; the report's names
  // stand in only where the diff cannot tell (no checkpoint, or only the plan file).
  const unchanged = !!artifact && str(payloadOf(artifact).diff).trim() === "";
  if (files.length === 0 && report && !unchanged) {
    const changed = payloadOf(report).changed_files;
    if (Array.isArray(changed)) {
      for (const c of changed) if (typeof c === "string" && c && !isPlanFile(c)) files.push({ path: c, binary: isOfficeOrPdf(c) });
    }
  }
  const d = decision ? payloadOf(decision) : null;
  return {
    files,
    report,
    reportMessage,
    decision: d ? { reason: str(d.reason), choice: str(d.choice), note: str(d.note) } : undefined,
    decisionId: decision?.id ?? "",
    autoAdvanceId: auto?.id ?? "",
    autoAdvanceDetail: auto ? str(payloadOf(auto).detail) : "",
  };
}

export function decisionText(d: { reason: string; choice: string; note: string }): { badge: string; text: string } {
  const badge = "[" + (d.reason === "cap-fallback" ? "cap 폴백" : "수락 게이트") + "]";
  const text = d.choice === "accept" ? "수락" : d.choice === "revise" ? d.note || "수정 반영 요청" : "종료";
  return { badge, text };
}

export type TurnItem = StepGroup | AssembleGroup | { type: "entry"; entry: Entry } | { type: "sub"; entry: Entry; row: SubRow };

const HIDDEN_KINDS = new Set(["turn-start", "checkpoint", "human-gate"]);
const HIDDEN_TYPES = new Set(["artifact", "exec-result", "gate-decision"]);

export interface TurnLayout {
  digest: TurnDigest;
  items: TurnItem[];
  // Markers that close a settled turn ("Task 종료", or the error that ended it), shown after its
  // report, files and actions.
  closing: Entry[];
  // The open group at the end of a turn still under way.
  live: StepGroup | null;
  lastMessage?: Entry;
}

function isAssembleGroup(x: Entry | AssembleGroup): x is AssembleGroup {
  return x.type === "assemble-group" && Array.isArray((x as AssembleGroup).calls);
}

// The run's error as the turn's last word (a crash, a failure): the card the turn ends on, below
// the message it cut off.
function endsTurnInError(e: Entry, entries: readonly Entry[]): boolean {
  return payloadOf(e).kind === "task-error" && entries.at(-1) === e;
}

export function layoutTurn(entries: readonly Entry[], settled: boolean, repoDir?: string): TurnLayout {
  const digest = turnDigest(entries);
  const { rows, merged } = subSessionRows(entries);
  const rowByKey = new Map(rows.map((r) => [r.key, r]));
  const hidden = (e: Entry): boolean => {
    if (merged.has(e.id) || e.id === digest.report?.id || e.id === digest.reportMessage?.id) return true;
    if (HIDDEN_TYPES.has(e.type)) return true;
    if (e.type === "engine-marker") {
      const k = payloadOf(e).kind;
      return (typeof k === "string" && HIDDEN_KINDS.has(k)) || (settled && k === "assemble-settling");
    }
    return false;
  };
  const items: TurnItem[] = [];
  const closing: Entry[] = [];
  let open: StepGroup | null = null;
  let lastAt: string | undefined;
  let lastMessage: Entry | undefined;
  const close = () => {
    if (open) open.ended = true;
    open = null;
  };
  for (const it of groupEntries(entries)) {
    if (isAssembleGroup(it)) {
      close();
      items.push(it);
      continue;
    }
    const e = it;
    if (isMessage(e)) lastMessage = e;
    if (isStepEntry(e)) {
      const s = stepOf(e, repoDir);
      if (s) {
        if (!open) {
          open = { type: "step-group", id: e.id, steps: [], startAt: lastAt, ended: false };
          items.push(open);
        }
        open.steps.push(s);
      }
      if (e.at) lastAt = e.at;
      continue;
    }
    if (e.at) lastAt = e.at;
    if (hidden(e)) {
      if (isMessage(e)) close();
      continue;
    }
    if (settled && e.type === "engine-marker" && (payloadOf(e).kind === "task-done" || endsTurnInError(e, entries))) {
      closing.push(e);
      continue;
    }
    close();
    const row = rowByKey.get(e.id);
    items.push(row ? { type: "sub", entry: e, row } : { type: "entry", entry: e });
  }
  const tail = items.at(-1);
  const live = !settled && tail?.type === "step-group" && !tail.ended ? tail : null;
  return { digest, items, closing, live, lastMessage };
}

// Plain text of a turn, for the light form of a turn far from view.
export function turnText(entries: readonly Entry[]): string {
  const out: string[] = [];
  for (const e of entries) {
    const p = payloadOf(e);
    if (e.type === "user-instruction") out.push(str(p.text));
    else if (isMessage(e)) out.push(str(p.detail));
    else if (e.type === "completion-report") out.push(str(p.summary));
  }
  return out.filter(Boolean).join("\n\n");
}

export const CODE_WAIT = {
  agent: "코딩 에이전트가 준비되기를 기다리는 중…",
  baseline: "작업 폴더의 기준 체크포인트를 만드는 중…",
  model: "모델의 첫 응답을 기다리는 중…",
  question: "아래 질문에 답하기를 기다리는 중…",
} as const;

// What a running code task waits for, read from the last thing its log recorded. A question open
// to the user comes first. Before anything of the agent's own has come, the engine goes through
// the agent coming up, the baseline checkpoint (none without git) and the model's first answer;
// the baseline marker may sit in the turn before the one the loop opens, so the whole log since
// the instruction counts. Empty once a step, reasoning or message is the last thing recorded, and
// for an instruction that steers a turn already under way.
export function codeWaitText(
  turns: readonly { entries: readonly Entry[] }[] | undefined,
  engine: { producer_starting?: boolean; git_available?: boolean } | null,
  questionOpen = false,
): string {
  if (questionOpen) return CODE_WAIT.question;
  let baseline = false;
  const all = turns ?? [];
  search: for (let t = all.length - 1; t >= 0; t--) {
    const entries = all[t].entries;
    for (let i = entries.length - 1; i >= 0; i--) {
      const e = entries[i];
      if (e.type === "engine-marker") {
        if (payloadOf(e).kind === "baseline") baseline = true;
        continue;
      }
      if (e.type !== "user-instruction") return "";
      if (entries.slice(0, i).some((x) => x.type === "engine-marker" && payloadOf(x).kind === "turn-start")) return "";
      break search;
    }
  }
  if (engine?.producer_starting) return CODE_WAIT.agent;
  if (!baseline && engine?.git_available !== false) return CODE_WAIT.baseline;
  return CODE_WAIT.model;
}
