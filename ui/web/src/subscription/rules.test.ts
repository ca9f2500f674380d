import { describe, expect, it } from "vitest";
import { dotDate, dotMonthDay, formatWon, monthDay, tierName, withDirection, withSubject, withTopic } from "./format";
import {
  brokerCardMode,
  brokerSummaryOf,
  checkoutConfirmed,
  checkoutErrorText,
  defaultPlanChoice,
  pickRows,
  refundErrorText,
  selectedPlan,
  type BrokerSummary,
} from "./rules";

describe("formats", () => {
  it.each([
    [9900, "9,900원"],
    [12345.9, "12,345원"],
    [-1500.5, "-1,500원"],
    [0, "0원"],
    [1234567, "1,234,567원"],
    [NaN, "0원"],
  ])("formatWon(%d) = %s", (n, want) => {
    expect(formatWon(n)).toBe(want);
  });

  it.each([
    ["2026-12-31T20:00:00Z", "2027. 1. 1.", "1. 1.", "1월 1일"],
    ["2026-03-05T14:59:59Z", "2026. 3. 5.", "3. 5.", "3월 5일"],
    ["2026-03-05T15:00:00Z", "2026. 3. 6.", "3. 6.", "3월 6일"],
    ["", "", "", ""],
    ["garbage", "", "", ""],
  ])("Seoul dates of %s", (at, dot, short, md) => {
    expect([dotDate(at), dotMonthDay(at), monthDay(at)]).toEqual([dot, short, md]);
  });

  it.each([
    // word, subject, topic, direction
    ["라이트", "라이트가", "라이트는", "라이트로"],
    ["스탠다드", "스탠다드가", "스탠다드는", "스탠다드로"],
    ["프리미엄", "프리미엄이", "프리미엄은", "프리미엄으로"],
    ["헤비", "헤비가", "헤비는", "헤비로"],
    ["무료", "무료가", "무료는", "무료로"],
    ["서울", "서울이", "서울은", "서울로"], // ㄹ takes 로
    ["밖", "밖이", "밖은", "밖으로"],
    ["pro", "pro가", "pro는", "pro로"], // not Hangul: no final consonant
    ["", "가", "는", "로"],
  ])("particles after %s", (w, subj, topic, dir) => {
    expect([withSubject(w), withTopic(w), withDirection(w)]).toEqual([subj, topic, dir]);
  });

  it("tierName adds heavy and keeps unknown codes", () => {
    expect([tierName("heavy"), tierName("lite"), tierName("x")]).toEqual(["헤비", "라이트", "x"]);
  });
});

const plans = [
  { code: "lite", price: 9900, capLabel: "주 5시간", ready: true },
  { code: "standard", price: 29900, ready: true },
  { code: "heavy", price: 49900, ready: false },
  { code: "premium", price: 99000, ready: true },
];
const summary = (sub?: Partial<NonNullable<BrokerSummary["subscription"]>>, enabled = true): BrokerSummary => ({
  enabled,
  plans,
  subscription: sub ? { plan: "standard", state: "active", id: "s1", ...sub } : undefined,
});

describe("brokerCardMode", () => {
  it.each<{ name: string; args: Parameters<typeof brokerCardMode>; want: string }>([
    { name: "signed out", args: [false, summary(), "free", false, false], want: "none" },
    { name: "no summary", args: [true, null, "free", false, false], want: "none" },
    { name: "logged-out view", args: [true, summary(), "logged-out", false, false], want: "none" },
    { name: "past due wins over a wait", args: [true, summary({ state: "past_due" }), "active", true, true], want: "failed" },
    { name: "waiting", args: [true, summary(), "free", true, false], want: "waiting" },
    { name: "active", args: [true, summary({}), "active", false, false], want: "active" },
    { name: "canceling", args: [true, summary({ state: "canceling" }), "canceled", false, false], want: "active" },
    { name: "changing with higher plans", args: [true, summary({}), "active", false, true], want: "change" },
    { name: "changing at the top", args: [true, summary({ plan: "premium" }), "active", false, true], want: "active" },
    { name: "changing with checkout closed", args: [true, summary({}, false), "active", false, true], want: "active" },
    { name: "a subscription outside the broker", args: [true, summary(), "active", false, false], want: "none" },
    { name: "past due outside the broker", args: [true, summary(), "past_due", false, false], want: "none" },
    { name: "free with checkout open", args: [true, summary(), "free", false, false], want: "pick" },
    { name: "free with checkout closed", args: [true, summary(undefined, false), "free", false, false], want: "none" },
  ])("$name", ({ args, want }) => {
    expect(brokerCardMode(...args)).toBe(want);
  });
});

describe("plan picking", () => {
  it("without a current plan the first ready plan is suggested and a plan not ready is never selectable", () => {
    const s = summary();
    expect(defaultPlanChoice(s, null)).toBe("lite");
    const rows = pickRows(s, "lite", null);
    expect(rows.map((r) => [r.code, r.mark, r.selectable, r.tag, r.tagHold])).toEqual([
      ["lite", "[•]", true, "추천", false],
      ["standard", "[ ]", true, "", false],
      ["heavy", "[ ]", false, "준비 중", true],
      ["premium", "[ ]", true, "", false],
    ]);
    expect(rows[0]).toMatchObject({ name: "라이트", price: "9,900원", cap: "주 5시간", on: true });
    expect(selectedPlan(s, "heavy", null)).toBe("lite");
    expect(selectedPlan(s, "premium", null)).toBe("premium");
  });

  it("in a change the current plan is marked, lower ones wait, only ready higher ones change today", () => {
    const s = summary({ plan: "standard" });
    expect(defaultPlanChoice(s, "standard")).toBe("premium");
    expect(pickRows(s, "premium", "standard").map((r) => [r.code, r.mark, r.cur, r.selectable, r.tag])).toEqual([
      ["lite", "[ ]", false, false, "끝난 뒤"],
      ["standard", "[=]", true, false, "지금"],
      ["heavy", "[ ]", false, false, "준비 중"],
      ["premium", "[•]", false, true, "오늘 변경"],
    ]);
    expect(selectedPlan(s, "lite", "standard")).toBe("premium");
    expect(defaultPlanChoice(summary({ plan: "premium" }), "premium")).toBeNull();
  });

  it("a checkout is confirmed by a new active subscription only", () => {
    const wait = { plan: "lite", amount: 9900, prevId: "s1", since: 0 };
    expect(checkoutConfirmed(summary({ id: "s2" }), wait)).toBe(true);
    expect(checkoutConfirmed(summary({ id: "s1" }), wait)).toBe(false);
    expect(checkoutConfirmed(summary({ id: "s2", state: "past_due" }), wait)).toBe(false);
    expect(checkoutConfirmed(summary(), { ...wait, prevId: null })).toBe(false);
    expect(checkoutConfirmed(summary({ id: "s1" }), { ...wait, prevId: null })).toBe(true);
  });

  it("the broker's answer keeps only what it can read", () => {
    expect(brokerSummaryOf(null)).toBeNull();
    expect(
      brokerSummaryOf({ enabled: "yes", plans: [{ code: 3 }, { code: "lite", ready: 1 }], subscription: { state: "active" } }),
    ).toEqual({
      enabled: false,
      plans: [{ code: "lite", price: 0, capLabel: undefined, ready: false }],
      subscription: undefined,
    });
  });
});

describe("payment error texts", () => {
  it.each([
    [401, "PAST_DUE", "로그인이 만료됐어요, 다시 로그인해 주세요"],
    [409, "PAST_DUE", "결제가 되지 않은 구독이 있어요 — 그로블에서 다시 결제해 주세요"],
    [400, "UNKNOWN_PLAN", "알 수 없는 요금제예요"],
    [502, "bad_lookup_url", "그로블 주소가 아니어서 열지 않았어요"],
    [503, "not_logged_in", "미렐 계정에 로그인한 뒤 결제할 수 있어요"],
    [500, "toString", "서버에 연결하지 못했어요"],
    [502, "HTTP 502", "서버에 연결하지 못했어요"],
  ])("checkout %i %s", (status, code, want) => {
    expect(checkoutErrorText(status, code)).toBe(want);
  });

  it.each([
    [401, "USED", "로그인이 만료됐어요, 다시 로그인해 주세요"],
    [409, "REQUESTED", "이미 환불을 신청한 결제예요"],
    [400, "BAD_PAYMENT", "결제를 찾을 수 없어요"],
    [503, "plan_unconfigured", "미렐 계정에 로그인한 뒤 신청할 수 있어요"],
    [500, "constructor", "환불 신청을 보내지 못했어요, 잠시 후 다시 시도해 주세요"],
  ])("refund %i %s", (status, code, want) => {
    expect(refundErrorText(status, code)).toBe(want);
  });

  it("the refund refusals for used or late payments point to support", () => {
    expect(refundErrorText(409, "USED")).toMatch(
      /^결제한 뒤 이용한 기록이 있어 7일 환불 대상이 아니에요 — 남은 기간 환불은 \S+@\S+ 으로 요청해 주세요$/,
    );
    expect(refundErrorText(409, "EXPIRED")).toMatch(/^결제 후 7일이 지나 7일 환불 대상이 아니에요 — 남은 기간 환불은 /);
  });
});
