// The subscription section's drawing: the account's plan card or the broker's plan card, the payment
// history with its refund question, the plan pick list and the price summary. Everything here is
// drawn from the controller's values; nothing is kept between draws.
import type { ReactNode } from "react";
import {
  declinedNotice,
  groupedKo,
  paymentRow,
  planLabel,
  seoulDate,
  subscriptionErrorText,
  isSignedOutCode,
  type PaymentRecord,
  type PlanView,
} from "../onboarding/planFormat";
import { dotDate, dotMonthDay, formatWon, monthDay, tierName, withDirection, withSubject, withTopic } from "./format";
import { higherPlans, type BrokerSummary, type CardMode, type PickRow, type WaitRecord } from "./rules";
import "./subscription.css";

export const SIGNED_OUT = (
  <>
    [ ] 미로그인 — 사이드바 하단의 <b>[→] 로그인</b>으로 미렐 계정에 로그인하세요.
  </>
);

export interface Note {
  kind: "pending" | "error" | "done";
  text: string;
}

export interface Preview {
  plan?: string;
  amount?: number;
  nextBillingAt?: string;
  blocked?: boolean;
  refund?: { from?: string; amount?: number; remainingDays?: number; totalDays?: number } | null;
}

export type PreviewState = "idle" | "loading" | "error";

function NoteLine({ note }: { note: Note | null }) {
  if (!note) return null;
  return <p className={"gb-note " + (note.kind === "error" ? "badge fail" : "muted")}>{note.text}</p>;
}

function Rows({ rows }: { rows: [string, string][] }) {
  const shown = rows.filter(([, v]) => v !== "");
  if (!shown.length) return null;
  return (
    <dl className="subs-rows">
      {shown.map(([k, v]) => (
        <div key={k} className="subs-row">
          <dt className="muted">{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

export interface SubscriptionPanelProps {
  view: PlanView;
  payments: PaymentRecord[] | null;
  hasMore: boolean;
  loaded: boolean;
  errorCode: string;
  portalBusy: boolean;
  portalNote: Note | null;
  onPortal: () => void;
  brokerCard: ReactNode;
  refundAsk: number | null;
  refundBusy: boolean;
  refundNote: Note | null;
  onAskRefund: (id: number) => void;
  onCancelRefund: () => void;
  onConfirmRefund: () => void;
}

export function SubscriptionPanel(p: SubscriptionPanelProps) {
  if (!p.loaded) return <p className="muted">[~] 불러오는 중…</p>;
  if (p.errorCode && !isSignedOutCode(p.errorCode)) {
    return (
      <div className="card">
        <div className="card-title">구독</div>
        <p className="badge fail">[!] {subscriptionErrorText(p.errorCode)}</p>
      </div>
    );
  }
  return (
    <>
      {p.refundNote ? <p className={"noteline" + (p.refundNote.kind === "error" ? " fail" : "")}>{p.refundNote.text}</p> : null}
      {p.brokerCard ?? <SubscriptionCard view={p.view} portalBusy={p.portalBusy} portalNote={p.portalNote} onPortal={p.onPortal} />}
      {p.view.kind !== "logged-out" && p.payments ? <PaymentsCard {...p} payments={p.payments} /> : null}
    </>
  );
}

function PortalButton({ busy, label, onPortal }: { busy: boolean; label: string; onPortal: () => void }) {
  return (
    <button type="button" className="btn sm" disabled={busy} onClick={onPortal}>
      {label}
    </button>
  );
}

function SubscriptionCard({
  view,
  portalBusy,
  portalNote,
  onPortal,
}: {
  view: PlanView;
  portalBusy: boolean;
  portalNote: Note | null;
  onPortal: () => void;
}) {
  if (view.kind === "logged-out") {
    return (
      <div className="card">
        <div className="card-title">구독</div>
        <p className="settings-note">{SIGNED_OUT}</p>
      </div>
    );
  }
  const label = planLabel(view.plan);
  switch (view.kind) {
    case "free":
      return (
        <div className="card">
          <div className="card-title">{label} 플랜</div>
          <div className="settings-actions">
            <PortalButton busy={portalBusy} label="[→] 요금제 보기" onPortal={onPortal} />
          </div>
          <NoteLine note={portalNote} />
        </div>
      );
    case "active": {
      const sched = view.scheduled;
      const card = view.hasCard ? [view.cardCompany, view.cardNumber].filter(Boolean).join(" ") || "등록됨" : "등록된 카드 없음";
      const next = seoulDate(view.nextBillingAt);
      return (
        <div className="card">
          <div className="card-title">
            {label} 플랜 <span className="badge ok">[#] 구독 중</span>
          </div>
          <Rows
            rows={[
              ["월 금액", view.amount !== null ? groupedKo(view.amount) + "원" : ""],
              ["다음 결제", next && sched ? next + " · " + groupedKo(sched.amount) + "원" : next],
              ["결제 수단", card],
            ]}
          />
          {sched ? (
            <div className="amber-box">
              <span className="badge">[~] 변경 예약</span> 다음 결제부터 {planLabel(sched.plan)} · {groupedKo(sched.amount)}원
              <p>그때까지는 {label} 그대로예요.</p>
            </div>
          ) : null}
          <div className="settings-actions">
            <PortalButton busy={portalBusy} label="[→] 구독 관리" onPortal={onPortal} />
          </div>
          <p className="settings-note muted">플랜 변경은 구독 관리에서 할 수 있어요.</p>
          <NoteLine note={portalNote} />
        </div>
      );
    }
    case "canceled": {
      const end = seoulDate(view.endsAt);
      return (
        <div className="card amber-box">
          <div className="card-title">[!] {label} · 해지 예정</div>
          {end ? (
            <>
              <p>이용 가능 {end} 까지</p>
              <p>그 이후 무료 플랜으로 전환됩니다.</p>
            </>
          ) : (
            <p>이용 기한이 끝나면 무료 플랜으로 전환됩니다.</p>
          )}
        </div>
      );
    }
    case "canceled-expired":
      return (
        <div className="card">
          <div className="card-title">[ ] {label} · 해지됨</div>
          <p>{seoulDate(view.endedAt)} 이용 종료</p>
          <p>다시 이용하시려면 아래에서 요금제를 선택해 주세요.</p>
          <div className="settings-actions">
            <PortalButton busy={portalBusy} label="[→] 요금제 보기" onPortal={onPortal} />
          </div>
          <NoteLine note={portalNote} />
        </div>
      );
    case "past_due":
      return (
        <div className="card past-due">
          <div className="card-title">
            <span className="badge fail">[!] {label} · 결제 실패</span>
          </div>
          <Rows
            rows={[
              ["다음 재시도", seoulDate(view.nextBillingAt)],
              ["남은 재시도", view.remaining !== null ? view.remaining + "번 · " + view.retryIntervalDays + "일 간격" : ""],
            ]}
          />
          <p className="settings-note">{declinedNotice(view.remaining, seoulDate(view.lastRetryAt))}</p>
        </div>
      );
  }
}

function PaymentsCard(p: SubscriptionPanelProps & { payments: PaymentRecord[] }) {
  return (
    <div className="card payments">
      <div className="card-title">
        결제 내역 {p.payments.length ? <span className="muted pay-count">최근 {p.payments.length}건</span> : null}
      </div>
      {p.payments.length === 0 ? <p className="muted">[ ] 아직 결제 내역이 없어요.</p> : null}
      {p.payments.map((rec, i) => {
        const row = paymentRow(rec);
        const asked = row.refundId !== undefined && row.refundId === p.refundAsk;
        return (
          <div key={typeof rec.id === "string" || typeof rec.id === "number" ? rec.id : i} className="pay-item">
            <div className="pay-row">
              <span className="pay-day muted">{row.day}</span>
              <span className={"pay-label" + (row.struck ? " muted" : "")}>{row.struck ? <s>{row.label}</s> : row.label}</span>
              <span className="pay-right">
                <span className={row.tone === "muted" ? "muted" : "badge " + row.tone}>{row.badge}</span>
                {row.refundId !== undefined ? (
                  <button type="button" className="btn-link rf-btn" disabled={p.refundBusy} onClick={() => p.onAskRefund(row.refundId!)}>
                    환불 신청
                  </button>
                ) : null}
              </span>
            </div>
            {row.note ? <p className="pay-note muted">{row.note}</p> : null}
            {asked ? (
              <div className="rf-confirm" role="alertdialog" aria-label="환불 확인">
                <p>
                  <b>[?] 이 결제를 전액 환불할까요?</b>
                </p>
                <p>
                  결제 후 7일 이내이고 이용 내역이 없어 {groupedKo(typeof rec.amount === "number" ? rec.amount : 0)}원을 모두 돌려드려요.
                </p>
                <p>신청하면 바로 무료 플랜으로 바뀌고, 다음 결제도 일어나지 않아요.</p>
                <p>카드 취소는 영업일 3일 안에 처리되고, 카드사 반영에는 며칠 더 걸릴 수 있어요.</p>
                <div className="settings-actions">
                  <button type="button" className="btn sm" disabled={p.refundBusy} onClick={p.onConfirmRefund}>
                    {p.refundBusy ? "[~] 보내는 중…" : "환불 신청"}
                  </button>{" "}
                  <button type="button" className="btn sm secondary" disabled={p.refundBusy} onClick={p.onCancelRefund}>
                    취소
                  </button>
                </div>
              </div>
            ) : null}
          </div>
        );
      })}
      {p.hasMore ? <p className="settings-note muted">이전 내역은 [→] 구독 관리에서 볼 수 있어요.</p> : null}
    </div>
  );
}

export function PlanPickList({ rows, onSelect }: { rows: PickRow[]; onSelect: (code: string) => void }) {
  return (
    <div className="gb-pick-list" role="radiogroup" aria-label="요금제">
      {rows.map((r) => (
        <button
          key={r.code}
          type="button"
          role="radio"
          aria-checked={r.on}
          disabled={!r.selectable}
          className={"gb-pick" + (r.on ? " on" : "") + (r.cur ? " cur" : "") + (!r.selectable && !r.cur ? " off" : "")}
          onClick={() => onSelect(r.code)}
        >
          <span className="gb-pick-mark">{r.mark}</span>
          <span className="gb-pick-name">
            {r.name}
            {r.tag ? <span className={"tag" + (r.tagHold ? " hold" : "")}>{r.tag}</span> : null}
          </span>
          <span className="gb-pick-price">
            {r.price}
            <small> /월</small>
          </span>
          <span className="gb-pick-cap muted">{r.cap}</span>
        </button>
      ))}
    </div>
  );
}

export interface SummaryRow {
  label: string;
  value: string;
  note?: string;
  strong?: boolean;
}

export function PriceSummary({ state, rows }: { state: PreviewState; rows: SummaryRow[] | null }) {
  if (state === "loading") return <p className="gb-sum muted">[~] 계산 중…</p>;
  if (state === "error" || !rows || !rows.length) return <p className="gb-sum badge fail">[!] 요금 정보를 불러오지 못했어요</p>;
  return (
    <dl className="gb-sum">
      {rows.map((r) => (
        <div key={r.label} className="subs-row">
          <dt className="muted">{r.label}</dt>
          <dd>
            {r.strong ? <b>{r.value}</b> : r.value}
            {r.note ? <span className="muted"> {r.note}</span> : null}
          </dd>
        </div>
      ))}
    </dl>
  );
}

export function newSubscriptionRows(pv: Preview): SummaryRow[] {
  return [
    { label: "오늘 결제", value: formatWon(pv.amount ?? 0), note: "(부가세 포함)", strong: true },
    { label: "다음 결제", value: dotDate(pv.nextBillingAt) + " · 이후 매월 같은 날" },
    { label: "해지", value: "언제든 · 그로블 주문조회" },
  ];
}

export function planChangeRows(pv: Preview): SummaryRow[] {
  const rows: SummaryRow[] = [
    { label: "오늘 결제", value: formatWon(pv.amount ?? 0), note: "(" + tierName(pv.plan ?? "") + " 정가)", strong: true },
  ];
  const rf = pv.refund;
  if (rf) {
    rows.push({
      label: tierName(rf.from ?? "") + " 환불",
      value: formatWon(rf.amount ?? 0),
      note: "· 남은 " + (rf.remainingDays ?? 0) + "일 ÷ " + (rf.totalDays ?? 0) + "일",
    });
  }
  rows.push({ label: "다음 결제", value: dotDate(pv.nextBillingAt) + " · 이후 매월 " + formatWon(pv.amount ?? 0) });
  return rows;
}

export interface BrokerCardProps {
  mode: CardMode;
  summary: BrokerSummary;
  currentLabel: string;
  rows: PickRow[];
  selected: string | null;
  previewState: PreviewState;
  summaryRows: SummaryRow[] | null;
  canCheckout: boolean;
  wait: WaitRecord | null;
  confirmed: string | null;
  busy: boolean;
  note: Note | null;
  onSelect: (code: string) => void;
  onCheckout: () => void;
  onReopen: () => void;
  onCancelWait: () => void;
  onChange: () => void;
  onBack: () => void;
  onManage: () => void;
  onOrders: () => void;
}

export function BrokerCard(p: BrokerCardProps) {
  const sub = p.summary.subscription;
  const selectedName = p.selected ? tierName(p.selected) : "";
  switch (p.mode) {
    case "none":
      return null;
    case "failed": {
      const name = tierName(sub?.plan ?? "");
      const grace = monthDay(sub?.graceEndsAt);
      const billed = monthDay(sub?.nextBillingAt);
      return (
        <div className="card past-due">
          <span className="badge fail">[!] 결제 실패 · 무료로 전환됨</span>
          <p>{(billed ? billed + " " : "") + name + " 결제가 되지 않아 무료 플랜으로 바뀌었어요."}</p>
          <p>{(grace ? grace + "까지 " : "") + "그로블에서 다시 결제하면 " + withSubject(name) + " 바로 돌아와요."}</p>
          {sub?.graceEstimated && sub.retryUntil ? (
            <Rows rows={[["그로블 재시도", dotMonthDay(sub.retryUntil) + "까지 하루 한 번"]]} />
          ) : null}
          <div className="settings-actions">
            <button type="button" className="btn sm" disabled={p.busy} onClick={p.onOrders}>
              [↗] 그로블에서 다시 결제
            </button>
          </div>
          <p className="settings-note muted">
            {(grace ? grace + "이 지나면" : "기한이 지나면") + " 구독이 끝나요. 그 뒤에는 요금제를 새로 골라 결제해요."}
          </p>
          <NoteLine note={p.note} />
        </div>
      );
    }
    case "waiting": {
      const name = tierName(p.wait?.plan ?? "");
      return (
        <>
          <div className="card gb-wait">
            <p>
              <b>[~] 브라우저에 결제창을 열었어요</b>
            </p>
            <p>{name + " · " + formatWon(p.wait?.amount ?? 0) + " — 결제를 마치면 여기 바로 반영돼요."}</p>
            <div className="settings-actions">
              <button type="button" className="btn sm" disabled={p.busy} onClick={p.onReopen}>
                [↗] 결제창 다시 열기
              </button>{" "}
              <button type="button" className="btn sm secondary" onClick={p.onCancelWait}>
                취소
              </button>
            </div>
            <p className="settings-note muted">설정 창을 닫아도 결제는 그대로 처리돼요. 다시 열면 결과가 보여요.</p>
            <NoteLine note={p.note} />
          </div>
          <div className="card">
            <div className="card-title">{p.currentLabel} 플랜</div>
            <p>{"결제가 확인되면 " + withDirection(name) + " 바뀌어요."}</p>
          </div>
        </>
      );
    }
    case "change": {
      const name = tierName(sub?.plan ?? "");
      const canceling = sub?.state === "canceling";
      return (
        <div className="card">
          <div className="card-title gb-head-row">
            플랜 바꾸기
            <span className="muted gb-head-side">
              {name +
                " 이용 중 · " +
                (canceling ? "이용 기한 " + dotMonthDay(sub?.currentPeriodEnd) : "다음 결제 " + dotMonthDay(sub?.nextBillingAt))}
            </span>
          </div>
          <PlanPickList rows={p.rows} onSelect={p.onSelect} />
          {p.selected ? <PriceSummary state={p.previewState} rows={p.summaryRows} /> : null}
          <div className="settings-actions">
            <button type="button" className="btn sm" disabled={!p.canCheckout} onClick={p.onCheckout}>
              {"[→] " + selectedName + " 결제하기"}
            </button>{" "}
            <button type="button" className="btn sm secondary" onClick={p.onBack}>
              돌아가기
            </button>
          </div>
          <p className="settings-note muted">
            {"한도가 결제하는 순간부터 새로 시작돼요. " +
              withTopic(name) +
              " 결제가 확인되면 저희가 해지하고 남은 기간을 영업일 3일 안에 카드 취소로 돌려드려요. 낮은 플랜으로 바꾸려면 지금 구독이 끝난 뒤 다시 결제해요."}
          </p>
          <NoteLine note={p.note} />
        </div>
      );
    }
    case "active": {
      const plan = sub?.plan ?? "";
      const name = tierName(plan);
      const canceling = sub?.state === "canceling";
      const listed = p.summary.plans.find((x) => x.code === plan);
      const higher = p.summary.enabled && higherPlans(p.summary, plan).length > 0;
      return (
        <>
          {p.confirmed ? (
            <p className="gb-ok">{"[#] 결제가 확인됐어요 — " + withSubject(tierName(p.confirmed)) + " 바로 적용됐어요."}</p>
          ) : null}
          <div className="card">
            <div className="card-title">
              {name} 플랜 <span className={"badge " + (canceling ? "warn" : "ok")}>{canceling ? "[~] 해지 예정" : "[#] 구독 중"}</span>
            </div>
            <Rows
              rows={[
                ["월 금액", listed ? formatWon(listed.price) : ""],
                canceling
                  ? ["이용 기한", dotDate(sub?.currentPeriodEnd) ? dotDate(sub?.currentPeriodEnd) + "까지" : ""]
                  : ["다음 결제", dotDate(sub?.nextBillingAt)],
                ["결제 수단", [sub?.cardCompany, sub?.cardNumber].filter(Boolean).join(" ") || "그로블에 등록된 결제수단"],
              ]}
            />
            <div className="settings-actions">
              {higher ? (
                <>
                  <button type="button" className="btn sm" onClick={p.onChange}>
                    [↑] 플랜 바꾸기
                  </button>{" "}
                </>
              ) : null}
              <button type="button" className="btn sm secondary" disabled={p.busy} onClick={p.onManage}>
                [→] 해지
              </button>
            </div>
            <NoteLine note={p.note} />
          </div>
        </>
      );
    }
    case "pick":
      return (
        <div className="card">
          <div className="card-title">{p.currentLabel} 플랜</div>
          <p className="settings-note">요금제를 고르면 그로블 결제창이 바로 열려요.</p>
          <PlanPickList rows={p.rows} onSelect={p.onSelect} />
          {p.selected ? <PriceSummary state={p.previewState} rows={p.summaryRows} /> : null}
          <div className="settings-actions">
            <button type="button" className="btn sm" disabled={!p.canCheckout} onClick={p.onCheckout}>
              {"[→] " + selectedName + " 결제하기"}
            </button>
          </div>
          <p className="settings-note muted">
            {"결제는 통신판매중개자 그로블(" +
              __DOVRIK_BROKER_OPERATOR__ +
              ")의 결제창에서 휴대폰 인증으로 진행돼요. 브라우저에 결제창이 열리고, 결제를 마치면 이 화면이 저절로 바뀌어요."}
          </p>
          <NoteLine note={p.note} />
        </div>
      );
  }
}
