// Reasoning levels and the sub-session policy the composer sends.
import type { ModelInfo, ModelReasoning, SubsessionPolicy } from "../api/types";
import { KEYS, readStoredJson, writeStored } from "./storage";

export const LEVELS = ["on", "off", "minimal", "low", "medium", "high", "xhigh", "max"] as const;

export function readReasoningPrefs(): Record<string, string> {
  const v = readStoredJson<unknown>(KEYS.reasoning, {});
  const out: Record<string, string> = {};
  if (typeof v !== "object" || v === null || Array.isArray(v)) return out;
  for (const [k, level] of Object.entries(v as Record<string, unknown>)) {
    if (typeof level === "string" && (LEVELS as readonly string[]).includes(level)) out[k] = level;
  }
  return out;
}

export function writeReasoningPrefs(p: Record<string, string>): void {
  writeStored(KEYS.reasoning, JSON.stringify(p));
}

export function resolveModel(models: readonly ModelInfo[] | undefined, id: string): ModelInfo | undefined {
  if (!models || models.length === 0) return undefined;
  return models.find((m) => m.id === id) ?? models[0];
}

// Stored choice if still offered, else the model's default; none without levels.
export function effectiveReasoning(model: ModelInfo | undefined, prefs: Record<string, string>): string | undefined {
  const r = model?.reasoning as ModelReasoning | undefined;
  const levels = Array.isArray(r?.levels) ? r.levels : [];
  if (!model || levels.length === 0) return undefined;
  const stored = prefs[model.id];
  if (stored && levels.includes(stored)) return stored;
  return r?.default;
}

export function normalizePolicy(v: unknown): SubsessionPolicy {
  if (typeof v !== "object" || v === null || Array.isArray(v)) return {};
  const o = v as Record<string, unknown>;
  const out: SubsessionPolicy = {};
  if (o.disabled === true) out.disabled = true;
  if (Array.isArray(o.deny)) {
    const deny: string[] = [];
    for (const d of o.deny) if (typeof d === "string" && d !== "" && !deny.includes(d)) deny.push(d);
    if (deny.length) out.deny = deny;
  }
  return out;
}

export function isDefaultPolicy(p: SubsessionPolicy | undefined): boolean {
  return !p || (!p.disabled && !(p.deny && p.deny.length));
}

export function readPolicy(): SubsessionPolicy {
  return normalizePolicy(readStoredJson<unknown>(KEYS.subsessions, {}));
}

export function writePolicy(p: SubsessionPolicy): void {
  writeStored(KEYS.subsessions, JSON.stringify(normalizePolicy(p)));
}

// The stored policy when it is not default; {} to bring a task with its own policy back to
// default; else nothing.
export function policyToSend(stored: SubsessionPolicy, taskPolicy?: unknown): SubsessionPolicy | undefined {
  if (!isDefaultPolicy(stored)) return stored;
  if (taskPolicy !== undefined && !isDefaultPolicy(normalizePolicy(taskPolicy))) return {};
  return undefined;
}
