// What the subscription section decides from the broker's record and the account's plan view: the
// card to show, which plans may be picked, when a checkout counts as done, and the texts of failed
// payment actions.
import type { PlanView } from "../onboarding/planFormat";
import { SESSION_EXPIRED_TEXT, UNREACHABLE_TEXT } from "../onboarding/planFormat";
import { formatWon, tierName } from "./format";

export interface BrokerPlan {
  code: string;
  price: number;
  capLabel?: string;
  ready?: boolean;
}

export interface BrokerSubscription {
  id?: string | number;
  plan: string;
  state: string;
  nextBillingAt?: string;
  currentPeriodEnd?: string;
  cardCompany?: string;
  cardNumber?: string;
  graceEndsAt?: string;
  graceEstimated?: boolean;
  retryUntil?: string;
}

export interface BrokerSummary {
  enabled: boolean;
  plans: BrokerPlan[];
  subscription?: BrokerSubscription;
}

export interface WaitRecord {
  plan: string;
  amount: number;
  prevId: string | number | null;
  since: number;
}

export type CardMode = "none" | "failed" | "waiting" | "change" | "active" | "pick";

const str = (v: unknown) => (typeof v === "string" ? v : "");

// The broker's answer as this section reads it; anything unusable is dropped, not guessed.
export function brokerSummaryOf(v: unknown): BrokerSummary | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  const plans: BrokerPlan[] = [];
  for (const p of Array.isArray(o.plans) ? o.plans : []) {
    if (!p || typeof p !== "object" || typeof p.code !== "string") continue;
    plans.push({
      code: p.code,
      price: typeof p.price === "number" ? p.price : 0,
      capLabel: str(p.capLabel) || undefined,
      ready: p.ready === true,
    });
  }
  const s = o.subscription as Record<string, unknown> | null | undefined;
  let subscription: BrokerSubscription | undefined;
  if (s && typeof s === "object" && typeof s.plan === "string") {
    subscription = {
      id: typeof s.id === "string" || typeof s.id === "number" ? s.id : undefined,
      plan: s.plan,
      state: str(s.state),
      nextBillingAt: str(s.nextBillingAt) || undefined,
      currentPeriodEnd: str(s.currentPeriodEnd) || undefined,
      cardCompany: str(s.cardCompany) || undefined,
      cardNumber: str(s.cardNumber) || undefined,
      graceEndsAt: str(s.graceEndsAt) || undefined,
      graceEstimated: s.graceEstimated === true,
      retryUntil: str(s.retryUntil) || undefined,
    };
  }
  return { enabled: o.enabled === true, plans, subscription };
}

export function brokerCardMode(
  signedIn: boolean,
  summary: BrokerSummary | null,
  kind: PlanView["kind"],
  waiting: boolean,
  changing: boolean,
): CardMode {
  if (!signedIn || kind === "logged-out" || !summary) return "none";
  const sub = summary.subscription;
  if (sub?.state === "past_due") return "failed";
  if (waiting) return "waiting";
  if (sub && (sub.state === "active" || sub.state === "canceling")) {
    return changing && summary.enabled && higherPlans(summary, sub.plan).length > 0 ? "change" : "active";
  }
  if (kind === "active" || kind === "canceled" || kind === "past_due") return "none";
  return summary.enabled ? "pick" : "none";
}

export function higherPlans(summary: BrokerSummary, code: string): BrokerPlan[] {
  const at = summary.plans.findIndex((p) => p.code === code);
  if (at < 0) return [];
  return summary.plans.slice(at + 1).filter((p) => p.ready);
}

export function defaultPlanChoice(summary: BrokerSummary, current: string | null): string | null {
  if (current === null) return summary.plans.find((p) => p.ready)?.code ?? null;
  return higherPlans(summary, current)[0]?.code ?? null;
}

export interface PickRow {
  code: string;
  name: string;
  price: string;
  cap: string;
  mark: string;
  on: boolean;
  cur: boolean;
  selectable: boolean;
  tag: string;
  tagHold: boolean;
}

export function pickRows(summary: BrokerSummary, selected: string | null, current: string | null): PickRow[] {
  const at = current === null ? -1 : summary.plans.findIndex((p) => p.code === current);
  const suggested = current === null ? defaultPlanChoice(summary, null) : null;
  return summary.plans.map((p, i) => {
    const base = { code: p.code, name: tierName(p.code), price: formatWon(p.price), cap: p.capLabel ?? "", on: false, cur: false };
    if (p.code === current) return { ...base, mark: "[=]", cur: true, selectable: false, tag: "지금", tagHold: true };
    if (!p.ready) return { ...base, mark: "[ ]", selectable: false, tag: "준비 중", tagHold: true };
    if (i < at) return { ...base, mark: "[ ]", selectable: false, tag: "끝난 뒤", tagHold: true };
    const on = p.code === selected;
    const tag = current !== null ? "오늘 변경" : p.code === suggested ? "추천" : "";
    return { ...base, mark: on ? "[•]" : "[ ]", on, selectable: true, tag, tagHold: false };
  });
}

// The user's choice while it can still be picked, else the suggested plan.
export function selectedPlan(summary: BrokerSummary, choice: string | null, current: string | null): string | null {
  const selectable = pickRows(summary, null, current)
    .filter((r) => r.selectable)
    .map((r) => r.code);
  if (choice !== null && selectable.includes(choice)) return choice;
  return defaultPlanChoice(summary, current);
}

export function checkoutConfirmed(summary: BrokerSummary, wait: WaitRecord): boolean {
  const sub = summary.subscription;
  return !!sub && sub.state === "active" && sub.id !== undefined && sub.id !== wait.prevId;
}

const CHECKOUT_TEXTS: Record<string, string> = {
  PAYMENTS_DISABLED: "지금은 결제를 받지 않고 있어요",
  PAST_DUE: "결제가 되지 않은 구독이 있어요 — 그로블에서 다시 결제해 주세요",
  ALREADY_SUBSCRIBED: "이미 이 요금제를 이용 중이에요",
  DOWNGRADE_LATER: "낮은 요금제는 지금 구독이 끝난 뒤에 결제해 주세요",
  PLAN_NOT_READY: "아직 준비 중인 요금제예요",
  UNKNOWN_PLAN: "알 수 없는 요금제예요",
  browser_failed: "브라우저를 열지 못했어요",
  bad_checkout_url: "그로블 주소가 아니어서 열지 않았어요",
  bad_lookup_url: "그로블 주소가 아니어서 열지 않았어요",
  plan_unconfigured: "미렐 계정에 로그인한 뒤 결제할 수 있어요",
  not_logged_in: "미렐 계정에 로그인한 뒤 결제할 수 있어요",
};

export function checkoutErrorText(status: number, code: string): string {
  if (status === 401) return SESSION_EXPIRED_TEXT;
  return Object.hasOwn(CHECKOUT_TEXTS, code) ? CHECKOUT_TEXTS[code] : UNREACHABLE_TEXT;
}

const SUPPORT_SENTENCE = " — 남은 기간 환불은 " + __DOVRIK_SUPPORT_EMAIL__ + " 으로 요청해 주세요";

const REFUND_TEXTS: Record<string, string> = {
  USED: "결제한 뒤 이용한 기록이 있어 7일 환불 대상이 아니에요" + SUPPORT_SENTENCE,
  EXPIRED: "결제 후 7일이 지나 7일 환불 대상이 아니에요" + SUPPORT_SENTENCE,
  REQUESTED: "이미 환불을 신청한 결제예요",
  REFUNDED: "이미 환불된 결제예요",
  NOT_CURRENT: "지금 이용 중인 기간의 결제가 아니에요",
  NOT_FOUND: "결제를 찾을 수 없어요",
  BAD_PAYMENT: "결제를 찾을 수 없어요",
  plan_unconfigured: "미렐 계정에 로그인한 뒤 신청할 수 있어요",
  not_logged_in: "미렐 계정에 로그인한 뒤 신청할 수 있어요",
};

export function refundErrorText(status: number, code: string): string {
  if (status === 401) return SESSION_EXPIRED_TEXT;
  return Object.hasOwn(REFUND_TEXTS, code) ? REFUND_TEXTS[code] : "환불 신청을 보내지 못했어요, 잠시 후 다시 시도해 주세요";
}
