// How much of the model's context window the selected conversation uses, with the details on click.
import { useEffect, useRef, useState } from "react";
import type { Task } from "../api/types";
import { costText, gaugeOf, grouped } from "./gauge";

const SIZE = 16;
const STROKE = 2.5;
const RADIUS = (SIZE - STROKE) / 2;
const CIRCUMFERENCE = 2 * Math.PI * RADIUS;

export function ContextGauge({ task }: { task: Task }) {
  const g = gaugeOf(task.context_tokens, task.context_limit);
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      // The details close, and nothing behind them (an open preview tab) with the same key.
      e.preventDefault();
      setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  if (g.used <= 0) return null;
  const label = g.hasLimit
    ? `컨텍스트 ${g.percentText} (${grouped(g.used)} / ${grouped(g.limit)})`
    : `컨텍스트 ${grouped(g.used)} tok — 창 크기 미설정`;
  const tokens = task.tokens ?? {};
  const prompt = Number(tokens.prompt) || 0;
  const completion = Number(tokens.completion) || 0;
  const cacheHit = Number(tokens.cache_hit) || 0;
  const cost = Number(task.cost_usd) || 0;
  return (
    <div className="ctx-wrap" ref={box}>
      <button
        type="button"
        className={"ctx-gauge " + g.tone}
        title={label}
        aria-label={label}
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <svg width={SIZE} height={SIZE} viewBox={`0 0 ${SIZE} ${SIZE}`} aria-hidden="true">
          <circle
            className="ctx-track"
            cx={SIZE / 2}
            cy={SIZE / 2}
            r={RADIUS}
            fill="none"
            strokeWidth={STROKE}
            strokeDasharray={g.hasLimit ? undefined : "2 2"}
          />
          {g.hasLimit && g.share > 0 ? (
            <circle
              className="ctx-arc"
              cx={SIZE / 2}
              cy={SIZE / 2}
              r={RADIUS}
              fill="none"
              stroke="currentColor"
              strokeWidth={STROKE}
              strokeLinecap="butt"
              strokeDasharray={`${g.drawn * CIRCUMFERENCE} ${CIRCUMFERENCE}`}
              transform={`rotate(-90 ${SIZE / 2} ${SIZE / 2})`}
            />
          ) : null}
        </svg>
        {g.hasLimit ? <span className="ctx-pct">{g.percentText}</span> : null}
      </button>
      {open ? (
        <div className="ctx-popover" role="dialog" aria-label="사용량 상세">
          <div className="ctx-row">
            <span>컨텍스트 윈도우</span>
            <span className={g.hasLimit ? "ctx-tone " + g.tone : ""}>{g.hasLimit ? g.percentText : "—"}</span>
          </div>
          {task.model ? (
            <div className="ctx-row">
              <span>모델</span>
              <span>{task.model}</span>
            </div>
          ) : null}
          <div className="ctx-row">
            <span>사용</span>
            <span>{g.hasLimit ? `${grouped(g.used)} / ${grouped(g.limit)} tok` : `${grouped(g.used)} tok`}</span>
          </div>
          {g.hasLimit ? (
            <div className={"ctx-bar " + g.tone}>
              <div style={{ width: g.drawn * 100 + "%" }} />
            </div>
          ) : (
            <div className="ctx-note">
              이 모델의 컨텍스트 창 크기가 설정되지 않아 비율을 표시할 수 없습니다.
              <br />
              DOVRIK_CONTEXT_LIMITS로 지정하면 게이지가 활성화됩니다.
            </div>
          )}
          <hr />
          <div className="ctx-row">
            <span>이 세션 누적</span>
            <span>{grouped(prompt + completion)} tok</span>
          </div>
          <div className="ctx-row">
            <span>입력</span>
            <span>{grouped(prompt)}</span>
          </div>
          <div className="ctx-row">
            <span>출력</span>
            <span>{grouped(completion)}</span>
          </div>
          {cacheHit > 0 ? (
            <div className="ctx-row">
              <span>캐시 적중</span>
              <span>{grouped(cacheHit)}</span>
            </div>
          ) : null}
          {cost > 0 ? (
            <div className="ctx-row">
              <span>비용</span>
              <span>{costText(cost, task.estimated_cost_usd)}</span>
            </div>
          ) : null}
          <hr />
          <div className="ctx-row">
            <span>플랜 사용량</span>
            <span className="muted">준비 중</span>
          </div>
          <div className="ctx-note">로그인 계정의 플랜 할당량이 여기에 표시됩니다.</div>
        </div>
      ) : null}
    </div>
  );
}
