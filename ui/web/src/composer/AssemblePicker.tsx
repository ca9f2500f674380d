// The collaboration options of a message: who takes part, how often, and on what budget.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { AssembleConfig, ModelInfo } from "../api/types";
import { getPlanUsage } from "../api/client";
import { candidates, formatMoney, planBudget, sourceLabel } from "../state/assemble";

export const CALL_OPTIONS = [0, 1, 2, 4, 6, 8];
export const WEEK_OPTIONS = [1, 2, 5, 10, 20, 50];
export const COST_OPTIONS = [0.1, 0.5, 1, 2, 5];
export const USAGE_POLL_MS = 30_000;
const EDGE_PX = 12;
const POPOVER_WIDTH = 320;

const GAP_PX = 6;

export interface PopoverPlace {
  left: number;
  width: number;
  top?: number;
  bottom?: number;
  maxHeight: number;
}

// Where the popover goes in the window: beside its button, above it where there is more room
// there, else below, never past an edge; what does not fit in its height scrolls inside it. It is
// fixed to the window so that the scroll box of the settings panel around it cannot cut it off.
export function popoverPlace(
  anchor: { left: number; top: number; bottom: number },
  width: number,
  win: { width: number; height: number },
): PopoverPlace {
  const w = Math.max(0, Math.min(width, win.width - 2 * EDGE_PX));
  const left = Math.max(EDGE_PX, Math.min(anchor.left, win.width - EDGE_PX - w));
  const above = anchor.top - GAP_PX - EDGE_PX;
  const below = win.height - anchor.bottom - GAP_PX - EDGE_PX;
  if (above >= below) return { left, width: w, bottom: win.height - anchor.top + GAP_PX, maxHeight: Math.max(0, above) };
  return { left, width: w, top: anchor.bottom + GAP_PX, maxHeight: Math.max(0, below) };
}

export interface AssemblePickerProps {
  value: AssembleConfig;
  models: readonly ModelInfo[];
  leader: string;
  onChange: (v: AssembleConfig) => void;
  disabled?: boolean;
}

export function AssemblePicker({ value, models, leader, onChange, disabled = false }: AssemblePickerProps) {
  const [open, setOpen] = useState(false);
  const [reading, setReading] = useState<unknown>(null);
  const [failed, setFailed] = useState(false);
  const [retry, setRetry] = useState(0);
  const [place, setPlace] = useState<PopoverPlace | null>(null);
  const control = useRef<HTMLDivElement>(null);
  const toggle = useRef<HTMLButtonElement>(null);

  const cands = candidates(models, leader);
  // Only choices with a row count: one the list no longer shows cannot be taken out again.
  const chosen = cands.filter((c) => value.models.includes(c.id));
  const chosenIds = chosen.map((c) => c.id);
  const leaderInfo = models.find((m) => m.id === leader);
  const involved = [...chosen, ...(leaderInfo ? [leaderInfo] : [])];
  const planInvolved = involved.some((m) => m.source === "plan");
  const ownInvolved = involved.some((m) => m.source === "byok");
  const unlimited = (reading as { unlimited?: unknown } | null)?.unlimited === true;
  const change = (patch: Partial<AssembleConfig>) => onChange({ ...value, ...patch });

  const readingOn = open && value.enabled && planInvolved;
  useEffect(() => {
    if (!readingOn) return;
    let live = true;
    setReading(null);
    setFailed(false);
    const read = () =>
      getPlanUsage().then(
        (r) => {
          if (!live) return;
          setReading(r);
          setFailed(false);
        },
        () => {
          if (!live) return;
          setReading(null);
          setFailed(true);
        },
      );
    void read();
    const t = window.setInterval(() => void read(), USAGE_POLL_MS);
    return () => {
      live = false;
      window.clearInterval(t);
    };
  }, [readingOn, retry]);

  useLayoutEffect(() => {
    if (!open) return;
    const again = () => {
      const c = toggle.current?.getBoundingClientRect();
      if (c) setPlace(popoverPlace(c, POPOVER_WIDTH, { width: window.innerWidth, height: window.innerHeight }));
    };
    again();
    // The settings panel around the button scrolls, and the window may change size.
    window.addEventListener("resize", again);
    document.addEventListener("scroll", again, true);
    return () => {
      window.removeEventListener("resize", again);
      document.removeEventListener("scroll", again, true);
    };
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const down = (ev: PointerEvent) => {
      if (control.current && !control.current.contains(ev.target as Node)) setOpen(false);
    };
    const key = (ev: KeyboardEvent) => {
      if (ev.key !== "Escape") return;
      ev.stopPropagation();
      setOpen(false);
      toggle.current?.focus();
    };
    document.addEventListener("pointerdown", down, true);
    document.addEventListener("keydown", key, true);
    return () => {
      document.removeEventListener("pointerdown", down, true);
      document.removeEventListener("keydown", key, true);
    };
  }, [open]);

  const budget = reading ? planBudget(reading, value.max_week_percent) : null;
  const switchOn = () => {
    if (value.enabled) change({ enabled: false });
    else change({ enabled: true, models: value.models.length ? value.models : cands.slice(0, 1).map((c) => c.id) });
  };

  return (
    <div className="assemble-picker" ref={control} data-open={open ? "" : undefined}>
      <button
        type="button"
        ref={toggle}
        className={"btn-link ap-toggle" + (value.enabled ? " on" : "")}
        disabled={disabled}
        onClick={() => setOpen(!open)}
        aria-expanded={open}
      >
        {value.enabled ? "[x]" : "[ ]"} 어셈블
      </button>
      {open ? (
        <div
          className="ap-popover"
          role="dialog"
          aria-label="어셈블 설정"
          style={
            place
              ? { left: place.left, width: place.width, top: place.top, bottom: place.bottom, maxHeight: place.maxHeight }
              : { visibility: "hidden" }
          }
        >
          <div className="ap-head">
            <strong>어셈블</strong>
            <button type="button" className="btn-link" aria-label="[x] 어셈블 설정 닫기" onClick={() => setOpen(false)}>
              [x]
            </button>
          </div>
          <label className="ap-switch">
            <input
              type="checkbox"
              checked={value.enabled}
              disabled={disabled || (!value.enabled && cands.length === 0)}
              onChange={switchOn}
            />{" "}
            어셈블 모드 활성화
          </label>
          {!value.enabled ? (
            <div className="muted">
              {cands.length === 0 ? "다른 AI 모델을 연결하면 사용할 수 있습니다." : "켜면 참여 모델과 협업 예산을 선택할 수 있습니다."}
            </div>
          ) : null}
          <div className="ap-details" inert={!value.enabled} aria-hidden={!value.enabled} hidden={!value.enabled}>
            <div>진행: {leaderInfo?.label || leader}</div>
            <fieldset className="ap-models">
              <legend>참여 모델 · 최대 2개</legend>
              {cands.length === 0 ? (
                <div className="muted">다른 모델을 연결하면 사용할 수 있습니다.</div>
              ) : (
                cands.map((c) => {
                  const on = value.models.includes(c.id);
                  return (
                    <label key={c.id}>
                      <input
                        type="checkbox"
                        checked={on}
                        disabled={disabled || (!on && chosenIds.length >= 2)}
                        onChange={() => change({ models: on ? chosenIds.filter((m) => m !== c.id) : [...chosenIds, c.id] })}
                      />{" "}
                      {c.label || c.id} <span className="muted">{sourceLabel(c.source)}</span>
                    </label>
                  );
                })
              )}
            </fieldset>
            <fieldset className="ap-calls">
              <legend>참여 모델 호출</legend>
              {CALL_OPTIONS.map((n) => (
                <label key={n}>
                  <input
                    type="radio"
                    name="ap-calls"
                    checked={value.max_calls === n}
                    disabled={disabled}
                    onChange={() => change({ max_calls: n })}
                  />{" "}
                  {n === 0 ? "자동 · AI 판단" : `최대 ${n}회`}
                </label>
              ))}
              <div className="muted">
                {value.max_calls === 0
                  ? "진행 AI가 필요할 때 참여 모델을 다시 부릅니다."
                  : `이 메시지에서 참여 모델 전체를 합쳐 최대 ${value.max_calls}회 호출합니다.`}{" "}
                도구 결과를 받은 뒤 이어지는 모델 응답 호출도 포함합니다.
              </div>
            </fieldset>
            {planInvolved && !unlimited ? (
              <fieldset className="ap-week">
                <legend>주간 한도</legend>
                <select
                  aria-label="주간 한도 사용 비율"
                  value={value.max_week_percent}
                  disabled={disabled}
                  onChange={(e) => change({ max_week_percent: Number(e.target.value) })}
                >
                  {WEEK_OPTIONS.map((p) => (
                    <option key={p} value={p}>
                      {p}%
                    </option>
                  ))}
                </select>{" "}
                <span>{budget ? "≈ " + formatMoney(budget.usd) : failed || reading ? "환산 확인 필요" : "환산 중…"}</span>
                {budget ? (
                  <div className="muted">
                    플랜 추가 검토에 쓸 비율입니다. 주간 한도 기준 · 현재 {Math.floor(budget.remainingPercent)}% 남음. 금액은 추가 청구액이
                    아닌 사용량 환산값입니다.
                  </div>
                ) : failed || reading ? (
                  <div className="muted">
                    플랜의 한도·환산 정보를 확인하지 못했습니다.{" "}
                    <button type="button" className="btn-link" onClick={() => setRetry(retry + 1)}>
                      다시 조회
                    </button>
                  </div>
                ) : null}
              </fieldset>
            ) : null}
            {ownInvolved || (planInvolved && unlimited) ? (
              <fieldset className="ap-cost">
                <legend>{unlimited ? "추가 협업 예산" : "BYOK 협업 예산"}</legend>
                <select
                  aria-label="달러 협업 예산"
                  value={value.max_cost_usd}
                  disabled={disabled}
                  onChange={(e) => change({ max_cost_usd: Number(e.target.value) })}
                >
                  {COST_OPTIONS.map((c) => (
                    <option key={c} value={c}>
                      ${c.toFixed(2)}
                    </option>
                  ))}
                </select>
                <div className="muted">
                  {unlimited
                    ? "한도가 없는 플랜이라 착수 회의와 추가 협업 전체를 달러 예산으로 조절합니다."
                    : "선택한 BYOK 모델 전체가 함께 쓰는 별도 예산입니다. 공급자에게 직접 청구됩니다."}
                </div>
              </fieldset>
            ) : null}
            <div className="muted">
              예산은 메시지마다 착수 회의와 추가 협업에 적용되며, 리더의 첫 계획 호출을 포함하고 본 작업 자체의 모델 사용은 포함하지
              않습니다. 금액은 모델 요율로 계산한 추정치입니다.
            </div>
            <div className="muted">
              요청과 관련 자료가 선택한 공급자에게 전송됩니다. 참여 모델도 배정된 파일을 검색·읽기·쓰기할 수 있으며, 엔진이
              예산·권한·충돌하는 변경을 확인합니다.
            </div>
          </div>
        </div>
      ) : null}
    </div>
  );
}
