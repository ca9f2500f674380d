// Collaboration settings of a conversation: defaults, the normalisation of what the server sent,
// and removal of the lead model from the participants.
export interface AssembleConfig {
  enabled: boolean;
  models: string[];
  max_calls: number;
  max_cost_usd: number;
  max_week_percent: number;
}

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
