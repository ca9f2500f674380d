// The composer's rules that need no screen: placeholder, steering state, the collaboration
// check, the settings summary and the figures the settings panel shows.
import type { AssembleConfig, ModelInfo } from "../api/types";

export const REASONING_LABELS: Readonly<Record<string, string>> = {
  off: "끔",
  on: "켬",
  minimal: "최소",
  low: "낮음",
  medium: "중간",
  high: "높음",
  xhigh: "매우 높음",
  max: "최대",
};

export function reasoningLabel(level: string): string {
  return Object.hasOwn(REASONING_LABELS, level) ? REASONING_LABELS[level] : level;
}

export const GATE_MODES = [
  { id: "auto", description: "검증 결과에 따라 자동으로 진행" },
  { id: "accept", description: "승인 요청을 확인하며 진행" },
] as const;

export function placeholder(o: { gateOpen?: boolean; answering?: boolean; kind: "chat" | "code"; followup?: boolean }): string {
  if (o.gateOpen) return "다른 방향을 적으면 수정 반영으로 보냅니다… (⌘/Ctrl+⏎ 전송)";
  if (o.answering) return "답을 입력하세요… (⌘/Ctrl+⏎ 전송)";
  if (o.kind === "code" && o.followup) return "이어서 지시를 입력하세요… (⌘/Ctrl+⏎ 전송)";
  if (o.kind === "chat") return "메시지를 입력하세요… (⌘/Ctrl+⏎ 전송)";
  return "지시를 입력하세요…  (⌘/Ctrl+⏎ 전송)";
}

// A send waits this long before the composer offers to give it up: as long as the state poll waits
// before it calls the orchestrator unanswered.
export const SEND_STALL_MS = 4000;

export type Steering = "none" | "blocked" | "send";

export function steeringState(o: {
  running: boolean;
  gateOpen: boolean;
  steer: boolean;
  hasInterrupt: boolean;
  text: string;
  chips: number;
}): Steering {
  if (!o.running || o.gateOpen || !o.steer || o.hasInterrupt || o.text.trim() === "") return "none";
  return o.chips > 0 ? "blocked" : "send";
}

export const ASSEMBLE_INVALID = "[!] 어셈블 설정에서 진행 모델과 다른 참여 모델을 선택해 주세요.";

export function assembleInvalid(a: AssembleConfig | undefined, selected: string, allowed: readonly ModelInfo[]): boolean {
  if (!a || !a.enabled) return false;
  if (a.models.length === 0) return true;
  return a.models.some((m) => m === selected || !allowed.some((x) => x.id === m));
}

// Whether a send may go now; the interrupt button bypasses the steering rule.
export function canSend(o: {
  text: string;
  chips: number;
  running: boolean;
  gateOpen: boolean;
  steering: Steering;
  interrupt: boolean;
  extracting: boolean;
  busy: boolean;
  invalid: boolean;
}): boolean {
  if (o.text.trim() === "" && o.chips === 0) return false;
  if (o.running && !o.gateOpen && o.steering !== "send" && !o.interrupt) return false;
  return !o.extracting && !o.busy && !o.invalid;
}

export function formatContext(n: unknown): string {
  if (typeof n !== "number" || !Number.isFinite(n) || n <= 0) return "";
  if (n >= 1_000_000) {
    const m = n / 1_000_000;
    return (Number.isInteger(m) ? String(m) : m.toFixed(1)) + "M";
  }
  if (n >= 1000) return Math.round(n / 1000) + "K";
  return String(n);
}

export interface Levels {
  levels: string[];
  def?: string;
}

export function levelsOf(m: ModelInfo | undefined): Levels {
  const r = m?.reasoning as { levels?: unknown; default?: unknown } | undefined;
  const levels = Array.isArray(r?.levels) ? r.levels.filter((l): l is string => typeof l === "string") : [];
  return { levels, def: typeof r?.default === "string" ? r.default : undefined };
}

// What one code turn may spend before it stops and asks (model requests and US dollars), and what
// a task may spend between two says of the user.
export interface TurnCaps {
  requests: number;
  costUSD: number;
  // Absent from a server that has no task cap.
  taskCostUSD?: number;
}

// The caps the settings answer names; none until it has come.
export function turnCapsOf(settings: Record<string, unknown> | undefined): TurnCaps | undefined {
  const requests = settings?.turn_max_requests;
  const cost = settings?.turn_max_cost_usd;
  const task = settings?.task_max_cost_usd;
  if (typeof requests !== "number" || typeof cost !== "number" || requests <= 0 || cost <= 0) return undefined;
  return typeof task === "number" && task > 0 ? { requests, costUSD: cost, taskCostUSD: task } : { requests, costUSD: cost };
}

function dollars(usd: number): string {
  return Number.isInteger(usd) ? String(usd) : usd.toFixed(2);
}

export function turnCapsLabel(c: TurnCaps): string {
  const turn = `턴당 모델 요청 ${c.requests}회·$${dollars(c.costUSD)}`;
  return c.taskCostUSD ? `${turn} · 작업 한도 $${dollars(c.taskCostUSD)}` : turn;
}

export function summaryParts(o: {
  kind: "chat" | "code";
  mode: string;
  model: ModelInfo | undefined;
  reasoning?: string;
  assemble?: AssembleConfig;
  turnCaps?: TurnCaps;
}): { text: string; strong?: boolean }[] {
  const parts: { text: string; strong?: boolean }[] = [];
  if (o.kind === "code") parts.push({ text: o.mode });
  if (o.model) parts.push({ text: o.model.label || o.model.id, strong: true });
  const { levels, def } = levelsOf(o.model);
  if (levels.length) {
    const shown = o.reasoning && levels.includes(o.reasoning) ? o.reasoning : def;
    if (shown) parts.push({ text: "추론 " + reasoningLabel(shown) });
  }
  if (o.assemble?.enabled) parts.push({ text: "어셈블 " + o.assemble.models.length });
  if (o.kind === "code" && o.turnCaps) parts.push({ text: turnCapsLabel(o.turnCaps) });
  return parts;
}

// What happens to attached images: code tasks keep them as files; a chat sends them to a model that
// sees images, and warns when the model reads text only.
export function imageNotice(kind: "chat" | "code", hasImages: boolean, model: ModelInfo | undefined): { text: string; ok: boolean } | null {
  if (!hasImages) return null;
  if (kind === "code") return { text: "[i] 이미지는 워크스페이스에 파일로 저장됩니다.", ok: true };
  if (model?.vision) return { text: `[i] ${model.label || model.id}에 이미지가 함께 전송됩니다.`, ok: true };
  return {
    text: `[!] ${model ? model.label || model.id : "이 모델"}은(는) 텍스트 전용 — 이미지 내용은 전달되지 않습니다.`,
    ok: false,
  };
}
