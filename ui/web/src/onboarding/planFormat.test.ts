import { describe, expect, it } from "vitest";
import {
  accountErrorText,
  declinedNotice,
  finalRetryDate,
  paymentRow,
  retriesLeft,
  seoulDate,
  subscriptionErrorText,
  subscriptionState,
} from "./planFormat";

describe("seoulDate", () => {
  it.each([
    ["2026-03-04T20:00:00Z", "2026년 3월 5일"], // 05:00 next morning in Seoul
    ["2026-03-04T14:59:59Z", "2026년 3월 4일"],
    ["2026-03-04T15:00:00Z", "2026년 3월 5일"],
    ["2026-12-31T16:00:00Z", "2027년 1월 1일"],
    ["2026-03-05T09:00:00+09:00", "2026년 3월 5일"],
    ["", ""],
    ["not a date", ""],
    [undefined, ""],
  ])("%s → %s", (at, want) => {
    expect(seoulDate(at)).toBe(want);
  });
});

describe("paymentRow", () => {
  it.each([
    {
      name: "done with a refundable id and a discount",
      p: { plan: "standard", amount: 29900, discount: 1000.7, status: "paid", at: "2026-03-04T20:00:00Z", refund: { id: 42 } },
      want: {
        day: "2026년 3월 5일",
        label: "스탠다드 · 29,900원 (할인 1,000원)",
        badge: "[#] 완료",
        tone: "ok",
        struck: false,
        note: "",
        refundId: 42,
      },
    },
    {
      name: "failed, retrying",
      p: { plan: "lite", amount: 9900, status: "failed", reason: "한도 초과", retrying: true, refund: { id: 1 } },
      want: { label: "라이트 · 9,900원", badge: "[!] 실패", tone: "fail", note: "한도 초과 · 재시도 예정", refundId: undefined },
    },
    {
      name: "failed without a reason",
      p: { plan: "lite", amount: 9900, status: "failed" },
      want: { note: "", tone: "fail" },
    },
    {
      name: "refunded is struck through with the amount back",
      p: { plan: "premium", amount: 59000, status: "refunded", refunded: 59000, refund: { id: 3 } },
      want: { badge: "[-] 환불 59,000원", tone: "muted", struck: true, refundId: undefined },
    },
    {
      name: "refund asked for",
      p: { plan: "pro", amount: 100, status: "paid", refundRequested: true, refund: { id: 3 } },
      want: { label: "pro · 100원", badge: "[~] 환불 요청됨", tone: "warn", refundId: undefined },
    },
    {
      name: "a zero, fractional or text refund id offers nothing; a zero discount is not shown",
      p: { plan: "lite", amount: 9900, discount: 0, status: "paid", refund: { id: 1.5 } },
      want: { label: "라이트 · 9,900원", refundId: undefined },
    },
  ])("$name", ({ p, want }) => {
    expect(paymentRow(p)).toMatchObject(want);
  });
});

describe("retries", () => {
  it.each([
    [{ maxAttempts: 4, failureCount: 6 }, 0],
    [{ maxAttempts: 4, failureCount: 1 }, 3],
    [{ maxAttempts: 4, failureCount: -3 }, 4],
    [{ maxAttempts: 0, failureCount: 0 }, null],
    [{ maxAttempts: "4", failureCount: 1 }, null],
    [{ maxAttempts: 3.9, failureCount: "x" }, 3],
  ])("retriesLeft(%o) = %s", (s, want) => {
    expect(retriesLeft(s)).toBe(want);
  });

  it.each([
    [{ maxAttempts: 4, failureCount: 1, retryIntervalDays: 2, nextBillingAt: "2026-05-01T00:00:00Z" }, "2026-05-05T00:00:00.000Z"],
    [{ maxAttempts: 4, failureCount: 3, retryIntervalDays: 2, nextBillingAt: "2026-05-01T00:00:00Z" }, "2026-05-01T00:00:00.000Z"],
    [{ maxAttempts: 4, failureCount: 1, retryIntervalDays: -2, nextBillingAt: "2026-05-01T00:00:00Z" }, "2026-05-01T00:00:00.000Z"],
    [{ maxAttempts: 4, failureCount: 4, retryIntervalDays: 2, nextBillingAt: "2026-05-01T00:00:00Z" }, null],
    [{ maxAttempts: 4, failureCount: 1, retryIntervalDays: 2, nextBillingAt: "soon" }, null],
  ])("finalRetryDate(%o) = %s", (s, want) => {
    expect(finalRetryDate(s)).toBe(want);
  });

  it("declinedNotice names the last retry, says none are left, or only the refusal", () => {
    expect(declinedNotice(2, "2026년 5월 5일")).toBe(
      "카드사 승인이 거절됐어요. 마지막 재시도는 2026년 5월 5일 이고, 그때도 실패하면 무료 플랜으로 전환됩니다.",
    );
    expect(declinedNotice(0, "")).toBe("카드사 승인이 거절됐어요. 남은 재시도가 없어 곧 무료 플랜으로 전환됩니다.");
    expect(declinedNotice(null, "")).toBe("카드사 승인이 거절됐어요.");
  });
});

describe("subscriptionState", () => {
  const now = new Date("2026-06-10T12:00:00Z");
  const sub = {
    plan: "standard",
    status: "active",
    nextBillingAt: "2026-07-01T00:00:00Z",
    hasCard: true,
    cardCompany: "국민",
    cardNumber: "1234",
  };
  it.each([
    { name: "signed out", signedIn: false, view: { logged_in: true, plan: "lite", subscription: sub }, want: { kind: "logged-out" } },
    { name: "view says signed out", signedIn: true, view: { logged_in: false }, want: { kind: "logged-out" } },
    { name: "no view", signedIn: true, view: null, want: { kind: "logged-out" } },
    {
      name: "no subscription",
      signedIn: true,
      view: { logged_in: true, plan: "lite", subscription: null },
      want: { kind: "free", plan: "lite" },
    },
    { name: "empty plan", signedIn: true, view: { logged_in: true, subscription: sub }, want: { kind: "free", plan: "free" } },
    {
      name: "active",
      signedIn: true,
      view: {
        logged_in: true,
        plan: "standard",
        amount: 29900,
        subscription: { ...sub, scheduled: { plan: "lite", amount: 9900, at: "x" } },
      },
      want: {
        kind: "active",
        plan: "standard",
        amount: 29900,
        hasCard: true,
        cardCompany: "국민",
        scheduled: { plan: "lite", amount: 9900, at: "x" },
      },
    },
    {
      name: "an unknown status counts as active",
      signedIn: true,
      view: { logged_in: true, plan: "standard", amount: null, subscription: { ...sub, status: "trialing", cardCompany: null } },
      want: { kind: "active", amount: null, cardCompany: "", scheduled: null },
    },
    {
      name: "past due",
      signedIn: true,
      view: {
        logged_in: true,
        plan: "standard",
        subscription: {
          ...sub,
          status: "past_due",
          maxAttempts: 4,
          failureCount: 1,
          retryIntervalDays: 2,
          nextBillingAt: "2026-05-01T00:00:00Z",
        },
      },
      want: { kind: "past_due", plan: "standard", remaining: 3, retryIntervalDays: 2, lastRetryAt: "2026-05-05T00:00:00.000Z" },
    },
    {
      name: "canceled, period ended yesterday",
      signedIn: true,
      view: {
        logged_in: true,
        plan: "lite",
        subscription: { ...sub, plan: "lite", status: "canceled", currentPeriodEnd: "2026-06-09T12:00:00Z" },
      },
      want: { kind: "canceled-expired", plan: "lite", endedAt: "2026-06-09T12:00:00Z" },
    },
    {
      name: "canceled, ends exactly now",
      signedIn: true,
      view: { logged_in: true, plan: "lite", subscription: { ...sub, status: "canceled", currentPeriodEnd: "2026-06-10T12:00:00Z" } },
      want: { kind: "canceled-expired" },
    },
    {
      name: "canceled, still running",
      signedIn: true,
      view: { logged_in: true, plan: "lite", subscription: { ...sub, status: "canceled", currentPeriodEnd: "2026-06-11T00:00:00Z" } },
      want: { kind: "canceled", endsAt: "2026-06-11T00:00:00Z" },
    },
    {
      name: "canceled without an end",
      signedIn: true,
      view: { logged_in: true, plan: "lite", subscription: { ...sub, status: "canceled", currentPeriodEnd: null } },
      want: { kind: "canceled", endsAt: "" },
    },
  ])("$name", ({ signedIn, view, want }) => {
    expect(subscriptionState(signedIn, view, now)).toMatchObject(want);
  });
});

describe("error texts", () => {
  it.each([
    ["session_expired", "로그인이 만료됐어요, 다시 로그인해 주세요"],
    ["backend_unreachable", "서버에 연결하지 못했어요"],
    ["network", "서버에 연결하지 못했어요"],
    ["HTTP 500", "구독 정보를 불러오지 못했습니다 (HTTP 500)"],
  ])("subscription %s", (code, want) => {
    expect(subscriptionErrorText(code)).toBe(want);
  });

  it.each([
    [401, "browser_failed", "로그인이 만료됐어요, 다시 로그인해 주세요"],
    [500, "browser_failed", "브라우저를 열지 못했어요"],
    [502, "backend_unreachable", "서버에 연결하지 못했어요"],
  ])("account %i %s", (status, code, want) => {
    expect(accountErrorText(status, code)).toBe(want);
  });
});
