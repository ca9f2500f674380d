// The activity panel as the workspace offers it for a selected code conversation: its top-bar
// toggle and the panel fed from the task's log and the live tool output.
import { useCallback, useMemo, type ReactNode } from "react";
import type { Task } from "../api/types";
import type { RootModel, RootState } from "../state/root";
import { HistoryDrawer, type HistoryDrawerProps } from "./HistoryDrawer";
import { buildTimeline } from "./timeline";

// Offered for a selected code conversation that has entries, not while a new one is written.
export function activityOffered(s: RootState, shown: string | null, task: Task | undefined): boolean {
  return !!shown && task?.kind === "code" && (s.log.tasks.get(shown)?.turns.length ?? 0) > 0;
}

export function ActivityToggle({ changed, on, onToggle }: { changed: number; on: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      className={"drawer-toggle" + (on ? " on" : "")}
      aria-pressed={on}
      title="기록 패널 (파일 변경·검증·diff)"
      onClick={onToggle}
    >
      [≡] 기록{changed > 0 ? " " + changed : ""}
    </button>
  );
}

export function useTimeline(s: RootState, shown: string | null, task: Task | undefined) {
  const log = shown ? s.log.tasks.get(shown) : undefined;
  const folder = (typeof task?.repo_dir === "string" && task.repo_dir) || s.engine?.repo_dir || "";
  return useMemo(() => buildTimeline(log, folder), [log, folder]);
}

export function ActivityPanel({
  s,
  root,
  taskId,
  timeline,
  embedded,
  renderDiff,
  collab,
}: {
  s: RootState;
  root: RootModel;
  taskId: string;
  timeline: ReturnType<typeof buildTimeline>;
  embedded?: boolean;
  renderDiff?: HistoryDrawerProps["renderDiff"];
  // The task's collaboration calls, listed under the history when it has any or collaboration is on.
  collab?: ReactNode;
}) {
  const onLoad = useCallback((call: string) => void root.transcript.loadToolOutput(taskId, call), [root, taskId]);
  const onClose = useCallback(() => root.nav.setDrawer(false), [root]);
  return (
    <HistoryDrawer
      key={taskId}
      timeline={timeline}
      onClose={onClose}
      embedded={embedded}
      focus={s.historyFocus}
      onFocusChange={root.nav.setHistoryFocus}
      taskId={taskId}
      live={s.live}
      missing={s.missingOutputs}
      onLoadOutput={onLoad}
      renderDiff={renderDiff}
      collab={collab}
    />
  );
}
