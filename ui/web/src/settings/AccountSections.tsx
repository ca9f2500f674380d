// The account's parts of the dialog that read the account relays: this account's devices and the
// plan usage. Both poll or load only while shown; late answers after leaving are dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import type { DeviceRecord } from "../api/types";
import { errorText } from "../state/store";
import { usageBar, usedPercent } from "./models";
import { planLabel } from "../onboarding/planFormat";
import type { SettingsApi } from "./api";

export const USAGE_POLL_MS = 60_000;

const two = (n: number) => String(n).padStart(2, "0");

function localDate(v: unknown): string {
  const t = typeof v === "string" ? new Date(v) : null;
  if (!t || Number.isNaN(t.getTime())) return "—";
  return t.getFullYear() + "-" + two(t.getMonth() + 1) + "-" + two(t.getDate());
}

export function lastSeenText(v: unknown, now: Date): string {
  const t = typeof v === "string" ? new Date(v) : null;
  if (!t || Number.isNaN(t.getTime())) return "—";
  const days = Math.floor((now.getTime() - t.getTime()) / 86_400_000);
  if (days <= 0) return "오늘";
  if (days === 1) return "어제";
  if (days < 30) return days + "일 전";
  return localDate(v);
}

const s = (v: unknown) => (typeof v === "string" ? v : "");

export function DeviceList({ api }: { api: SettingsApi }) {
  const [devices, setDevices] = useState<DeviceRecord[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [revoking, setRevoking] = useState("");
  const [note, setNote] = useState("");
  const alive = useRef(true);
  const load = useCallback(() => {
    api.getDevices().then(
      (r) => {
        if (!alive.current) return;
        setDevices(Array.isArray(r?.devices) ? r.devices : []);
        setFailed(false);
      },
      () => {
        if (alive.current) setFailed(true);
      },
    );
  }, [api]);
  useEffect(() => {
    alive.current = true;
    load();
    return () => {
      alive.current = false;
    };
  }, [load]);
  const revoke = async (d: DeviceRecord) => {
    const id = s(d.id);
    if (!window.confirm(s(d.label) + "(" + localDate(d.created_at) + " 등록)을 해지할까요?\n다음에 쓸 때 확인을 다시 받습니다.")) return;
    setRevoking(id);
    setNote("");
    try {
      await api.removeDevice(id);
      if (alive.current) load();
    } catch {
      if (alive.current) setNote("해지하지 못했어요. 잠시 후 다시 시도해 주세요.");
    } finally {
      if (alive.current) setRevoking("");
    }
  };
  const now = new Date();
  const hasSelf = !!devices?.some((d) => d.this_device);
  return (
    <div className="card">
      <div className="card-title">기기</div>
      <p className="settings-note">
        이 계정에 연결된 기기입니다. 처음 쓰는 기기에서는 이메일로 받은 6자리 코드를 한 번 입력해야 요금제 모델을 쓸 수 있어요.
      </p>
      {failed ? (
        <p className="warn-banner">[!] 기기 목록을 읽지 못했어요. 미렐 계정에 로그인했는지 확인해 주세요.</p>
      ) : devices === null ? (
        <p className="muted">[~] 불러오는 중…</p>
      ) : devices.length === 0 ? (
        <p className="muted">[ ] 아직 등록된 기기가 없어요.</p>
      ) : (
        devices.map((d, i) => {
          const self = !!d.this_device;
          const state = d.revoked ? ["해지됨", "muted"] : d.verified ? ["확인됨", "ok"] : ["확인 필요", "warn"];
          return (
            <div key={s(d.id) || i} className="dev-row">
              <span className={"dev-mark" + (self ? " self" : "")}>{self ? "[●]" : "[ ]"}</span>
              <span className="dev-name">
                {self ? "이 기기" : s(d.label)}
                <span className="dev-sub muted">
                  {self ? s(d.label) + " · " : ""}
                  {localDate(d.created_at)} 등록
                </span>
              </span>
              <span className="dev-seen muted">{lastSeenText(d.last_seen_at, now)}</span>
              <span className={"dev-state " + state[1]}>{state[0]}</span>
              {!self && !d.revoked ? (
                <button type="button" className="btn sm secondary" disabled={revoking === s(d.id)} onClick={() => void revoke(d)}>
                  해지
                </button>
              ) : null}
            </div>
          );
        })
      )}
      {note ? <p className="warn-banner">{note}</p> : null}
      <p className="settings-note muted">
        해지한 기기는 다음에 쓸 때 확인을 다시 받아요.
        {hasSelf ? " 지금 쓰고 있는 기기[●]는 해지할 수 없어요 — 이 기기를 떼어 놓으려면 로그아웃해 주세요." : ""}
      </p>
    </div>
  );
}

interface Usage {
  plan?: string;
  unlimited?: boolean;
  week?: { spent_milli?: number; cap_milli?: number; resets_at?: string };
  [k: string]: unknown;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

function seoulReset(iso: string | undefined): string {
  const t = iso ? new Date(iso) : null;
  if (!t || Number.isNaN(t.getTime())) return "";
  const parts = new Intl.DateTimeFormat("ko-KR", {
    timeZone: "Asia/Seoul",
    month: "numeric",
    day: "numeric",
    weekday: "short",
  }).formatToParts(t);
  const get = (k: string) => parts.find((x) => x.type === k)?.value ?? "";
  return get("month") + "월 " + get("day") + "일 (" + get("weekday") + ") 0시";
}

// Shown only while signed in: signed out there is no usage to read.
export function UsageSection({ signedIn, api }: { signedIn: boolean; api: SettingsApi }) {
  const [usage, setUsage] = useState<Usage | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    if (!signedIn) return;
    let alive = true;
    const tick = () =>
      api.getPlanUsage().then(
        (u) => {
          if (!alive) return;
          setUsage((u ?? {}) as Usage);
          setError("");
        },
        (e) => {
          if (alive) setError(errorText(e));
        },
      );
    void tick();
    const t = window.setInterval(() => void tick(), USAGE_POLL_MS);
    return () => {
      alive = false;
      window.clearInterval(t);
    };
  }, [signedIn, api]);
  let body;
  if (!signedIn || (!usage && (error === "plan_unconfigured" || error === "not_logged_in"))) {
    body = <p className="muted">[ ] 미렐 계정 로그인 후 표시됩니다.</p>;
  } else if (!usage && error) {
    body = <p className="warn-banner">[!] 사용량을 불러오지 못했습니다 ({error})</p>;
  } else if (!usage) {
    body = <p className="muted">[~] 불러오는 중…</p>;
  } else {
    const plan = s(usage.plan);
    const spent = num(usage.week?.spent_milli);
    const cap = num(usage.week?.cap_milli);
    const reset = seoulReset(usage.week?.resets_at);
    body = (
      <>
        <div className="settings-section-title">
          사용량 <span className={"badge" + (usage.unlimited ? "" : " ok")}>{planLabel(plan) + (usage.unlimited ? " · 무제한" : "")}</span>
        </div>
        {usage.unlimited ? <p className="settings-note">무제한 플랜 — 사용량은 기록만 됩니다.</p> : null}
        <div className="card">
          <div className="card-title">주간 한도 {reset ? <span className="muted usage-reset">{reset} 초기화</span> : null}</div>
          {cap > 0 ? (
            <p className="usage-bar">
              {usageBar(spent, cap)} {usedPercent(spent, cap)}% 사용
            </p>
          ) : (
            <p>한도 없음</p>
          )}
        </div>
      </>
    );
  }
  return <section className="settings-section">{body}</section>;
}
