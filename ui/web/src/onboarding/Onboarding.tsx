// The first-run flow: welcome, connect (the account in the browser, or an own key typed here), and
// after a sign-in the plan choice. The key lives only in this view's state until it is sent to the
// settings route; nothing here shows it back or stores it in the page.
import { useEffect, useRef, useState, type ReactNode } from "react";
import * as client from "../api/client";
import type { AuthStatus } from "../api/types";
import { Wordmark } from "../components/Wordmark";
import { catalogOf, discoveryOf } from "../settings/models";
import { errorText } from "../state/store";
import { groupedKo, planLabel } from "./planFormat";
import "./onboarding.css";
import { enterPressed } from "../components/keys";

export type OnboardingApi = Pick<typeof client, "getPlanSubscription" | "getPlanTiers" | "openSubscriptionPortal">;

type Step = "welcome" | "connect" | "key" | "plans";

export interface Tier {
  code: string;
  price: number;
  capLabel?: string;
  codeLane: boolean;
  flashChatWeek: number;
  flashCodeWeek: number;
}

export interface OnboardingProps {
  auth: AuthStatus | null;
  catalog: unknown;
  // The key checks of the last settings answer: a key the provider refuses keeps the key step.
  discovery?: unknown;
  onLogin: () => void;
  onSaveKey: (provider: string, key: string) => Promise<void>;
  onDone: () => void;
  loginError: string;
  api?: OnboardingApi;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function tiersOf(list: unknown[]): Tier[] {
  const out: Tier[] = [];
  for (const t of list) {
    if (!t || typeof t !== "object" || typeof (t as Tier).code !== "string") continue;
    const o = t as Record<string, unknown>;
    out.push({
      code: o.code as string,
      price: num(o.price),
      capLabel: typeof o.capLabel === "string" && o.capLabel ? o.capLabel : undefined,
      codeLane: o.codeLane === true,
      flashChatWeek: num(o.flashChatWeek),
      flashCodeWeek: num(o.flashCodeWeek),
    });
  }
  return out;
}

export function flashNote(t: Pick<Tier, "flashChatWeek" | "flashCodeWeek">): string {
  const parts = [t.flashChatWeek > 0 ? "대화" : "", t.flashCodeWeek > 0 ? "코드" : ""].filter(Boolean);
  return parts.length ? "한도 뒤에도 무료 Flash " + parts.join("·") : "한도 뒤 무료 Flash 없음";
}

const FALLBACK_PROVIDERS = [{ id: "deepseek", label: "DeepSeek", key_hint: "" }];
export const KEY_REFUSED = "[!] 키 확인 실패 — ";

export function Onboarding(p: OnboardingProps) {
  const api = p.api ?? client;
  const [step, setStep] = useState<Step>("welcome");
  const [tiers, setTiers] = useState<Tier[]>([]);
  const [current, setCurrent] = useState("free");
  const [nickname, setNickname] = useState("");
  const [error, setError] = useState("");
  // The provider whose key was just saved, until its check is read; then what refused it.
  const [saved, setSaved] = useState<string | null>(null);
  const [refused, setRefused] = useState("");
  const deciding = useRef(false);
  const alive = useRef(true);
  const onDone = useRef(p.onDone);
  onDone.current = p.onDone;
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const signedIn = !!p.auth?.logged_in;
  const nick = p.auth?.nickname ?? "";
  // Signed in on the connect screen (also on arrival): a paid plan or nothing to offer ends the
  // flow; otherwise the plans are shown.
  useEffect(() => {
    if (step !== "connect" || !signedIn || deciding.current) return;
    deciding.current = true;
    setNickname(nick);
    void (async () => {
      try {
        const sub = (await api.getPlanSubscription()) as { plan?: unknown; subscription?: unknown } | null;
        if (!alive.current) return;
        const plan = typeof sub?.plan === "string" && sub.plan ? sub.plan : "free";
        if (sub?.subscription || plan !== "free") return onDone.current();
        const list = tiersOf(await api.getPlanTiers());
        if (!alive.current) return;
        if (!list.length) return onDone.current();
        setCurrent(plan);
        setTiers(list);
        setStep("plans");
      } catch {
        if (alive.current) onDone.current();
      }
    })();
  }, [step, signedIn, nick, api]);

  // The save's answer carries the provider's check of the key: a refusal (401 on its model list)
  // is said here, and the step stays until a key works or the user goes on anyway.
  useEffect(() => {
    if (!saved) return;
    setSaved(null);
    const view = discoveryOf(p.discovery)[saved];
    if (view?.status === "failed") setRefused(KEY_REFUSED + (view.error || "이유를 알 수 없어요"));
    else onDone.current();
  }, [saved, p.discovery]);

  const login = () => {
    setError("");
    p.onLogin();
  };

  switch (step) {
    case "welcome":
      return (
        <OnboardingFrame>
          <h1 className="ob-title">도브릭에 오신 걸 환영합니다</h1>
          <p className="ob-sub">작업 폴더의 코드를 고치고, 한 턴마다 검사와 검토로 확인하는 코딩 에이전트입니다.</p>
          <p className="ob-sub">몇 가지만 정하면 바로 쓸 수 있어요.</p>
          <div className="ob-actions">
            <button type="button" className="ob-btn" autoFocus onClick={() => setStep("connect")}>
              시작하기
            </button>
          </div>
        </OnboardingFrame>
      );
    case "connect":
      return <ConnectStep auth={p.auth} error={error || p.loginError} onLogin={login} onKey={() => setStep("key")} />;
    case "key":
      return (
        <KeyStep
          catalog={p.catalog}
          error={error}
          refused={refused}
          onError={setError}
          onSave={async (provider, key) => {
            setRefused("");
            await p.onSaveKey(provider, key);
            if (alive.current) setSaved(provider);
          }}
          onAnyway={() => onDone.current()}
          onBack={() => {
            setError("");
            setRefused("");
            setStep("connect");
          }}
        />
      );
    case "plans":
      return <PlansStep nickname={nickname} tiers={tiers} current={current} api={api} onDone={() => onDone.current()} />;
  }
}

export function OnboardingFrame({
  done = [],
  now,
  wide = false,
  children,
}: {
  done?: string[];
  now?: string;
  wide?: boolean;
  children: ReactNode;
}) {
  return (
    <div className="onboarding">
      <div className={"onboarding-inner" + (wide ? " wide" : "")}>
        {now ? (
          <ol className="ob-trail" aria-label="단계">
            {done.map((name) => (
              <li key={name} className="ob-trail-item">
                <span className="ob-mark ok">[#]</span> {name} <span className="ob-sep">›</span>
              </li>
            ))}
            <li className="ob-trail-item on" aria-current="step">
              <span className="ob-mark now">[~]</span> {now}
            </li>
          </ol>
        ) : null}
        <Wordmark className="tui-hero-mark" label />
        {children}
      </div>
    </div>
  );
}

function ConnectStep({ auth, error, onLogin, onKey }: { auth: AuthStatus | null; error: string; onLogin: () => void; onKey: () => void }) {
  if (auth?.pending) {
    return (
      <OnboardingFrame done={["시작"]} now="연결">
        <h1 className="ob-title">브라우저에서 로그인 중…</h1>
        <p className="ob-sub">로그인을 마치면 이 화면이 자동으로 넘어갑니다.</p>
        <p className="ob-pending">
          <span className="ob-dots">···</span> 구글 로그인 창을 기다리는 중
        </p>
        <div className="ob-actions">
          <button type="button" className="ob-btn secondary" onClick={onLogin}>
            브라우저가 안 열렸나요? 다시 열기
          </button>
        </div>
      </OnboardingFrame>
    );
  }
  const unconfigured = auth?.configured === false;
  return (
    <OnboardingFrame done={["시작"]} now="연결">
      <h1 className="ob-title">모델에 연결할게요</h1>
      <p className="ob-sub">미렐 계정으로 로그인하면 요금제가 파는 모델을 씁니다.</p>
      <p className="ob-sub">이미 쓰던 API 키가 있으면 그 키로 직접 써도 됩니다.</p>
      {error ? (
        <p className="ob-error" role="alert">
          {error}
        </p>
      ) : null}
      {unconfigured ? (
        <p className="ob-notice">이 버전에는 구글 로그인 설정이 빠져 있어 계정 로그인을 시작할 수 없어요. 아래 API 키로 시작해 주세요.</p>
      ) : null}
      <div className="ob-actions ob-connect">
        <button type="button" className="ob-btn" disabled={!auth || unconfigured} autoFocus={!!auth && !unconfigured} onClick={onLogin}>
          [→] 미렐 계정으로 로그인
        </button>
        <span className="ob-or">또는</span>
        <button type="button" className="ob-btn secondary" autoFocus={!auth || unconfigured} onClick={onKey}>
          API 키 넣기
        </button>
      </div>
      <p className="ob-foot">둘 다 나중에 설정에서 바꿀 수 있어요.</p>
    </OnboardingFrame>
  );
}

function KeyStep(p: {
  catalog: unknown;
  error: string;
  refused: string;
  onError: (text: string) => void;
  onSave: (provider: string, key: string) => Promise<void>;
  onAnyway: () => void;
  onBack: () => void;
}) {
  const listed = catalogOf(p.catalog);
  const providers = listed.length ? listed : FALLBACK_PROVIDERS;
  const [provider, setProvider] = useState(providers[0].id);
  const [key, setKey] = useState("");
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  // A refused key leaves the focus in the field, ready for another.
  useEffect(() => {
    if (p.refused) field.current?.focus();
  }, [p.refused]);
  const chosen = providers.find((x) => x.id === provider) ?? providers[0];
  const trimmed = key.trim();
  const save = async () => {
    if (!trimmed || busy) return;
    p.onError("");
    setBusy(true);
    try {
      await p.onSave(chosen.id, trimmed);
    } catch (e) {
      if (alive.current) p.onError(errorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  return (
    <OnboardingFrame done={["시작"]} now="연결">
      <h1 className="ob-title">API 키 넣기</h1>
      <p className="ob-sub">키는 이 기기에만 저장되고 화면·로그·생산자에게 다시 나오지 않습니다.</p>
      <label className="ob-field">
        <span className="ob-label">회사</span>
        <select className="ob-input" value={chosen.id} onChange={(e) => setProvider(e.target.value)}>
          {providers.map((x) => (
            <option key={x.id} value={x.id}>
              {x.label}
            </option>
          ))}
        </select>
      </label>
      <label className="ob-field">
        <span className="ob-label">API 키</span>
        <input
          ref={field}
          autoFocus
          className="ob-input"
          type="password"
          autoComplete="off"
          spellCheck={false}
          placeholder={chosen.key_hint}
          value={key}
          onChange={(e) => setKey(e.target.value)}
          onKeyDown={(e) => {
            if (enterPressed(e)) void save();
          }}
        />
      </label>
      <p className="ob-hint">코드 작업의 결과는 DeepSeek 모델이 검토합니다 — DeepSeek 키를 넣으면 검토까지 바로 이어집니다.</p>
      {p.error ? (
        <p className="ob-error" role="alert">
          {p.error}
        </p>
      ) : null}
      {p.refused && !busy ? (
        <div className="ob-error" role="alert">
          <p>{p.refused}</p>
          <p>이 키로는 모델을 부를 수 없어요. 다른 키를 넣어 주세요.</p>
        </div>
      ) : null}
      <div className="ob-actions">
        <button type="button" className="ob-btn" disabled={busy || !trimmed} onClick={() => void save()}>
          {busy ? "[~] 저장 중…" : "저장하고 시작"}
        </button>
        {p.refused && !busy ? (
          <button type="button" className="ob-btn secondary" onClick={p.onAnyway}>
            그래도 시작하기
          </button>
        ) : null}
        <button type="button" className="ob-link" onClick={p.onBack}>
          ← 로그인으로 돌아가기
        </button>
      </div>
    </OnboardingFrame>
  );
}

function PlansStep(p: { nickname: string; tiers: Tier[]; current: string; api: OnboardingApi; onDone: () => void }) {
  // The step's title takes the focus: it is read first, and the cards are the next Tab stops.
  const title = useRef<HTMLHeadingElement>(null);
  useEffect(() => title.current?.focus(), []);
  return (
    <OnboardingFrame done={["시작", "연결"]} now="요금제" wide>
      <h1 className="ob-title" tabIndex={-1} ref={title}>
        {p.nickname ? p.nickname + " 님, 연결됐어요" : "연결됐어요"}
      </h1>
      <p className="ob-sub">
        구독하면 <b>더 오래, 더 많이</b> 쓸 수 있어요. 구독하지 않아도 도브릭은 그대로 모두 쓸 수 있고, 무료 플랜은 <b>chat 레인만</b>{" "}
        열려요 — 코드 레인(생산자–평가자 루프)은 라이트부터 시작해요.
      </p>
      <div className="ob-plans">
        {p.tiers.map((t) => (
          <TierCard key={t.code} tier={t} current={t.code === p.current} api={p.api} />
        ))}
      </div>
      <div className="ob-actions">
        <button type="button" className="ob-btn secondary" onClick={p.onDone}>
          요금제 없이 시작하기
        </button>
      </div>
      <p className="ob-foot">지금 아니더라도 언제든지 요금제에 가입할 수 있으니 걱정 마세요.</p>
    </OnboardingFrame>
  );
}

export function TierCard({ tier, current, api }: { tier: Tier; current: boolean; api: Pick<OnboardingApi, "openSubscriptionPortal"> }) {
  const [failed, setFailed] = useState(false);
  const standard = tier.code === "standard";
  const tag = current ? "지금" : standard ? "추천" : "";
  const subscribe = () => {
    setFailed(false);
    api.openSubscriptionPortal().catch(() => setFailed(true));
  };
  return (
    <div className={"ob-plan" + (current ? " now" : "") + (standard ? " pick" : "")}>
      <div className="ob-plan-name">
        {planLabel(tier.code)}
        {tag ? <span className="ob-plan-tag">{tag}</span> : null}
      </div>
      <div className="ob-plan-price">
        {groupedKo(tier.price)}원{tier.price > 0 ? <span className="ob-plan-per"> /월</span> : null}
      </div>
      {tier.capLabel ? <div className="ob-plan-cap">{tier.capLabel}</div> : null}
      <div className="ob-plan-line">{tier.codeLane ? "✓ 코드 레인" : "✕ 코드 레인 없음 (chat 만)"}</div>
      <div className="ob-plan-line">
        {tier.flashChatWeek > 0 ? "✓" : "✕"} {flashNote(tier)}
      </div>
      {tier.price > 0 ? (
        <button type="button" className={"ob-btn" + (failed ? " failed" : standard ? "" : " secondary")} onClick={subscribe}>
          {failed ? "열지 못했어요" : "구독하기"}
        </button>
      ) : null}
    </div>
  );
}
