// Labels and texts for plans, payments and the account's subscription, shared by the first-run flow,
// the settings dialog and the subscription panel. Every date the user reads is a Seoul date: billing
// happens there, whatever the machine's own zone.

const PLAN_LABELS: Record<string, string> = { free: "무료", lite: "라이트", standard: "스탠다드", premium: "프리미엄", dev: "개발" };

export function planLabel(code: string): string {
  return PLAN_LABELS[code] ?? code;
}

const DAY_MS = 86_400_000;

const seoulFormat = new Intl.DateTimeFormat("en-US", { timeZone: "Asia/Seoul", year: "numeric", month: "numeric", day: "numeric" });

function parseTime(v: unknown): Date | null {
  if (typeof v !== "string" || v === "") return null;
  const t = new Date(v);
  return Number.isNaN(t.getTime()) ? null : t;
}

export interface DayParts {
  year: number;
  month: number;
  day: number;
}

export function seoulParts(v: unknown): DayParts | null {
  const t = parseTime(v);
  if (!t) return null;
  const parts = seoulFormat.formatToParts(t);
  const get = (k: string) => Number(parts.find((x) => x.type === k)?.value);
  return { year: get("year"), month: get("month"), day: get("day") };
}

export function seoulDate(v: unknown): string {
  const p = seoulParts(v);
  return p ? p.year + "년 " + p.month + "월 " + p.day + "일" : "";
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const whole = (v: unknown) => Math.trunc(num(v));
const text = (v: unknown) => (typeof v === "string" ? v : "");

export const groupedKo = (n: number) => n.toLocaleString("ko-KR");

export type Tone = "ok" | "warn" | "fail" | "muted";

export interface PaymentRow {
  day: string;
  label: string;
  struck: boolean;
  badge: string;
  tone: Tone;
  note: string;
  refundId?: number;
}

export interface PaymentRecord {
  id?: unknown;
  plan?: unknown;
  amount?: unknown;
  discount?: unknown;
  status?: unknown;
  reason?: unknown;
  retrying?: unknown;
  at?: unknown;
  refunded?: unknown;
  refundRequested?: unknown;
  refund?: unknown;
}

export function paymentRow(p: PaymentRecord): PaymentRow {
  let label = planLabel(text(p.plan)) + " · " + groupedKo(num(p.amount)) + "원";
  if (typeof p.discount === "number" && Number.isFinite(p.discount) && p.discount > 0) {
    label += " (할인 " + groupedKo(Math.trunc(p.discount)) + "원)";
  }
  const row: PaymentRow = { day: seoulDate(p.at), label, struck: false, badge: "[#] 완료", tone: "ok", note: "", refundId: undefined };
  if (p.status === "failed") {
    return { ...row, badge: "[!] 실패", tone: "fail", note: [text(p.reason), p.retrying ? "재시도 예정" : ""].filter(Boolean).join(" · ") };
  }
  if (p.status === "refunded") {
    const back = num(p.refunded) > 0 ? " " + groupedKo(num(p.refunded)) + "원" : "";
    return { ...row, badge: "[-] 환불" + back, tone: "muted", struck: true };
  }
  if (p.refundRequested) return { ...row, badge: "[~] 환불 요청됨", tone: "warn" };
  const id = p.refund && typeof p.refund === "object" ? (p.refund as { id?: unknown }).id : undefined;
  if (typeof id === "number" && Number.isInteger(id) && id > 0) row.refundId = id;
  return row;
}

// The service's own subscription record; members it may leave out or null.
export interface Subscription {
  plan?: string;
  amount?: number | null;
  status?: string;
  nextBillingAt?: string;
  currentPeriodEnd?: string | null;
  hasCard?: boolean;
  cardCompany?: string | null;
  cardNumber?: string | null;
  failureCount?: unknown;
  maxAttempts?: unknown;
  retryIntervalDays?: unknown;
  scheduled?: { plan?: string; amount?: number; at?: string } | null;
}

export interface SubscriptionView {
  logged_in?: boolean;
  plan?: string;
  amount?: number | null;
  subscription?: Subscription | null;
}

export function retriesLeft(s: Subscription): number | null {
  const max = whole(s.maxAttempts);
  if (max <= 0) return null;
  return Math.min(max, Math.max(0, max - whole(s.failureCount)));
}

export function finalRetryDate(s: Subscription): string | null {
  const left = retriesLeft(s);
  const next = parseTime(s.nextBillingAt);
  if (left === null || left < 1 || !next) return null;
  const interval = Math.max(0, whole(s.retryIntervalDays));
  return new Date(next.getTime() + (left - 1) * interval * DAY_MS).toISOString();
}

export function declinedNotice(left: number | null, finalDate: string): string {
  const head = "카드사 승인이 거절됐어요.";
  if (finalDate) return head + " 마지막 재시도는 " + finalDate + " 이고, 그때도 실패하면 무료 플랜으로 전환됩니다.";
  if (left === 0) return head + " 남은 재시도가 없어 곧 무료 플랜으로 전환됩니다.";
  return head;
}

export type PlanView =
  | { kind: "logged-out" }
  | { kind: "free"; plan: string }
  | {
      kind: "past_due";
      plan: string;
      nextBillingAt: string;
      remaining: number | null;
      retryIntervalDays: number;
      lastRetryAt: string | null;
    }
  | { kind: "canceled"; plan: string; endsAt: string }
  | { kind: "canceled-expired"; plan: string; endedAt: string }
  | {
      kind: "active";
      plan: string;
      amount: number | null;
      nextBillingAt: string;
      hasCard: boolean;
      cardCompany: string;
      cardNumber: string;
      scheduled: { plan: string; amount: number; at: string } | null;
    };

export function subscriptionState(signedIn: boolean, view: SubscriptionView | null | undefined, now: Date): PlanView {
  if (!signedIn || !view || !view.logged_in) return { kind: "logged-out" };
  const sub = view.subscription;
  const viewPlan = text(view.plan);
  if (!sub || !viewPlan || viewPlan === "free") return { kind: "free", plan: viewPlan || "free" };
  const plan = text(sub.plan) || viewPlan;
  if (sub.status === "past_due") {
    return {
      kind: "past_due",
      plan,
      nextBillingAt: text(sub.nextBillingAt),
      remaining: retriesLeft(sub),
      retryIntervalDays: Math.max(0, whole(sub.retryIntervalDays)),
      lastRetryAt: finalRetryDate(sub),
    };
  }
  if (sub.status === "canceled") {
    const end = parseTime(sub.currentPeriodEnd);
    if (end && end.getTime() <= now.getTime()) return { kind: "canceled-expired", plan, endedAt: text(sub.currentPeriodEnd) };
    return { kind: "canceled", plan, endsAt: text(sub.currentPeriodEnd) };
  }
  const sched = sub.scheduled;
  return {
    kind: "active",
    plan: viewPlan,
    amount: typeof view.amount === "number" && Number.isFinite(view.amount) ? view.amount : null,
    nextBillingAt: text(sub.nextBillingAt),
    hasCard: !!sub.hasCard,
    cardCompany: text(sub.cardCompany),
    cardNumber: text(sub.cardNumber),
    scheduled: sched && typeof sched === "object" ? { plan: text(sched.plan), amount: num(sched.amount), at: text(sched.at) } : null,
  };
}

export function isSignedOutCode(code: string): boolean {
  return code === "plan_unconfigured" || code === "not_logged_in";
}

export const SESSION_EXPIRED_TEXT = "로그인이 만료됐어요, 다시 로그인해 주세요";
export const UNREACHABLE_TEXT = "서버에 연결하지 못했어요";

export function subscriptionErrorText(code: string): string {
  if (code === "session_expired") return SESSION_EXPIRED_TEXT;
  if (code === "backend_unreachable" || code === "network") return UNREACHABLE_TEXT;
  return "구독 정보를 불러오지 못했습니다 (" + code + ")";
}

export function accountErrorText(status: number, error: string): string {
  if (status === 401) return SESSION_EXPIRED_TEXT;
  if (error === "browser_failed") return "브라우저를 열지 못했어요";
  return UNREACHABLE_TEXT;
}
