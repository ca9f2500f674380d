// The plan layer as the workspace shows it: the top-bar toggle, the layer over the conversation
// area and the one-line ticker above the composer, all fed from the root's plan state.
import { memo, useCallback, useMemo } from "react";
import type { Task } from "../api/types";
import { planFolder } from "../state/plan";
import type { RootModel, RootState } from "../state/root";
import { PlanView } from "./PlanView";
import { snapshotFor, startView, tickerOf, type StartView, type StepOf } from "./planView";
import { focusComposerNext } from "../composer/focus";

export function PlanToggle({ on, onToggle }: { on: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      className={"drawer-toggle" + (on ? " on" : "")}
      aria-pressed={on}
      title="계획 모드 — 이 폴더의 작업 계획을 박스와 선으로 봅니다"
      onClick={onToggle}
    >
      [≡] 계획
    </button>
  );
}

export interface PlanWiring {
  folder: string;
  start: StartView | null;
  // Sends to code conversations start an empty plan while the layer shows a folder without one.
  startPlanOnSend: boolean;
}

export function usePlanWiring(s: RootState, tasksById: ReadonlyMap<string, Task>, stepOf: StepOf): PlanWiring {
  const folder = planFolder(s);
  const snapshot = folder ? snapshotFor(s.snapshots, folder) : undefined;
  const started = folder ? (s.planStarted.get(folder) ?? s.planStarted.get(snapshot?.dir ?? "")) : undefined;
  const selectedId = s.composing ? null : s.selected;
  const start = useMemo(
    () =>
      folder
        ? startView({
            folder,
            snapshot,
            tasks: s.state.tasks,
            tasksById,
            logs: s.log,
            runningId: s.state.running_task,
            planPending: s.state.plan_pending,
            started,
            selectedId,
            stepOf,
          })
        : null,
    [folder, snapshot, s.state.tasks, tasksById, s.log, s.state.running_task, s.state.plan_pending, started, selectedId, stepOf],
  );
  return { folder, start, startPlanOnSend: s.planOn && !!folder && snapshot?.exists === false };
}

export const PlanTicker = memo(function PlanTicker({
  s,
  root,
  start,
  stepOf,
}: {
  s: RootState;
  root: RootModel;
  start: StartView | null;
  stepOf: StepOf;
}) {
  const selectedId = s.composing ? null : s.selected;
  const log = selectedId ? s.log.tasks.get(selectedId) : undefined;
  const entries = useMemo(() => (log ? log.turns.flatMap((t) => t.entries) : []), [log]);
  const t = tickerOf({
    start,
    selectedId,
    composing: s.composing,
    running: !!selectedId && s.state.running_task === selectedId,
    entries,
    stepOf,
  });
  if (!t) return null;
  return (
    <div className="plan-ticker" role="status">
      {t.mark ? <span className="plan-ticker-mark">{t.mark}</span> : null}
      <span className="plan-ticker-text">{t.text}</span>
      {t.showButton ? (
        <button type="button" className="btn-link" onClick={root.plan.close}>
          대화 보기
        </button>
      ) : null}
    </div>
  );
});

export function PlanLayer({
  s,
  root,
  tasksById,
  start,
  modelLabel,
  activeDoc,
  onOpenDoc,
}: {
  s: RootState;
  root: RootModel;
  tasksById: ReadonlyMap<string, Task>;
  start: StartView | null;
  modelLabel: (id: string) => string;
  activeDoc?: string;
  onOpenDoc: (path: string, folder: string) => void;
}) {
  const folder = planFolder(s);
  const snapshot = snapshotFor(s.snapshots, folder);
  const openDoc = useCallback((path: string) => onOpenDoc(path, folder), [onOpenDoc, folder]);
  // The plan's questions and its first tasks are answered in the composer: the focus goes there.
  const create = useCallback(() => {
    focusComposerNext();
    void root.plan.start();
  }, [root]);
  return (
    <PlanView
      snapshot={snapshot}
      error={s.planError}
      tasksById={tasksById}
      runningId={s.state.running_task}
      activeDoc={activeDoc}
      start={start}
      modelLabel={modelLabel}
      onOpenSession={root.plan.openSession}
      onOpenDoc={openDoc}
      onCreate={create}
      onGoTo={root.nav.selectTask}
      creating={s.planCreating}
    />
  );
}
