// Collaboration calls as the transcripts and the collaboration panel show them.
import { createContext, useContext, type ReactNode } from "react";
import { MarkdownView } from "../chat/MarkdownView";
import { displayText, group, isModelStep, roleLabel, sourceLabel, statusLabel } from "../state/assemble";
import type { AssembleCall, AssembleConfig } from "../api/types";

export interface AssembleStream {
  texts: ReadonlyMap<string, string>;
  live: boolean;
}

export const AssembleStreamContext = createContext<AssembleStream>({ texts: new Map(), live: false });

const PENDING = new Set(["waiting", "permission", "running"]);
const GOOD = new Set(["done", "applied", "staged"]);

function streaming(c: AssembleCall, live: boolean): boolean {
  return c.status === "running" && live && (!c.step || c.step === "model");
}

function statusText(c: AssembleCall, live: boolean): string {
  return PENDING.has(c.status ?? "") && !live ? "완료 기록 없음" : statusLabel(c);
}

function mark(c: AssembleCall, live: boolean): string {
  if (streaming(c, live) || (PENDING.has(c.status ?? "") && live)) return "[~]";
  if (GOOD.has(c.status ?? "")) return "[#]";
  return "[!]";
}

function RequestedNote({ c }: { c: AssembleCall }) {
  if (!c.requested_model) return null;
  return (
    <div className="assemble-note muted">
      요청한 {c.requested_model} 대신 {c.model}이 응답했습니다.
    </div>
  );
}

export function AssembleResult({ payload, text, compact = false }: { payload: AssembleCall; text: string; compact?: boolean }): ReactNode {
  if (!text) return null;
  const handoff = payload.step === "handoff";
  let title =
    handoff && payload.status === "stopped"
      ? "협업 중단 사유"
      : handoff
        ? "리더에게 전달한 결과"
        : payload.step === "tool"
          ? "도구 실행 결과"
          : payload.step === "publish"
            ? "원본 반영 결과"
            : payload.role === "coordination"
              ? "리더의 계획·역할 배정"
              : "참여 모델 응답";
  if (handoff && payload.status !== "done" && payload.status !== "stopped") title += " · 실패·중단 사유";
  const own = typeof payload.text === "string" ? payload.text : "";
  const staged = payload.handoff?.staged_files ?? [];
  const failures = payload.handoff?.tool_failures ?? [];
  return (
    <>
      <details className="assemble-result" open={!compact || handoff}>
        <summary>{title}</summary>
        <MarkdownView text={text} plain />
      </details>
      {payload.status === "stopped" && own && own !== text ? (
        <details className="assemble-note">
          <summary>중단 전 수신 내용 · 최종 결과 아님</summary>
          <MarkdownView text={own} plain />
        </details>
      ) : null}
      {handoff && staged.length ? (
        <div className="assemble-note">
          전달 당시 임시 작성한 파일 · 원본 반영 대기
          <ul>
            {staged.map((f, i) => (
              <li key={i}>{f}</li>
            ))}
          </ul>
        </div>
      ) : null}
      {handoff && failures.length ? (
        <details className="assemble-note">
          <summary>함께 전달한 도구 오류 {failures.length}건</summary>
          <ul>
            {failures.map((f, i) => (
              <li key={i}>{typeof f === "string" ? f : JSON.stringify(f)}</li>
            ))}
          </ul>
        </details>
      ) : null}
    </>
  );
}

export function AssembleBody({
  calls,
  live,
  compact = false,
}: {
  calls: readonly AssembleCall[];
  live: boolean;
  compact?: boolean;
}): ReactNode {
  const { texts } = useContext(AssembleStreamContext);
  if (calls.length === 0) return null;
  const last = calls[calls.length - 1];
  const shown = calls.find((c) => c.step === "handoff") ?? last;
  const isStreaming = streaming(shown, live);
  const text = isStreaming ? (texts.get(shown.call_id) ?? "") : displayText(shown);
  const others = calls.filter((c) => c.call_id !== shown.call_id);
  const planning = last.role === "coordination" && last.phase === "planning";
  const models = calls.filter(isModelStep).length;
  const tools = calls.filter((c) => c.step === "tool").length;
  return (
    <div className="assemble-body">
      {last.tool ? (
        <div className="assemble-note muted">
          {last.tool} · {last.resource ?? ""}
        </div>
      ) : null}
      {last.question ? (
        <details className="assemble-assignment" open={!compact && planning}>
          <summary>
            {last.role === "coordination" ? "초기 계획과 역할 배정" : compact ? "리더의 작업 배정" : (last.leader ?? "") + "의 작업 배정"}
          </summary>
          <MarkdownView text={last.question} plain />
        </details>
      ) : null}
      <RequestedNote c={shown} />
      {isStreaming ? (
        <div className="assemble-stream">
          <MarkdownView text={text} plain />
          <span className="stream-cursor" aria-label="협업 응답 생성 중">
            ▍
          </span>
        </div>
      ) : (
        <AssembleResult payload={shown} text={text} compact={compact} />
      )}
      {others.length ? (
        <details className="assemble-history">
          <summary>
            진행 내역 · 모델 {models}회 · 도구 {tools}회
          </summary>
          {others.map((c) => (
            <div className="assemble-other" key={c.call_id}>
              <div className="assemble-note muted">
                {c.step === "tool" ? `${c.tool ?? ""} · ${c.resource ?? ""} · ` : ""}
                {statusLabel(c)}
              </div>
              <RequestedNote c={c} />
              <AssembleResult payload={c} text={displayText(c)} compact />
            </div>
          ))}
        </details>
      ) : null}
    </div>
  );
}

export function AssembleMessage({ payload, calls }: { payload: AssembleCall; calls?: readonly AssembleCall[] }) {
  const { live } = useContext(AssembleStreamContext);
  const all = calls && calls.length ? calls : [payload];
  const role = roleLabel(payload.role);
  return (
    <div className={"entry assemble-message assemble-" + (payload.status ?? "")}>
      <div className="assemble-speaker">
        {mark(payload, live)} <strong>{payload.label || payload.model}</strong> · {payload.phase === "planning" ? "착수 회의 · " : ""}
        {role} · {sourceLabel(payload.source)} <span className="assemble-status">{statusText(payload, live)}</span>
      </div>
      <AssembleBody calls={all} live={live} />
    </div>
  );
}

export interface UsageLine {
  source: string;
  tokens: number;
  cost: number;
  unknown: boolean;
}

export function usageLines(calls: readonly AssembleCall[]): UsageLine[] {
  const out: UsageLine[] = [];
  for (const src of ["plan", "byok", ""]) {
    const mine = calls.filter((c) => (src ? c.source === src : !c.source) && isModelStep(c) && c.status !== "limited");
    if (mine.length === 0) continue;
    let tokens = 0;
    let cost = 0;
    let unknown = false;
    for (const c of mine) {
      tokens += (c.usage?.prompt ?? 0) + (c.usage?.completion ?? 0);
      if (typeof c.cost_usd === "number") cost += c.cost_usd;
      else unknown = true;
    }
    out.push({ source: src, tokens, cost, unknown });
  }
  return out;
}

export function CollaborationPanel({
  calls,
  config,
  running,
}: {
  calls: readonly AssembleCall[];
  config: AssembleConfig;
  running: boolean;
}) {
  const groups = group(calls);
  return (
    <section className="collab-panel" aria-label="협업">
      <h3>협업 (Assemble)</h3>
      {calls.length === 0 ? (
        <div className="muted">{config.enabled ? "착수 회의와 진행 AI의 작업 배정이 여기에 표시됩니다." : "어셈블 꺼짐"}</div>
      ) : null}
      {groups.map((g) => {
        const last = g.calls[g.calls.length - 1];
        return (
          <div className="collab-row" key={g.id}>
            <div>
              {mark(last, running)} {last.label || last.model} <span className="muted">{sourceLabel(last.source)}</span>
            </div>
            <div className="muted">
              {last.phase === "planning" ? "착수 회의 · " : ""}
              {roleLabel(last.role)} · {statusText(last, running)}
            </div>
            <AssembleBody calls={g.calls} live={running} compact />
          </div>
        );
      })}
      {usageLines(calls).map((u) => (
        <div className="collab-usage" key={u.source || "-"}>
          {sourceLabel(u.source)} · {u.tokens.toLocaleString()} tokens · 추정 ${u.cost.toFixed(4)}
          {u.unknown ? " + 미확인 사용량" : ""}
        </div>
      ))}
      {config.enabled ? (
        <div className="muted">참여 모델 호출: {config.max_calls === 0 ? "자동 · AI 판단" : `메시지당 최대 ${config.max_calls}회`}</div>
      ) : null}
      <div className="muted">협업 의견은 검증 완료를 뜻하지 않습니다.</div>
    </section>
  );
}
