// Won amounts, Seoul dates in the broker card's short forms, and the Korean particles that follow a
// plan's name (the name decides: "라이트가", "프리미엄이").
import { planLabel, seoulParts } from "../onboarding/planFormat";

export function tierName(code: string): string {
  return code === "heavy" ? "헤비" : planLabel(code);
}

export function formatWon(amount: number): string {
  const n = Number.isFinite(amount) ? Math.trunc(amount) : 0;
  return n.toLocaleString("ko-KR") + "원";
}

export function dotDate(v: unknown): string {
  const p = seoulParts(v);
  return p ? `${p.year}. ${p.month}. ${p.day}.` : "";
}

export function dotMonthDay(v: unknown): string {
  const p = seoulParts(v);
  return p ? `${p.month}. ${p.day}.` : "";
}

export function monthDay(v: unknown): string {
  const p = seoulParts(v);
  return p ? `${p.month}월 ${p.day}일` : "";
}

const HANGUL_FIRST = 0xac00;
const HANGUL_LAST = 0xd7a3;
const RIEUL_FINAL = 8;

// The final consonant's index (0 for none); a last character that is no Hangul syllable has none.
function finalOf(word: string): number {
  const last = [...word].at(-1);
  const cp = last ? last.codePointAt(0)! : 0;
  if (cp < HANGUL_FIRST || cp > HANGUL_LAST) return 0;
  return (cp - HANGUL_FIRST) % 28;
}

export const withSubject = (w: string) => w + (finalOf(w) ? "이" : "가");
export const withTopic = (w: string) => w + (finalOf(w) ? "은" : "는");
export function withDirection(w: string): string {
  const f = finalOf(w);
  return w + (f === 0 || f === RIEUL_FINAL ? "로" : "으로");
}
