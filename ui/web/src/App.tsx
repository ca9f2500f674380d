import { useEffect, useMemo, useSyncExternalStore } from "react";
import { BootScreen } from "./components/BootScreen";
import { Hero } from "./components/Hero";
import { DragStrip, WindowButtons } from "./components/WindowChrome";
import { windowMode } from "./bridge";
import { browserDeps, RootModel, type RootState } from "./state/root";
import type { Task } from "./api/types";
import type { TaskLog } from "./state/taskLog";

export function titleOf(task: Task | undefined, fallbackId?: string): string {
  const text = typeof task?.instruction === "string" ? task.instruction : "";
  const line = text.split("\n").map((l) => l.trim()).find((l) => l) ?? "";
  if (line) return line.length > 60 ? line.slice(0, 59).trimEnd() + "…" : line;
  return fallbackId || "도브릭";
}

function entryText(payload: unknown): string {
  const p = (payload ?? {}) as Record<string, unknown>;
  for (const k of ["text", "detail", "message", "summary", "kind"]) if (typeof p[k] === "string") return p[k] as string;
  return "";
}

// Until the transcripts are drawn by their own views, a task's log is listed plainly.
function PlainLog({ log }: { log: TaskLog }) {
  return (
    <ol className="plain-log">
      {log.turns.map((t) =>
        t.entries.map((e) => (
          <li key={e.id} className="plain-entry" data-entry-id={e.id} data-turn={t.n}>
            <span className="muted">[{e.type}]</span> {entryText(e.payload)}
          </li>
        )),
      )}
    </ol>
  );
}

function Sidebar({ s, root, tasksById }: { s: RootState; root: RootModel; tasksById: Map<string, Task> }) {
  const ids: string[] = [];
  for (const t of s.state.tasks) if (!t.parent_id) ids.push(t.id);
  for (const id of s.log.order) if (!tasksById.has(id)) ids.push(id);
  return (
    <aside className="sidebar">
      <div className="sidebar-title" data-window-drag="">
        <span className="sidebar-name">도브릭</span>
      </div>
      <div className="sidebar-lanes">
        <button type="button" className={"lane-btn" + (s.lane === "code" ? " on" : "")} onClick={() => root.changeLane("code")}>
          Build
        </button>
        <button type="button" className={"lane-btn" + (s.lane === "chat" ? " on" : "")} onClick={() => root.changeLane("chat")}>
          Chat
        </button>
        <button type="button" className="btn-link sidebar-new" onClick={root.newConversation}>
          [+] {s.lane === "chat" ? "New chat" : "New task"}
        </button>
      </div>
      <nav className="conv-list scroll-fade">
        {ids.map((id) => (
          <button
            type="button"
            key={id}
            className={"conv-row" + (!s.composing && s.selected === id ? " active" : "") + (s.state.running_task === id ? " live" : "")}
            data-task-id={id}
            onClick={() => root.selectTask(id)}
          >
            {titleOf(tasksById.get(id), id)}
          </button>
        ))}
      </nav>
      <div className="sidebar-foot">
        <span className="muted">{s.socketOpen ? "[#] 연결됨" : "[ ] 연결 끊김"}</span>
      </div>
    </aside>
  );
}

export function App({ model }: { model?: RootModel }) {
  const root = useMemo(() => model ?? new RootModel(browserDeps()), [model]);
  useEffect(() => root.start(), [root]);
  const s = useSyncExternalStore(root.subscribe, root.getSnapshot);

  useEffect(() => {
    const onLogin = () => root.onWindowEvent("dovrik:login");
    const onSettings = (ev: Event) => root.onWindowEvent("dovrik:error-settings", (ev as CustomEvent).detail);
    window.addEventListener("dovrik:login", onLogin);
    window.addEventListener("dovrik:error-settings", onSettings);
    return () => {
      window.removeEventListener("dovrik:login", onLogin);
      window.removeEventListener("dovrik:error-settings", onSettings);
    };
  }, [root]);

  const tasksById = useMemo(() => {
    const m = new Map<string, Task>();
    for (const t of s.state.tasks) m.set(t.id, t);
    return m;
  }, [s.state.tasks]);

  if (!s.boot.finished) {
    return (
      <>
        <DragStrip />
        <WindowButtons />
        <BootScreen
          steps={s.boot.steps}
          failed={s.boot.failed}
          done={s.boot.done}
          onDone={root.bootFinished}
          onRetry={root.retryBoot}
        />
      </>
    );
  }

  const frameless = windowMode() === "frameless";
  const shown = !s.composing && s.selected ? s.selected : null;
  const log = shown ? s.log.tasks.get(shown) : undefined;
  const task = shown ? tasksById.get(shown) : undefined;
  const title = shown ? titleOf(task, log?.taskId) : s.lane === "chat" ? "New chat" : "New task";
  const running = !!shown && s.state.running_task === shown;
  const lane = s.lane;

  return (
    <div className={"app" + (frameless ? " has-window-controls" : "") + (s.historyFocus ? " history-focus" : "")}>
      <WindowButtons />
      <Sidebar s={s} root={root} tasksById={tasksById} />
      <main className="main-col">
        <header className="topbar" data-window-drag="">
          <span className="topbar-title">{title}</span>
          <span className="topbar-spacer" />
        </header>
        <div className="chatlog scroll-fade">
          <div className="chatlog-inner">
            {log ? <PlainLog log={log} /> : <Hero modelId={lane === "chat" ? s.chatModel : s.codeModel} code={lane === "code"} />}
            {running ? <div className="running-line">⟳ 실행 중…</div> : null}
          </div>
        </div>
        <div className="bottombar">
          <div className="bottombar-inner">
            {s.stateError ? <div className="error-banner state-error">[!] 오케스트레이터 응답 없음: {s.stateError}</div> : null}
            {s.actionError ? <div className="error-banner action-error">[!] {s.actionError}</div> : null}
          </div>
        </div>
      </main>
    </div>
  );
}
