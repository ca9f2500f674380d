import { describe, expect, it } from "vitest";
import { shownText } from "../testing/shownText";
import { renderToStaticMarkup } from "react-dom/server";
import type { PlanView } from "../onboarding/planFormat";
import {
  BrokerCard,
  PriceSummary,
  SubscriptionPanel,
  planChangeRows,
  type BrokerCardProps,
  type SubscriptionPanelProps,
} from "./SubscriptionPanel";
import { pickRows, type BrokerSummary } from "./rules";

const text = shownText;

const noop = () => undefined;
const panel = (p: Partial<SubscriptionPanelProps>) =>
  text(
    renderToStaticMarkup(
      <SubscriptionPanel
        view={{ kind: "logged-out" }}
        payments={null}
        hasMore={false}
        loaded
        errorCode=""
        portalBusy={false}
        portalNote={null}
        onPortal={noop}
        brokerCard={null}
        refundAsk={null}
        refundBusy={false}
        refundNote={null}
        onAskRefund={noop}
        onCancelRefund={noop}
        onConfirmRefund={noop}
        {...p}
      />,
    ),
  );

const active: PlanView = {
  kind: "active",
  plan: "standard",
  amount: 29900,
  nextBillingAt: "2026-06-30T20:00:00Z",
  hasCard: true,
  cardCompany: "",
  cardNumber: "",
  scheduled: { plan: "lite", amount: 9900, at: "2026-07-01T00:00:00Z" },
};

describe("SubscriptionPanel", () => {
  it.each<{ name: string; p: Partial<SubscriptionPanelProps>; want: string[]; not?: string[] }>([
    { name: "not loaded", p: { loaded: false }, want: ["|[~] 불러오는 중…|"] },
    {
      name: "a failure shows only its card",
      p: { errorCode: "session_expired", payments: [] },
      want: ["|구독|[!] 로그인이 만료됐어요, 다시 로그인해 주세요|"],
      not: ["결제 내역"],
    },
    {
      name: "a signed-out code shows the signed-out card",
      p: { errorCode: "not_logged_in" },
      want: ["|구독|[ ] 미로그인 — 사이드바 하단의 |[→] 로그인|으로 미렐 계정에 로그인하세요.|"],
    },
    {
      name: "free, with no payments yet",
      p: { view: { kind: "free", plan: "free" }, payments: [] },
      want: ["|무료 플랜|[→] 요금제 보기|결제 내역 |[ ] 아직 결제 내역이 없어요.|"],
    },
    {
      name: "active with a scheduled change and a card without details",
      p: { view: active, portalNote: { kind: "pending", text: "[~] 브라우저에서 계속하세요" } },
      want: [
        "|스탠다드 플랜 |[#] 구독 중|월 금액|29,900원|다음 결제|2026년 7월 1일 · 9,900원|결제 수단|등록됨|",
        "|[~] 변경 예약| 다음 결제부터 라이트 · 9,900원|그때까지는 스탠다드 그대로예요.|[→] 구독 관리|플랜 변경은 구독 관리에서 할 수 있어요.|[~] 브라우저에서 계속하세요|",
      ],
    },
    {
      name: "active without a known amount or a card",
      p: { view: { ...active, amount: null, hasCard: false, scheduled: null } },
      want: ["|다음 결제|2026년 7월 1일|결제 수단|등록된 카드 없음|"],
      not: ["월 금액", "변경 예약"],
    },
    {
      name: "canceled with an end",
      p: { view: { kind: "canceled", plan: "lite", endsAt: "2026-07-01T00:00:00Z" } },
      want: ["|[!] 라이트 · 해지 예정|이용 가능 2026년 7월 1일 까지|그 이후 무료 플랜으로 전환됩니다.|"],
    },
    {
      name: "canceled without an end",
      p: { view: { kind: "canceled", plan: "lite", endsAt: "" } },
      want: ["|이용 기한이 끝나면 무료 플랜으로 전환됩니다.|"],
    },
    {
      name: "canceled and ended",
      p: { view: { kind: "canceled-expired", plan: "lite", endedAt: "2026-06-01T00:00:00Z" } },
      want: ["|[ ] 라이트 · 해지됨|2026년 6월 1일 이용 종료|다시 이용하시려면 아래에서 요금제를 선택해 주세요.|[→] 요금제 보기|"],
    },
    {
      name: "past due",
      p: {
        view: {
          kind: "past_due",
          plan: "premium",
          nextBillingAt: "2026-05-01T00:00:00Z",
          remaining: 3,
          retryIntervalDays: 2,
          lastRetryAt: "2026-05-05T00:00:00.000Z",
        },
      },
      want: [
        "|[!] 프리미엄 · 결제 실패|다음 재시도|2026년 5월 1일|남은 재시도|3번 · 2일 간격|카드사 승인이 거절됐어요. 마지막 재시도는 2026년 5월 5일 이고, 그때도 실패하면 무료 플랜으로 전환됩니다.|",
      ],
    },
    {
      name: "payments with a refund asked about and older ones kept elsewhere",
      p: {
        view: active,
        hasMore: true,
        refundAsk: 7,
        refundNote: { kind: "error", text: "[!] 이미 환불을 신청한 결제예요" },
        payments: [
          { id: 1, plan: "standard", amount: 29900, status: "paid", at: "2026-06-01T00:00:00Z", refund: { id: 7 } },
          { id: 2, plan: "standard", amount: 29900, status: "failed", reason: "잔액 부족", retrying: true, at: "2026-05-01T00:00:00Z" },
        ],
      },
      want: [
        "|[!] 이미 환불을 신청한 결제예요|",
        "|결제 내역 |최근 2건|2026년 6월 1일|스탠다드 · 29,900원|[#] 완료|환불 신청|[?] 이 결제를 전액 환불할까요?|결제 후 7일 이내이고 이용 내역이 없어 29,900원을 모두 돌려드려요.|",
        "|2026년 5월 1일|스탠다드 · 29,900원|[!] 실패|잔액 부족 · 재시도 예정|이전 내역은 [→] 구독 관리에서 볼 수 있어요.|",
      ],
    },
  ])("$name", ({ p, want, not = [] }) => {
    const t = panel(p);
    for (const w of want) expect(t).toContain(w);
    for (const n of not) expect(t).not.toContain(n);
  });
});

const summary: BrokerSummary = {
  enabled: true,
  plans: [
    { code: "lite", price: 9900, ready: true },
    { code: "standard", price: 29900, ready: true },
    { code: "premium", price: 99000, ready: true },
  ],
  subscription: {
    id: "s1",
    plan: "lite",
    state: "past_due",
    nextBillingAt: "2026-06-01T00:00:00Z",
    graceEndsAt: "2026-06-08T00:00:00Z",
    graceEstimated: true,
    retryUntil: "2026-06-07T00:00:00Z",
  },
};
const card = (p: Partial<BrokerCardProps>) =>
  text(
    renderToStaticMarkup(
      <BrokerCard
        mode="none"
        summary={summary}
        currentLabel="무료"
        rows={[]}
        selected={null}
        previewState="idle"
        summaryRows={null}
        canCheckout={false}
        wait={null}
        confirmed={null}
        busy={false}
        note={null}
        onSelect={noop}
        onCheckout={noop}
        onReopen={noop}
        onCancelWait={noop}
        onChange={noop}
        onBack={noop}
        onManage={noop}
        onOrders={noop}
        {...p}
      />,
    ),
  );

describe("BrokerCard", () => {
  it("failed: the plan is gone until paid again through the broker", () => {
    expect(card({ mode: "failed" })).toBe(
      "|[!] 결제 실패 · 무료로 전환됨|6월 1일 라이트 결제가 되지 않아 무료 플랜으로 바뀌었어요.|6월 8일까지 그로블에서 다시 결제하면 라이트가 바로 돌아와요.|그로블 재시도|6. 7.까지 하루 한 번|[↗] 그로블에서 다시 결제|6월 8일이 지나면 구독이 끝나요. 그 뒤에는 요금제를 새로 골라 결제해요.|",
    );
  });

  it("waiting: the checkout window is open and the change is named with its particle", () => {
    expect(card({ mode: "waiting", wait: { plan: "premium", amount: 99000, prevId: null, since: 0 } })).toBe(
      "|[~] 브라우저에 결제창을 열었어요|프리미엄 · 99,000원 — 결제를 마치면 여기 바로 반영돼요.|[↗] 결제창 다시 열기|취소|설정 창을 닫아도 결제는 그대로 처리돼요. 다시 열면 결과가 보여요.|무료 플랜|결제가 확인되면 프리미엄으로 바뀌어요.|",
    );
  });

  it("active: a just-confirmed plan, its price, the next payment and the change button", () => {
    const s = { ...summary, subscription: { id: "s2", plan: "standard", state: "active", nextBillingAt: "2026-07-01T00:00:00Z" } };
    expect(card({ mode: "active", summary: s, confirmed: "standard" })).toBe(
      "|[#] 결제가 확인됐어요 — 스탠다드가 바로 적용됐어요.|스탠다드 플랜 |[#] 구독 중|월 금액|29,900원|다음 결제|2026. 7. 1.|결제 수단|그로블에 등록된 결제수단|[↑] 플랜 바꾸기|[→] 해지|",
    );
    const top = {
      ...s,
      subscription: {
        ...s.subscription,
        plan: "premium",
        state: "canceling",
        currentPeriodEnd: "2026-07-10T00:00:00Z",
        cardCompany: "신한",
        cardNumber: "1234",
      },
    };
    expect(card({ mode: "active", summary: top })).toBe(
      "|프리미엄 플랜 |[~] 해지 예정|월 금액|99,000원|이용 기한|2026. 7. 10.까지|결제 수단|신한 1234|[→] 해지|",
    );
  });

  it("pick: the list, the summary state and the checkout button follow the preview", () => {
    const s = { ...summary, subscription: undefined };
    const rows = pickRows(s, "lite", null);
    expect(card({ mode: "pick", summary: s, rows, selected: "lite", previewState: "loading" })).toContain(
      "|[~] 계산 중…|[→] 라이트 결제하기|",
    );
    const priced = card({
      mode: "pick",
      summary: s,
      rows,
      selected: "lite",
      canCheckout: true,
      summaryRows: [{ label: "오늘 결제", value: "9,900원", note: "(부가세 포함)", strong: true }],
    });
    expect(priced).toContain("|무료 플랜|요금제를 고르면 그로블 결제창이 바로 열려요.|[•]|라이트|추천|9,900원| /월|[ ]|스탠다드|");
    expect(priced).toContain("|오늘 결제|9,900원| (부가세 포함)|[→] 라이트 결제하기|");
  });

  it("the price summary of a change names the refund of the old plan", () => {
    const rows = planChangeRows({
      plan: "premium",
      amount: 99000,
      nextBillingAt: "2026-07-01T00:00:00Z",
      refund: { from: "standard", amount: 14950, remainingDays: 15, totalDays: 30 },
    });
    expect(text(renderToStaticMarkup(<PriceSummary state="idle" rows={rows} />))).toBe(
      "|오늘 결제|99,000원| (프리미엄 정가)|스탠다드 환불|14,950원| · 남은 15일 ÷ 30일|다음 결제|2026. 7. 1. · 이후 매월 99,000원|",
    );
    expect(text(renderToStaticMarkup(<PriceSummary state="idle" rows={null} />))).toBe("|[!] 요금 정보를 불러오지 못했어요|");
  });
});
