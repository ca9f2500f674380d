// The subscription section's controller: it loads the account's subscription, payments and the
// broker's record while the section is shown, waits for a checkout the broker has not confirmed
// yet, and runs the payment actions. It lives as long as the settings dialog, so a checkout that is
// still waiting survives a visit to another section.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type * as client from "../api/client";
import { ApiError } from "../api/errors";
import { accountErrorText, isSignedOutCode, subscriptionState, type PaymentRecord, type SubscriptionView } from "../onboarding/planFormat";
import { tierName } from "./format";
import {
  brokerCardMode,
  brokerSummaryOf,
  checkoutConfirmed,
  checkoutErrorText,
  pickRows,
  refundErrorText,
  selectedPlan,
  type BrokerSummary,
  type WaitRecord,
} from "./rules";
import {
  BrokerCard,
  newSubscriptionRows,
  planChangeRows,
  type Note,
  type Preview,
  type PreviewState,
  type SubscriptionPanelProps,
} from "./SubscriptionPanel";

export type SubscriptionApi = Pick<
  typeof client,
  | "getPlanSubscription"
  | "getPlanPayments"
  | "openSubscriptionPortal"
  | "getGrobleStatus"
  | "previewCheckout"
  | "checkout"
  | "requestRefund"
  | "openOrders"
>;

export const WAIT_POLL_MS = 3000;
export const WAIT_LIMIT_MS = 10 * 60_000;

const status = (e: unknown) => (e instanceof ApiError ? e.status : 0);
const message = (e: unknown) => (e instanceof ApiError ? e.message : "");
const PENDING: Note = { kind: "pending", text: "[~] 브라우저에서 계속하세요" };

function portalFailure(e: unknown): Note {
  return { kind: "error", text: "[!] " + accountErrorText(status(e), message(e)) };
}

export function useSubscription({
  signedIn,
  shown,
  api,
}: {
  signedIn: boolean;
  shown: boolean;
  api: SubscriptionApi;
}): SubscriptionPanelProps {
  const [info, setInfo] = useState<SubscriptionView | null>(null);
  const [errorCode, setErrorCode] = useState("");
  const [loaded, setLoaded] = useState(false);
  const [payments, setPayments] = useState<PaymentRecord[] | null>(null);
  const [hasMore, setHasMore] = useState(false);
  const [broker, setBroker] = useState<BrokerSummary | null>(null);
  const [choice, setChoice] = useState<string | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [previewState, setPreviewState] = useState<PreviewState>("idle");
  const [wait, setWaitState] = useState<WaitRecord | null>(null);
  const waitRef = useRef<WaitRecord | null>(null);
  const [changing, setChanging] = useState(false);
  const [confirmed, setConfirmed] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<Note | null>(null);
  const [portalBusy, setPortalBusy] = useState(false);
  const [portalNote, setPortalNote] = useState<Note | null>(null);
  const [refundAsk, setRefundAsk] = useState<number | null>(null);
  const [refundBusy, setRefundBusy] = useState(false);
  const [refundNote, setRefundNote] = useState<Note | null>(null);
  const [refreshes, setRefreshes] = useState(0);
  // Bumped when the section is left: answers of an older visit are dropped.
  const visit = useRef(0);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const setWait = useCallback((w: WaitRecord | null) => {
    waitRef.current = w;
    setWaitState(w);
  }, []);
  const refresh = useCallback(() => setRefreshes((n) => n + 1), []);

  const takeBroker = useCallback(
    (raw: unknown) => {
      const s = brokerSummaryOf(raw);
      setBroker(s);
      const w = waitRef.current;
      if (s && w && checkoutConfirmed(s, w)) {
        setWait(null);
        setChanging(false);
        setConfirmed(s.subscription?.plan || w.plan);
        setNote(null);
        refresh();
      }
    },
    [setWait, refresh],
  );

  const load = useCallback(() => {
    const mine = visit.current;
    const current = () => alive.current && visit.current === mine;
    setPortalNote(null);
    setNote((n) => (n?.kind === "pending" ? null : n));
    if (!signedIn) {
      setInfo(null);
      setPayments(null);
      setErrorCode("");
      setLoaded(true);
      return;
    }
    api.getGrobleStatus().then(
      (r) => current() && takeBroker(r),
      () => current() && setBroker(null),
    );
    api.getPlanSubscription().then(
      (r) => {
        if (!current()) return;
        setInfo((r ?? null) as SubscriptionView | null);
        setErrorCode("");
        setLoaded(true);
        api.getPlanPayments().then(
          (pr) => {
            if (!current()) return;
            setPayments(Array.isArray(pr?.payments) ? (pr.payments as PaymentRecord[]) : []);
            setHasMore(pr?.hasMore === true);
          },
          () => current() && setPayments(null),
        );
      },
      (e) => {
        if (!current()) return;
        setErrorCode(e instanceof ApiError ? e.message : "network");
        setLoaded(true);
      },
    );
  }, [signedIn, api, takeBroker]);

  useEffect(() => {
    if (!shown) return;
    load();
    window.addEventListener("focus", load);
    return () => {
      window.removeEventListener("focus", load);
      visit.current++;
    };
  }, [shown, load, refreshes]);

  // While a checkout waits, the broker's record is read every 3 s, for at most 10 minutes.
  useEffect(() => {
    if (!shown || !wait) return;
    const mine = visit.current;
    const t = window.setInterval(() => {
      if (Date.now() > wait.since + WAIT_LIMIT_MS) return window.clearInterval(t);
      api.getGrobleStatus().then(
        (r) => alive.current && visit.current === mine && takeBroker(r),
        () => undefined,
      );
    }, WAIT_POLL_MS);
    return () => window.clearInterval(t);
  }, [shown, wait, api, takeBroker]);

  const view = useMemo(() => subscriptionState(signedIn && !isSignedOutCode(errorCode), info, new Date()), [signedIn, errorCode, info]);
  const mode = brokerCardMode(view.kind !== "logged-out", broker, view.kind, !!wait, changing);
  const picking = broker && (mode === "pick" || mode === "change") ? broker : null;
  const current = mode === "change" ? (broker?.subscription?.plan ?? null) : null;
  const selected = picking ? selectedPlan(picking, choice, current) : null;

  useEffect(() => {
    if (!shown || !selected) return;
    let live = true;
    setPreviewState("loading");
    api.previewCheckout(selected).then(
      (r) => {
        if (!live) return;
        setPreview((r ?? null) as Preview | null);
        setPreviewState("idle");
      },
      () => live && setPreviewState("error"),
    );
    return () => {
      live = false;
    };
  }, [shown, selected, api]);

  const checkoutPlan = async (plan: string, reopen: boolean) => {
    setBusy(true);
    setNote(null);
    try {
      const r = await api.checkout(plan);
      if (!alive.current) return;
      if (!reopen) {
        const id = broker?.subscription?.id;
        setWait({ plan: r?.plan || plan, amount: typeof r?.amount === "number" ? r.amount : 0, prevId: id ?? null, since: Date.now() });
        setConfirmed(null);
      }
    } catch (e) {
      if (!alive.current) return;
      setNote({ kind: "error", text: "[!] " + checkoutErrorText(status(e), message(e)) });
      if (message(e) === "PAST_DUE" || message(e) === "ALREADY_SUBSCRIBED") refresh();
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const portal = async (setB: (b: boolean) => void, setN: (n: Note | null) => void) => {
    setB(true);
    try {
      await api.openSubscriptionPortal();
      if (alive.current) setN(PENDING);
    } catch (e) {
      if (alive.current) setN(portalFailure(e));
    } finally {
      if (alive.current) setB(false);
    }
  };

  const orders = async () => {
    setBusy(true);
    try {
      await api.openOrders();
      if (alive.current) setNote(PENDING);
    } catch (e) {
      if (alive.current) setNote({ kind: "error", text: "[!] " + checkoutErrorText(status(e), message(e)) });
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const confirmRefund = async () => {
    if (refundAsk === null) return;
    setRefundBusy(true);
    try {
      await api.requestRefund(refundAsk);
      if (alive.current)
        setRefundNote({ kind: "done", text: "[~] 환불을 신청했어요 — 영업일 3일 안에 카드 취소로 돌려드려요. 지금은 무료 플랜이에요." });
    } catch (e) {
      if (alive.current) setRefundNote({ kind: "error", text: "[!] " + refundErrorText(status(e), message(e)) });
    } finally {
      if (alive.current) {
        setRefundAsk(null);
        setRefundBusy(false);
        refresh();
      }
    }
  };

  let brokerCard = null;
  if (broker && mode !== "none") {
    const matches = !!preview && !!selected && preview.plan === selected;
    const state: PreviewState = previewState === "error" ? "error" : previewState === "loading" || !matches ? "loading" : "idle";
    // The rows stay while a checkout is being sent; only the button waits for it.
    const priced = matches && !preview?.blocked && state === "idle";
    const canCheckout = !busy && priced;
    brokerCard = (
      <BrokerCard
        mode={mode}
        summary={broker}
        currentLabel={tierName(info?.plan || "free")}
        rows={picking ? pickRows(picking, selected, current) : []}
        selected={selected}
        previewState={state}
        summaryRows={priced && preview ? (mode === "change" ? planChangeRows(preview) : newSubscriptionRows(preview)) : null}
        canCheckout={canCheckout}
        wait={wait}
        confirmed={confirmed}
        busy={busy}
        note={note}
        onSelect={(code) => {
          setChoice(code);
          setNote(null);
        }}
        onCheckout={() => selected && void checkoutPlan(selected, false)}
        onReopen={() => wait && void checkoutPlan(wait.plan, true)}
        onCancelWait={() => {
          setWait(null);
          setNote(null);
        }}
        onChange={() => {
          setChanging(true);
          setChoice(null);
          setConfirmed(null);
          setNote(null);
        }}
        onBack={() => {
          setChanging(false);
          setNote(null);
        }}
        onManage={() => void portal(setBusy, setNote)}
        onOrders={() => void orders()}
      />
    );
  }

  return {
    view,
    payments,
    hasMore,
    loaded,
    errorCode,
    portalBusy,
    portalNote,
    onPortal: () => void portal(setPortalBusy, setPortalNote),
    brokerCard,
    refundAsk,
    refundBusy,
    refundNote,
    onAskRefund: (id) => {
      setRefundAsk(id);
      setRefundNote(null);
    },
    onCancelRefund: () => setRefundAsk(null),
    onConfirmRefund: () => void confirmRefund(),
  };
}
