// How full the selected conversation's model context is, as the top bar's gauge draws it.
export type GaugeTone = "ok" | "warn" | "danger" | "unknown";

export const WARN_SHARE = 0.6;
export const DANGER_SHARE = 0.85;
// A nearly empty context still shows a sliver, so the ring never looks unused.
export const MIN_DRAWN = 0.02;

export interface Gauge {
  used: number;
  limit: number;
  hasLimit: boolean;
  share: number;
  drawn: number;
  percentText: string;
  tone: GaugeTone;
}

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0);

export function gaugeOf(contextTokens: unknown, contextLimit: unknown): Gauge {
  const used = num(contextTokens);
  const limit = num(contextLimit);
  const hasLimit = limit > 0;
  const share = hasLimit ? Math.min(used / limit, 1) : 0;
  const percent = Math.round(share * 100);
  const percentText = percent === 0 && used > 0 ? "<1%" : percent + "%";
  const drawn = share > 0 ? Math.max(share, MIN_DRAWN) : 0;
  const tone: GaugeTone = !hasLimit ? "unknown" : share >= DANGER_SHARE ? "danger" : share >= WARN_SHARE ? "warn" : "ok";
  return { used, limit, hasLimit, share, drawn, percentText, tone };
}

export const grouped = (n: number): string => n.toLocaleString();

// A task's cost as the details show it; the part estimated for replies whose usage never came
// (cut, stopped or given up) is said to be an estimate.
export function costText(cost: unknown, estimated: unknown): string {
  const total = num(cost);
  const est = Math.min(num(estimated), total);
  const text = `$${total.toFixed(4)}`;
  if (est <= 0) return text;
  return est >= total ? `${text} (추정)` : `${text} (추정 $${est.toFixed(4)} 포함)`;
}
