// The plan layer over the conversation area: the folder's plan as a graph of box cards, or the
// introduction and the cards that lead through starting a plan.
import { memo, useCallback, useEffect, useMemo, useState } from "react";
import type { Task, WorkplanSnapshot } from "../api/types";
import { MarkdownView } from "../chat/MarkdownView";
import { conversationTitle } from "../sidebar/tree";
import { layoutPlan, STATUSES, type Box, type Layout } from "./layout";
import { PlanGraph } from "./PlanGraph";
import { documentKind } from "./planFile";
import {
  planBoxes,
  questionAge,
  sessionStateLabel,
  START_STATE_TEXT,
  STATUS_VIEW,
  surveyLines,
  updatedText,
  type StartView,
} from "./planView";

const CLOCK_MS = 15_000;

export interface PlanViewProps {
  snapshot: WorkplanSnapshot | undefined;
  error: string;
  tasksById: ReadonlyMap<string, Task>;
  runningId?: string;
  activeDoc?: string;
  start: StartView | null;
  modelLabel: (id: string) => string;
  onOpenSession: (id: string) => void;
  onOpenDoc: (path: string) => void;
  onCreate: () => void;
  onGoTo: (id: string) => void;
  creating: boolean;
}

// One layout per plan object: a snapshot that carries the same plan reuses it.
const layouts = new WeakMap<object, Layout>();
function layoutOf(snap: WorkplanSnapshot | undefined): Layout {
  const plan = snap?.plan;
  if (plan && typeof plan === "object") {
    const held = layouts.get(plan);
    if (held) return held;
    const l = layoutPlan(planBoxes(snap));
    layouts.set(plan, l);
    return l;
  }
  return layoutPlan([]);
}

function BoxCard({ box, p }: { box: Box; p: PlanViewProps }) {
  const st = STATUS_VIEW[box.status ?? ""] ?? STATUS_VIEW.todo;
  const session = box.status === "doing" && box.session ? box.session : "";
  const holder = session ? p.tasksById.get(session) : undefined;
  const live = !!holder && p.runningId === session;
  const title = box.title ?? "";
  return (
    <article
      className={"pcard " + st.cls + (box.status === "doing" && live ? " live" : "")}
      data-id={box.id}
      aria-label={st.label + ": " + title}
    >
      <div className="pc-head">
        <span className="pc-mark">{st.mark}</span>
        <span className="pc-title" title={title}>
          {title}
        </span>
      </div>
      {box.comment ? (
        <p className="pc-comment" title={box.comment}>
          {box.comment}
        </p>
      ) : null}
      {box.docs?.length ? (
        <div className="pc-docs">
          {box.docs.map((d, i) => {
            const path = d?.path ?? "";
            const k = documentKind(path);
            return (
              <button
                key={i}
                type="button"
                className={"pc-doc" + (p.activeDoc === path ? " on" : "")}
                title={path}
                onClick={() => p.onOpenDoc(path)}
              >
                <em>[{k.kind}]</em> {k.name}
              </button>
            );
          })}
        </div>
      ) : null}
      {session ? (
        holder ? (
          <button type="button" className="pc-session" title="이 세션으로 가기" onClick={() => p.onOpenSession(session)}>
            ▸ {conversationTitle(holder, session)} <span className="pc-state">{sessionStateLabel(holder, live)}</span>
          </button>
        ) : (
          <div className="pc-session gone">▸ 지워진 세션</div>
        )
      ) : null}
    </article>
  );
}

function StartCard({ v, p, now }: { v: StartView; p: PlanViewProps; now: number }) {
  if (v.kind === "deferred") {
    const running = v.runningId ? p.tasksById.get(v.runningId) : undefined;
    return (
      <div className="pq quiet" role="status">
        <div className="pq-head">
          <span className="pq-mark">[ ]</span> <span className="pq-title">계획을 시작했습니다 — 자료는 조금 뒤에 읽습니다</span>
        </div>
        <p className="pq-body">지금 도는 대화가 끝나면 기존 자료를 읽고, 계획을 만들기 전에 물어봅니다.</p>
        {running && v.runningId ? <span className="pq-chip">▸ {conversationTitle(running, v.runningId)} 작업 중</span> : null}
        <p className="pq-foot">그 전에 지시를 보내면 그 지시부터 계획에 등록됩니다.</p>
      </div>
    );
  }
  if (v.kind === "ask") {
    const meta = [v.model ? p.modelLabel(v.model) : "", v.at !== undefined ? questionAge(v.at, now) : ""].filter(Boolean).join(" · ");
    return (
      <div className="pq" role="group" aria-label="계획을 만들기 전에 확인합니다">
        <div className="pq-head">
          <span className="pq-mark">[?]</span> <span className="pq-title">계획을 만들기 전에 확인합니다</span>
          <span className="pq-meta">{meta}</span>
        </div>
        <div className="pq-body">
          <MarkdownView text={v.text} />
        </div>
        <div className="pq-foot">
          {v.read.length ? (
            <p className="pq-read">
              <span className="pq-label">읽은 것</span> {v.read.join(" · ")}
            </p>
          ) : null}
          {v.here ? (
            <p>아래 입력란에 답하면 그대로 계획을 만듭니다. 답하지 않으면 빈 계획으로 둡니다.</p>
          ) : (
            <p>
              답은 「계획 시작」 대화에서 합니다.{" "}
              <button type="button" className="btn secondary" onClick={() => p.onGoTo(v.taskId)}>
                그 대화로 가기
              </button>
            </p>
          )}
        </div>
      </div>
    );
  }
  const reading = v.kind === "reading";
  const lines = reading ? surveyLines(v.survey) : [];
  return (
    <div className="pq live" role="status">
      <div className="pq-head">
        <span className="pq-mark">[~]</span>{" "}
        <span className="pq-title">{reading ? "기존 자료를 읽고 있습니다" : "답을 받아 계획을 만들고 있습니다"}</span>
        <span className="pq-meta">{v.model ? p.modelLabel(v.model) : ""}</span>
      </div>
      {lines.length || v.doing ? (
        <div className="pq-body">
          {lines.length ? (
            <dl className="pq-survey">
              {lines.map((l) => (
                <div key={l.label}>
                  <dt>{l.label}</dt>
                  <dd>{l.text}</dd>
                </div>
              ))}
            </dl>
          ) : null}
          {v.doing ? <p className="pq-doing">▸ {v.doing}</p> : null}
        </div>
      ) : null}
      <p className="pq-foot">
        {reading ? "다 읽으면 계획을 만들기 전에 물어봅니다. 아직 박스는 만들지 않습니다." : "박스가 만들어지면 여기에 그려집니다."}
      </p>
    </div>
  );
}

export const PlanView = memo(function PlanView(p: PlanViewProps) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = window.setInterval(() => setNow(Date.now()), CLOCK_MS);
    return () => window.clearInterval(t);
  }, []);
  const snap = p.snapshot;
  const layout = useMemo(() => layoutOf(snap), [snap]);
  const boxes = useMemo(() => planBoxes(snap), [snap]);
  const renderCard = useCallback((b: Box) => <BoxCard box={b} p={p} />, [p]);
  const exists = !!snap?.exists && !p.creating;

  let canvas;
  if (p.error)
    canvas = (
      <div className="plan-error" role="alert">
        [!] 계획을 읽지 못했어요 — {p.error}
      </div>
    );
  else if (!snap) canvas = <div className="plan-empty">계획을 불러오는 중…</div>;
  else if (exists && p.start) canvas = <StartCard v={p.start} p={p} now={now} />;
  else if (exists && boxes.length === 0)
    canvas = (
      <div className="plan-empty">
        <h2>아직 박스가 없습니다</h2>
        <p>아래 입력란에 할 일을 적으면 모델이 계획에 등록하고 시작합니다.</p>
      </div>
    );
  else if (exists) canvas = <PlanGraph layout={layout} renderCard={renderCard} />;
  else
    canvas = (
      <div className="plan-empty">
        <h2>이 폴더에는 아직 계획이 없습니다</h2>
        <p>
          계획을 시작하면 폴더를 한 번 확인합니다. 기존 자료가 있으면 모델이 읽고 물어본 뒤 계획을 만들고, 없으면 빈 계획으로 시작합니다.
        </p>
        <p>그 뒤로 이 폴더의 code 대화는 작업 전에 계획에 등록하고, 작업 뒤에 진행 상황을 기록합니다.</p>
        <button type="button" className="btn" disabled={p.creating} onClick={p.onCreate}>
          {p.creating ? "확인하는 중…" : "[+] 계획 시작"}
        </button>
      </div>
    );

  return (
    <section className="plan-layer" aria-label="계획">
      <div className="plan-head">
        <span className="plan-name">계획</span>
        {exists && !p.start
          ? STATUSES.map((s) => (
              <span key={s} className="plan-count">
                <b className={"c-" + s}>{STATUS_VIEW[s].mark}</b> {STATUS_VIEW[s].label} {layout.counts[s]}
              </span>
            ))
          : null}
        <span className="plan-spacer" />
        {exists ? <span className="plan-updated">{p.start ? START_STATE_TEXT[p.start.kind] : updatedText(boxes, now)}</span> : null}
      </div>
      {snap?.error ? (
        <div className="plan-error" role="alert">
          [!] 계획 파일(.dovrik/plan.json)이 양식에 맞지 않아 마지막으로 읽은 내용을 보여 줍니다. 파일을 고치면 바로 돌아옵니다 —{" "}
          {snap.error}
        </div>
      ) : null}
      <div className="plan-canvas">{canvas}</div>
    </section>
  );
});
