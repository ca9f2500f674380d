// Collaboration settings of a conversation: defaults, the normalisation of what the server sent,
// and removal of the lead model from the participants.
import type { AssembleCall, AssembleConfig } from "../api/types";

export function defaultAssemble(): AssembleConfig {
  return { enabled: false, models: [], max_calls: 0, max_cost_usd: 0.5, max_week_percent: 2 };
}

function isNum(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

export function normalizeAssemble(v: unknown): AssembleConfig {
  const o = typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {};
  const d = defaultAssemble();
  return {
    enabled: o.enabled === true,
    models: Array.isArray(o.models) ? o.models.filter((m): m is string => typeof m === "string") : [],
    max_calls: isNum(o.max_calls) ? o.max_calls : d.max_calls,
    max_cost_usd: isNum(o.max_cost_usd) ? o.max_cost_usd : d.max_cost_usd,
    max_week_percent: isNum(o.max_week_percent) && o.max_week_percent > 0 ? o.max_week_percent : 2,
  };
}

export function withoutLeader(cfg: AssembleConfig, leader: string): AssembleConfig {
  if (!leader || !cfg.models.includes(leader)) return cfg;
  return { ...cfg, models: cfg.models.filter((m) => m !== leader) };
}

// ---- call records, grouping and labels ----

export interface AssembleGroup {
  type: "assemble-group";
  id: string;
  calls: AssembleCall[];
}

interface EntryLike {
  id: string;
  type: string;
  payload?: Record<string, unknown> | null;
}

export function callOf(e: EntryLike): AssembleCall | null {
  const p = e.payload;
  if (e.type !== "assemble" || !p || typeof p !== "object" || typeof p.call_id !== "string") return null;
  return p as AssembleCall;
}

export function groupId(c: AssembleCall): string {
  return c.worker_id ? "worker:" + c.worker_id : "call:" + c.call_id;
}

export function isModelStep(c: AssembleCall): boolean {
  return !c.step || c.step === "model" || c.step === "handoff";
}

// Every assemble entry becomes the newest entry of its call, at the place of the call's first.
export function collapse<E extends EntryLike>(entries: readonly E[]): E[] {
  const newest = new Map<string, E>();
  for (const e of entries) {
    const c = callOf(e);
    if (c) newest.set(c.call_id, e);
  }
  const out: E[] = [];
  const placed = new Set<string>();
  for (const e of entries) {
    const c = callOf(e);
    if (!c) {
      out.push(e);
      continue;
    }
    if (placed.has(c.call_id)) continue;
    placed.add(c.call_id);
    out.push(newest.get(c.call_id) ?? e);
  }
  return out;
}

// The newest record per call, gathered by group in order of first appearance.
export function group(calls: readonly AssembleCall[]): AssembleGroup[] {
  const newest = new Map<string, AssembleCall>();
  const order: string[] = [];
  for (const c of calls) {
    if (!newest.has(c.call_id)) order.push(c.call_id);
    newest.set(c.call_id, c);
  }
  const groups = new Map<string, AssembleGroup>();
  const out: AssembleGroup[] = [];
  for (const id of order) {
    const c = newest.get(id) as AssembleCall;
    const gid = groupId(c);
    let g = groups.get(gid);
    if (!g) {
      g = { type: "assemble-group", id: gid, calls: [] };
      groups.set(gid, g);
      out.push(g);
    }
    g.calls.push(c);
  }
  return out;
}

// The collapsed list with each assemble entry replaced by its whole group, once.
export function groupEntries<E extends EntryLike>(entries: readonly E[]): (E | AssembleGroup)[] {
  const collapsed = collapse(entries);
  const calls: AssembleCall[] = [];
  for (const e of collapsed) {
    const c = callOf(e);
    if (c) calls.push(c);
  }
  const byId = new Map(group(calls).map((g) => [g.id, g]));
  const out: (E | AssembleGroup)[] = [];
  const placed = new Set<string>();
  for (const e of collapsed) {
    const c = callOf(e);
    if (!c) {
      out.push(e);
      continue;
    }
    const gid = groupId(c);
    if (placed.has(gid)) continue;
    placed.add(gid);
    const g = byId.get(gid);
    if (g) out.push(g);
  }
  return out;
}

export function taskCalls(turns: readonly { entries: readonly EntryLike[] }[]): AssembleCall[] {
  const newest = new Map<string, AssembleCall>();
  for (const t of turns) {
    for (const e of t.entries) {
      const c = callOf(e);
      if (c) newest.set(c.call_id, c);
    }
  }
  // A map keeps the order of first insertion, so this is the order of first appearance.
  return [...newest.values()];
}

export const ROLE_LABELS: Readonly<Record<string, string>> = {
  coordination: "진행·역할 배정",
  plan: "계획",
  design: "설계",
  implement: "구현",
  review: "검토",
  research: "자료 분석",
  alternative: "대안",
};

export const STATUS_LABELS: Readonly<Record<string, string>> = {
  waiting: "자원·예산 대기",
  permission: "권한 확인 대기",
  staged: "임시 작성 완료",
  applied: "원본 반영 완료",
  running: "검토 중",
  done: "검토 완료",
  failed: "협업 실패",
  stopped: "중단됨",
  limited: "한도 도달",
};

const FAILURE_LABELS: Readonly<Record<string, string>> = {
  connection: "연결 실패",
  authentication: "인증 실패",
  output_limit: "응답 생성 한도",
  incomplete_stream: "응답 중단",
  provider_interrupted: "응답 중단",
  rate_limit: "이용 제한",
};

const own = (m: Readonly<Record<string, string>>, k: string | undefined) => (k !== undefined && Object.hasOwn(m, k) ? m[k] : undefined);

export function roleLabel(role: string | undefined): string {
  return own(ROLE_LABELS, role) ?? "";
}

export function sourceLabel(source: unknown): string {
  return source === "plan" ? "플랜" : source === "byok" ? "BYOK" : "경로 미확인";
}

export function failureLabel(code: string | undefined): string {
  return own(FAILURE_LABELS, code) ?? "협업 실패";
}

export function statusLabel(c: AssembleCall): string {
  const st = c.status ?? "";
  if (c.step === "handoff") {
    const h = own(
      { done: "리더에게 결과 전달", failed: "리더에게 실패 전달", stopped: "협업 중단", limited: "리더에게 한도 도달 전달" },
      st,
    );
    if (h) return h;
  }
  if (c.step === "tool" && c.decision === "tool_batch_limit") return "다음 응답에서 재요청 필요";
  if (st === "failed" && c.decision === "version_conflict") return "변경 충돌";
  if (st === "failed" && c.decision === "permission_denied") return "반영 거부";
  if (c.step === "tool") {
    if (st === "running") return "도구 실행 중";
    if (st === "done") return "도구 실행 완료";
  }
  if (st === "failed") return failureLabel(c.error_code);
  if (st === "done" && c.finish_reason === "tool_calls" && c.role !== "coordination") return "도구 요청 완료";
  if (c.phase === "planning") {
    if (st === "running") return "착수 회의 중";
    if (st === "done") return c.role === "coordination" ? "계획 응답 완료" : "협의 응답 완료";
  }
  if (c.role !== "review") {
    if (st === "running") return "협업 중";
    if (st === "done") return "협업 응답 완료";
  }
  return own(STATUS_LABELS, st) ?? "";
}

const PLACE_RESULT = /^(.*) · (\d+)개 결과$/s;

export function displayText(c: AssembleCall): string {
  if (c.handoff) return typeof c.handoff.result === "string" ? c.handoff.result : "";
  if (c.handoff_error) return c.handoff_error;
  const text = typeof c.text === "string" ? c.text : "";
  if (c.step === "tool" && (c.tool === "list_files" || c.tool === "grep_files")) {
    const m = PLACE_RESULT.exec(text);
    if (m) {
      const place = m[1] === "." ? "작업 폴더" : m[1];
      return place + "에서 " + (c.tool === "list_files" ? "파일·폴더" : "일치하는 줄") + " " + m[2] + "개 확인";
    }
  }
  return text;
}

export interface Candidate {
  id: string;
  label?: string;
  source?: unknown;
  unverified?: unknown;
  [key: string]: unknown;
}

export function candidates<M extends Candidate>(list: readonly M[], leader: string): M[] {
  return list.filter((m) => m.id !== leader && m.source !== "demo" && !m.unverified);
}

export interface PlanBudget {
  usd: number;
  remainingPercent: number;
}

export function planBudget(usage: unknown, percent: number): PlanBudget | null {
  const u = (usage && typeof usage === "object" ? usage : {}) as Record<string, unknown>;
  if (u.unlimited === true) return null;
  const week = (u.week && typeof u.week === "object" ? u.week : {}) as Record<string, unknown>;
  const pricing = (u.pricing && typeof u.pricing === "object" ? u.pricing : {}) as Record<string, unknown>;
  const cap = week.cap_milli;
  const spent = week.spent_milli;
  const rate = pricing.milli_credits_per_usd;
  if (typeof cap !== "number" || !Number.isSafeInteger(cap) || cap <= 0) return null;
  if (typeof rate !== "number" || !Number.isFinite(rate) || rate <= 0) return null;
  if (typeof spent !== "number" || !Number.isFinite(spent)) return null;
  if (!(percent > 0 && percent <= 100)) return null;
  const usd = Math.floor((cap * percent) / 100) / rate;
  const remainingPercent = Math.min(100, Math.max(0, ((cap - spent) * 100) / cap));
  return { usd, remainingPercent };
}

export function formatMoney(usd: number): string {
  const max = Math.abs(usd) < 0.1 ? 4 : 2;
  return new Intl.NumberFormat("en-US", {
    style: "currency",
    currency: "USD",
    minimumFractionDigits: 2,
    maximumFractionDigits: max,
  }).format(usd);
}
