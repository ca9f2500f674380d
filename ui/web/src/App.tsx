import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useReducer,
  useRef,
  useState,
  useSyncExternalStore,
  type ReactNode,
} from "react";
import { markCommittedOnce, markDrawnOnce } from "./boot/marks";
import { BootScreen } from "./components/BootScreen";
import { ConnectionLine } from "./components/ConnectionLine";
import { AssembleStreamContext, CollaborationPanel } from "./assemble/views";
import { ChatTranscript } from "./chat/ChatTranscript";
import { warmMarkdown } from "./chat/MarkdownView";
import { CodeTranscript, ParentButton, SubsessionBar, type FilePreview, type SubsLookup } from "./code/CodeTranscript";
import { useStickToBottom } from "./chat/stickToBottom";
import { Composer } from "./composer/Composer";
import { COMPOSER_KEY_TEXT, focusComposerNext, focusComposerNow, isComposerKey } from "./composer/focus";
import { endAnnouncement } from "./chat/announce";
import { normalizeAssemble, taskCalls } from "./state/assemble";
import { resolveModel } from "./state/prefs";
import { KEYS, readStored } from "./state/storage";
import { Hero } from "./components/Hero";
import { Sidebar } from "./sidebar/Sidebar";
import { SwitchCard } from "./sidebar/SwitchCard";
import { SettingsModal } from "./settings/SettingsModal";
import { conversationTitle, lastPathPart } from "./sidebar/tree";
import { GateBanner } from "./banners/GateBanner";
import { TakesFocus } from "./components/TakesFocus";
import { ContextGauge } from "./banners/ContextGauge";
import { GitMissingBanner, LaneStatusBanner, SkippedFolderBanner, UnsandboxedBanner } from "./banners/StatusBanners";
import { historyNoticeText, laneStatusText, settingsNoticeText, skippedFolderLines, unsandboxedText } from "./banners/status";
import { DragStrip, WindowButtons } from "./components/WindowChrome";
import { windowMode } from "./bridge";
import { laneModels } from "./state/models";
import { turnCapsOf } from "./composer/rules";
import type { Lane } from "./state/navigation";
import { RootModel, type RootState } from "./state/root";
import { browserDeps } from "./state/store";
import type { Attachment, Entry, Task } from "./api/types";
import type { Streams } from "./state/taskLog";
import { codeWaitText, stepOf as codeStepOf } from "./code/steps";
import { ActivityPanel, ActivityToggle, activityOffered, useTimeline } from "./activity/ActivityPanel";
import { PlanLayer, PlanTicker, PlanToggle, usePlanWiring } from "./plan/PlanLayer";
import { planDocTarget, type StartView, type StepOf } from "./plan/planView";
import { PreviewPanel } from "./sidepanel/PreviewPanel";
import { SideTabs } from "./sidepanel/SideTabs";
import { ACTIVITY_ID, initialTabs, sidePanelReducer, visibleTabs, type PreviewTarget, type Tab } from "./sidepanel/tabs";
import { DiffCard } from "./code/cards";
import { Onboarding } from "./onboarding/Onboarding";
import { DeviceGate } from "./onboarding/DeviceGate";
import type { Artifact } from "./activity/timeline";
import { useUpdateFlow } from "./update/useUpdateFlow";

export function App({ model }: { model?: RootModel }) {
  const root = useMemo(() => model ?? new RootModel(browserDeps()), [model]);
  // Before the first frame is drawn: the start-up's questions go out while it paints, which on a
  // busy machine takes long enough to matter.
  useLayoutEffect(() => root.start(), [root]);
  const s = useSyncExternalStore(root.subscribe, root.getSnapshot);
  // Checked once at mount, beside the start-up checklist.
  const update = useUpdateFlow();
  const running = !!s.state.running_task;
  const { setRunning } = update;
  useEffect(() => setRunning(running), [setRunning, running]);

  useEffect(() => {
    const onLogin = () => root.onWindowEvent("dovrik:login");
    const onSettings = (ev: Event) => root.onWindowEvent("dovrik:error-settings", (ev as CustomEvent).detail);
    const onRetry = () => root.onWindowEvent("dovrik:error-retry");
    const onAllowUnsandboxed = (ev: Event) => root.onWindowEvent("dovrik:allow-unsandboxed", (ev as CustomEvent).detail);
    window.addEventListener("dovrik:login", onLogin);
    window.addEventListener("dovrik:error-settings", onSettings);
    window.addEventListener("dovrik:error-retry", onRetry);
    window.addEventListener("dovrik:allow-unsandboxed", onAllowUnsandboxed);
    return () => {
      window.removeEventListener("dovrik:login", onLogin);
      window.removeEventListener("dovrik:error-settings", onSettings);
      window.removeEventListener("dovrik:error-retry", onRetry);
      window.removeEventListener("dovrik:allow-unsandboxed", onAllowUnsandboxed);
    };
  }, [root]);

  // Shown once the start screen has left it alone in the window. The Markdown warm-up waits for
  // it: run during the start it held the start screen's own frames and answers back.
  useEffect(() => {
    if (!s.boot.finished) return;
    markDrawnOnce("main-screen");
    warmMarkdown();
  }, [s.boot.finished]);

  const tasksById = useMemo(() => {
    const m = new Map<string, Task>();
    for (const t of s.state.tasks) m.set(t.id, t);
    return m;
  }, [s.state.tasks]);

  // The main screen is drawn beneath the start screen while that one leaves, so that it is
  // there as soon as the start screen is gone.
  const beneath = s.boot.finished || (s.boot.leaving && !s.boot.failed);
  let main: ReactNode = null;
  if (beneath && s.onboarding) {
    main = (
      <>
        <DragStrip dark />
        <WindowButtons dark />
        <Onboarding
          auth={s.auth}
          catalog={s.engine?.catalog}
          discovery={s.engine?.discovery}
          onLogin={() => void root.account.signIn()}
          onSaveKey={root.settings.saveOwnKey}
          onDone={() => {
            focusComposerNext();
            root.settings.onboardingDone();
          }}
          loginError={s.actionError}
        />
      </>
    );
  } else if (beneath) {
    main = <Workspace s={s} root={root} tasksById={tasksById} update={update} />;
  }

  return (
    <>
      {main}
      {!s.boot.finished && (
        <>
          {/* The main screen beneath brings its own. */}
          {!beneath && (
            <>
              <DragStrip />
              <WindowButtons />
            </>
          )}
          <BootScreen
            steps={s.boot.steps}
            failed={s.boot.failed}
            done={s.boot.done}
            onDone={root.boot.finished}
            onLeaving={root.boot.leaving}
            onRetry={root.boot.retry}
          />
        </>
      )}
    </>
  );
}

// The folder the top bar names: the new code conversation's folder, or the selected one's.
function topbarFolder(s: RootState, shown: string | null, task: Task | undefined): string {
  if (!shown) return s.lane === "code" ? (s.folderSwitch?.to ?? s.engine?.repo_dir ?? "") : "";
  if (task?.kind === "code" && !task.repo_dir_missing && typeof task.repo_dir === "string") return task.repo_dir;
  return "";
}

function FolderButton({ path }: { path: string }) {
  const [whole, setWhole] = useState(false);
  return (
    <button type="button" className="topbar-folder" title={path} aria-label={"작업 폴더 " + path} onClick={() => setWhole(!whole)}>
      [/] {whole ? path : lastPathPart(path)}
    </button>
  );
}

const EMPTY_TEXTS: ReadonlyMap<string, string> = new Map();

// A polite line for screen readers: the end of the shown conversation's run, with the answer's
// first words or what went wrong, and the failures of the user's own actions.
function Announcer({
  shown,
  running,
  turn,
  actionError,
}: {
  shown: string | null;
  running: boolean;
  turn: readonly Entry[] | undefined;
  actionError: string;
}) {
  const [ended, setEnded] = useState<string | null>(null);
  const was = useRef({ shown, running });
  useEffect(() => {
    const prev = was.current;
    was.current = { shown, running };
    if (running || prev.shown !== shown) setEnded(null);
    else if (prev.running && shown) setEnded(shown);
  }, [shown, running]);
  // An answer's entry may land just after the run is reported over: the line follows it.
  const text = actionError || (ended && ended === shown ? endAnnouncement(turn) : "");
  return (
    <div className="sr-only" role="status" aria-live="polite" data-announcer="">
      {text}
    </div>
  );
}

// The composer is one key away from anywhere on the main screen, and the first Tab reaches a link to
// it; a newly shown conversation (new, opened, forked) puts the keyboard in its composer.
function useComposerWay(shown: string | null, navGen: number): void {
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    focusComposerNext();
  }, [shown, navGen]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isComposerKey(e) || document.querySelector("[aria-modal='true']")) return;
      if (focusComposerNow()) e.preventDefault();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
}

// Streamed text changes every frame while an answer arrives, through quiet store changes the rest
// of the window does not redraw for: only what this wraps draws it again.
function WithStreams({ root, children }: { root: RootModel; children: (streams: Streams) => ReactNode }) {
  const streams = useSyncExternalStore(root.subscribeStreams, () => root.state.streams);
  return children(streams);
}

// The collaboration texts of the shown task, for the views of its calls.
function CollabStreams({ root, taskId, live, children }: { root: RootModel; taskId: string | null; live: boolean; children: ReactNode }) {
  const streams = useSyncExternalStore(root.subscribeStreams, () => root.state.streams);
  const texts = (taskId && streams.collab.get(taskId)) || EMPTY_TEXTS;
  const value = useMemo(() => ({ texts, live }), [texts, live]);
  return <AssembleStreamContext.Provider value={value}>{children}</AssembleStreamContext.Provider>;
}

const renderDiff = (artifact: Artifact, file: string) => <DiffCard payload={artifact} only={file} />;

// A model's display label, from whichever lane lists it.
function modelLabelOf(engine: RootState["engine"], id: string): string {
  for (const m of [...(engine?.code_models ?? []), ...(engine?.chat_models ?? []), ...(engine?.sub_models ?? [])])
    if (m.id === id) return m.label || id;
  return id;
}

// The model of the newest chat conversation that names one.
function newestChatModel(tasks: readonly Task[]): string {
  let model = "";
  for (const t of tasks) if (t.kind === "chat" && typeof t.model === "string" && t.model) model = t.model;
  return model;
}

function Workspace({
  s,
  root,
  tasksById,
  update,
}: {
  s: RootState;
  root: RootModel;
  tasksById: Map<string, Task>;
  update: ReturnType<typeof useUpdateFlow>;
}) {
  useLayoutEffect(() => markCommittedOnce("main-screen"), []);
  const frameless = windowMode() === "frameless";
  const shown = !s.composing && s.selected ? s.selected : null;
  const log = shown ? s.log.tasks.get(shown) : undefined;
  const task = shown ? tasksById.get(shown) : undefined;
  const title = shown && log?.turns.length ? conversationTitle(task, shown) : s.lane === "chat" ? "New chat" : "New task";
  const folder = topbarFolder(s, shown, task);
  const running = !!shown && s.state.running_task === shown;
  const lane = s.lane;
  const chat = !!shown && task?.kind === "chat";
  const parent = task?.parent_id ? tasksById.get(task.parent_id) : undefined;
  // A sub-session works while its parent holds the run slot and it has not ended.
  const working = running || (!!task?.parent_id && s.state.running_task === task.parent_id && task.sub_state === "running");
  const subs = useMemo<SubsLookup>(
    () => ({ tasks: tasksById, modelLabel: (id) => modelLabelOf(s.engine, id), onOpen: root.nav.selectTask }),
    [tasksById, s.engine, root],
  );
  const stick = useStickToBottom(shown ?? "new");
  useComposerWay(shown, s.navGen);
  const onFork = useCallback(
    (e: Entry, inclusive: boolean) => {
      if (shown) void root.tasks.fork(shown, e.id, inclusive);
    },
    [root, shown],
  );
  const onRewind = useCallback(
    (e: Entry, files: boolean) => {
      if (shown) void root.tasks.rewind(shown, e.id, files);
    },
    [root, shown],
  );
  const onDelete = useCallback((id: string) => void root.tasks.deleteConversation(id), [root]);
  const onLogin = useCallback(() => void root.account.signIn(), [root]);
  const [collabOpen, setCollabOpen] = useState(false);
  useEffect(() => setCollabOpen(false), [shown]);
  const timeline = useTimeline(s, shown, task);
  const activity = activityOffered(s, shown, task);
  const stepOf = useCallback<StepOf>(
    (e) => codeStepOf(e, typeof task?.repo_dir === "string" ? task.repo_dir : s.engine?.repo_dir),
    [task?.repo_dir, s.engine?.repo_dir],
  );
  const plan = usePlanWiring(s, tasksById, stepOf);
  const planShown = s.planOn && !!plan.folder;
  const modelLabel = useCallback((id: string) => modelLabelOf(s.engine, id), [s.engine]);
  const [panel, dispatchPanel] = useReducer(sidePanelReducer, s.drawerOpen, initialTabs);
  useEffect(() => {
    if (s.preview) dispatchPanel({ type: "preview-command", command: s.preview.cmd, openedAt: s.preview.at });
  }, [s.preview]);
  // The panel folded away where it would cover the conversation; opening anything in it unfolds it.
  const [panelFolded, setPanelFolded] = useState(false);
  const openPreview = useCallback((t: PreviewTarget) => {
    setPanelFolded(false);
    dispatchPanel({ type: "open-preview", target: t });
  }, []);
  const openAttachment = useCallback(
    (name: string, bytes: Uint8Array) => openPreview({ path: name, local: bytes, openedAt: Date.now() }),
    [openPreview],
  );
  const workFolder = s.engine?.repo_dir;
  // A code conversation's files are read from its own folder, which need not be the current one.
  const taskFolder = typeof task?.repo_dir === "string" ? task.repo_dir : "";
  const previewPath = useCallback<FilePreview>(
    (path, change) => openPreview({ ...planDocTarget(path, taskFolder, workFolder, Date.now()), change }),
    [openPreview, taskFolder, workFolder],
  );
  const openDoc = useCallback(
    (path: string, folder: string) => openPreview(planDocTarget(path, folder, workFolder, Date.now())),
    [openPreview, workFolder],
  );
  // The activity tab follows the stored drawer flag; it shows only where a history is offered.
  const hasActivityTab = panel.tabs.some((t) => t.id === ACTIVITY_ID);
  useEffect(() => {
    if (s.drawerOpen && !hasActivityTab) dispatchPanel({ type: "toggle-activity" });
    else if (!s.drawerOpen && hasActivityTab) dispatchPanel({ type: "close", id: ACTIVITY_ID });
  }, [s.drawerOpen, hasActivityTab]);
  const shownPanel = visibleTabs(panel, activity && !!shown);
  const activeTab = shownPanel.tabs.find((t) => t.id === shownPanel.activeId);
  const activeDoc = activeTab?.kind === "preview" && activeTab.target.url === undefined ? activeTab.target.path : undefined;
  useEffect(() => {
    if (s.preview || !shownPanel.tabs.length) setPanelFolded(false);
  }, [s.preview, shownPanel.tabs.length]);
  const toggleActivity = () => {
    if (panelFolded) {
      setPanelFolded(false);
      if (s.drawerOpen) dispatchPanel({ type: "select", id: ACTIVITY_ID });
      else root.nav.setDrawer(true);
    } else if (s.drawerOpen && shownPanel.activeId !== ACTIVITY_ID) dispatchPanel({ type: "select", id: ACTIVITY_ID });
    else root.nav.setDrawer(!s.drawerOpen);
  };
  const closeTab = (id: string) => (id === ACTIVITY_ID ? root.nav.setDrawer(false) : dispatchPanel({ type: "close", id }));
  const renderPage = (tab: Tab, active: boolean, close: () => void) =>
    tab.kind === "preview" ? (
      <PreviewPanel target={tab.target} onClose={close} active={active} embedded />
    ) : shown ? (
      <CollabStreams root={root} taskId={shown} live={running}>
        <ActivityPanel
          s={s}
          root={root}
          taskId={shown}
          timeline={timeline}
          embedded
          renderDiff={renderDiff}
          collab={
            taskAssemble.enabled || calls.length > 0 ? (
              <CollaborationPanel calls={calls} config={taskAssemble} running={running} />
            ) : undefined
          }
        />
      </CollabStreams>
    ) : null;

  const calls = useMemo(() => (log ? taskCalls(log.turns) : []), [log]);
  const taskAssemble = useMemo(() => normalizeAssemble(task?.assemble), [task?.assemble]);
  const collabOffered = chat && (taskAssemble.enabled || calls.length > 0);
  const flashFallback = useMemo(() => {
    const newest = newestChatModel(s.state.tasks);
    const stored = readStored(KEYS.chatModel);
    return newest === "deepseek-flash" && !!stored && stored !== "deepseek-flash";
  }, [s.state.tasks]);

  return (
    <div
      className={
        "app" +
        (frameless ? " has-window-controls" : "") +
        (shownPanel.tabs.length
          ? " has-side-panel" +
            (s.historyFocus && shownPanel.activeId === ACTIVITY_ID ? " history-focus" : "") +
            (panelFolded ? " side-panel-folded" : "")
          : "")
      }
    >
      <button
        type="button"
        className="sr-only skip-link"
        onClick={() => {
          focusComposerNow();
        }}
      >
        입력창으로 건너뛰기 ({COMPOSER_KEY_TEXT})
      </button>
      <Announcer shown={shown} running={running} turn={log?.turns.at(-1)?.entries} actionError={s.actionError} />
      <WindowButtons />
      <Sidebar
        log={s.log}
        tasksById={tasksById}
        selected={shown}
        lane={s.lane}
        runningId={s.state.running_task}
        auth={s.auth}
        repoDir={s.engine?.repo_dir ?? ""}
        switchTarget={s.folderSwitch?.to ?? null}
        composing={!shown}
        locked={!!s.state.running_task}
        wordmark={frameless ? "full" : "none"}
        onSelect={root.nav.selectTask}
        onKindChange={root.nav.changeLane}
        onNew={root.nav.newConversation}
        onNewInFolder={root.settings.newInFolder}
        onDelete={onDelete}
        onSettings={root.settings.openSettings}
        onLogin={onLogin}
        versionInfo={s.versionInfo}
        updateState={update.state}
        onUpdateStart={update.start}
        onUpdateCancel={update.cancel}
        onUpdateRestart={update.restart}
      />
      <main className={"main-col" + (planShown ? " plan-on" : "")}>
        <header className="topbar" data-window-drag="">
          {parent ? <ParentButton parent={parent} onSelect={root.nav.selectTask} /> : null}
          <span className="topbar-title">{title}</span>
          {folder ? <FolderButton path={folder} /> : null}
          <span className="topbar-spacer" />
          {task && (task.context_tokens ?? 0) > 0 ? <ContextGauge task={task} /> : null}
          {plan.folder ? <PlanToggle on={s.planOn} onToggle={root.plan.toggle} /> : null}
          {activity ? <ActivityToggle changed={timeline.changedFiles} on={s.drawerOpen && !panelFolded} onToggle={toggleActivity} /> : null}
          {collabOffered ? (
            <button
              type="button"
              className={"btn-link collab-toggle" + (collabOpen ? " on" : "")}
              aria-pressed={collabOpen}
              onClick={() => setCollabOpen(!collabOpen)}
            >
              [≡] 협업
            </button>
          ) : null}
        </header>
        {planShown ? (
          <PlanLayer
            s={s}
            root={root}
            tasksById={tasksById}
            start={plan.start}
            modelLabel={modelLabel}
            activeDoc={activeDoc}
            onOpenDoc={openDoc}
          />
        ) : null}
        <CollabStreams root={root} taskId={shown} live={running}>
          {collabOffered && collabOpen ? <CollaborationPanel calls={calls} config={taskAssemble} running={running} /> : null}
          {/* Focusable, so the arrows, Page Up/Down, Home and End scroll the conversation. */}
          <div className="chatlog scroll-fade" ref={stick.viewport} tabIndex={0} role="region" aria-label="대화 기록">
            <div className="chatlog-inner" ref={stick.content}>
              {chat && log ? (
                <WithStreams root={root}>
                  {(streams) => (
                    <ChatTranscript
                      group={log}
                      working={running}
                      streamingText={(shown && streams.chat.get(shown)) || ""}
                      onImplement={root.nav.implement}
                      flashFallback={flashFallback}
                      onFork={onFork}
                      onRewind={onRewind}
                      cutTexts={streams.cut}
                      onPreview={openPreview}
                    />
                  )}
                </WithStreams>
              ) : log ? (
                <WithStreams root={root}>
                  {(streams) => (
                    <CodeTranscript
                      group={log}
                      streaming={shown && (!task?.parent_id || working) ? streams.producer.get(shown) : undefined}
                      pendingVerdictTurn={
                        running && s.pendingDecision && s.pendingDecision.reason !== "permission" ? s.pendingDecision.turn : undefined
                      }
                      working={working}
                      onFork={task?.parent_id ? undefined : onFork}
                      onRewind={task?.parent_id ? undefined : onRewind}
                      canRewindFiles={s.engine?.git_available !== false}
                      repoDir={typeof task?.repo_dir === "string" ? task.repo_dir : undefined}
                      subs={subs}
                      subSession={!!task?.parent_id}
                      cutTexts={streams.cut}
                      onPreview={previewPath}
                    />
                  )}
                </WithStreams>
              ) : lane === "code" && s.folderSwitch ? (
                <SwitchCard sw={s.folderSwitch} queued={s.queuedSend} />
              ) : (
                <Hero modelId={lane === "chat" ? s.chatModel : s.codeModel} code={lane === "code"} />
              )}
              {running && !chat ? (
                <div className="running-line">⟳ {codeWaitText(log?.turns, s.engine, !!s.pendingDecision) || "실행 중…"}</div>
              ) : null}
            </div>
          </div>
        </CollabStreams>
        <div className="bottombar">
          <div className="bottombar-inner">
            <ConnectionLine stateError={s.stateError} />
            {/* A send refused because the history cannot be kept is refused with the notice the
                banners below already show: once is enough. */}
            {s.actionError && s.actionError !== historyNoticeText(s.engine) ? (
              <div className="error-banner action-error">[!] {s.actionError}</div>
            ) : null}
            {s.device && s.device.verified === false ? (
              <DeviceGate email={s.auth?.email} reverify={!!s.device.revoked} onVerified={() => void root.account.reloadDevice()} />
            ) : null}
            {planShown ? <PlanTicker s={s} root={root} start={plan.start} stepOf={stepOf} /> : null}
            <LaneBanners s={s} root={root} shown={shown} task={task} />
            <WorkspaceComposer
              s={s}
              root={root}
              task={task}
              shown={shown}
              start={plan.start}
              startPlan={plan.startPlanOnSend}
              onOpenAttachment={openAttachment}
            />
          </div>
        </div>
      </main>
      {shownPanel.tabs.length ? (
        <SideTabs
          tabs={shownPanel.tabs}
          activeId={shownPanel.activeId}
          onSelect={(id) => dispatchPanel({ type: "select", id })}
          onClose={closeTab}
          onEmpty={() => document.querySelector<HTMLElement>(".composer-input")?.focus()}
          renderPage={renderPage}
          onBack={() => {
            root.nav.setHistoryFocus(false);
            setPanelFolded(true);
            requestAnimationFrame(() => document.querySelector<HTMLElement>(".composer-input")?.focus());
          }}
        />
      ) : null}
      {s.settingsOpen ? (
        <SettingsModal
          key={s.settingsSection}
          facts={s.engine}
          auth={s.auth}
          initialSection={s.settingsSection}
          conversations={s.state.tasks.length}
          locked={!!s.state.running_task}
          onClose={root.settings.closeSettings}
          onSaved={(f) => root.settings.setEngine(f)}
          onLogout={() => void root.account.signOut()}
          onDeleteAll={() => void root.tasks.deleteAll()}
        />
      ) : null}
    </div>
  );
}

// The code lane's status banners and the question the running task waits on.
function LaneBanners({ s, root, shown, task }: { s: RootState; root: RootModel; shown: string | null; task: Task | undefined }) {
  const running = s.state.running_task;
  const gate = s.pendingDecision;
  const gateShown = !!gate && !!running && !!shown && (shown === running || (task?.parent_id === running && gate.reason === "permission"));
  const code = s.lane === "code";
  const empty = !shown || !s.log.tasks.get(shown)?.turns.length;
  const skipped = code && empty && !s.folderSwitch ? skippedFolderLines(s.engine, s.state.tasks) : [];
  return (
    <>
      {code && s.engine?.git_available === false ? (
        <GitMissingBanner busy={s.gitBusy} onInstall={() => void root.tasks.installGit()} />
      ) : null}
      {code ? <LaneStatusBanner text={laneStatusText(s.engine)} /> : null}
      {code ? <UnsandboxedBanner text={unsandboxedText(s.engine)} onSettings={() => root.settings.openSettings("general")} /> : null}
      <LaneStatusBanner text={settingsNoticeText(s.engine)} />
      <LaneStatusBanner text={historyNoticeText(s.engine)} />
      <SkippedFolderBanner lines={skipped} />
      {gateShown && gate ? (
        <TakesFocus key={gate.reason + ":" + gate.turn + ":" + (gate.permission?.id ?? "")}>
          <GateBanner
            reason={gate.reason}
            permission={gate.permission}
            waiting={gate.waiting}
            onDecide={(c, note) => {
              focusComposerNext();
              void root.gate.decide(c, note);
            }}
          />
        </TakesFocus>
      ) : null}
    </>
  );
}

// Which composer the workspace shows and what each send calls.
function WorkspaceComposer({
  s,
  root,
  task,
  shown,
  start,
  startPlan,
  onOpenAttachment,
}: {
  s: RootState;
  root: RootModel;
  task: Task | undefined;
  shown: string | null;
  start: StartView | null;
  startPlan: boolean;
  onOpenAttachment: (name: string, bytes: Uint8Array) => void;
}) {
  if (task?.parent_id) {
    return (
      <SubsessionBar
        model={task.model ? modelLabelOf(s.engine, task.model) : ""}
        reasoning={typeof task.reasoning === "string" ? task.reasoning : ""}
        running={s.state.running_task === task.parent_id && task.sub_state === "running"}
        onStop={() => void root.tasks.stopSubSession()}
      />
    );
  }
  const lane: Lane = shown ? (task?.kind === "chat" ? "chat" : "code") : s.lane;
  const models = laneModels(s.engine, lane);
  const model = lane === "chat" ? s.chatModel : s.codeModel;
  const running = !!s.state.running_task;
  const selectedRuns = !!shown && s.state.running_task === shown;
  const gate = selectedRuns && s.pendingDecision && s.pendingDecision.reason !== "permission" ? s.pendingDecision : null;
  const reasoning = root.models.reasoningOf(lane);
  const common = {
    running,
    models,
    model,
    onModelChange: (id: string) => root.models.chooseModel(lane, id),
    onStop: () => void root.tasks.stopRunning(),
    onAbandon: root.tasks.abandonSend,
    assemble: s.assemble,
    assembleModels: laneModels(s.engine, "chat"),
    onAssembleChange: root.models.setAssemble,
    reasoning,
    onReasoningChange: (level: string) => {
      const m = resolveModel(models, model);
      if (m) root.models.chooseReasoning(m.id, level);
    },
    subsessions: s.subsessions,
    subModels: Array.isArray(s.engine?.sub_models) ? s.engine.sub_models : [],
    // Known only once the engine facts are in.
    subsessionsUnavailable: !!s.engine && s.engine.subsessions_available !== true,
    onSubsessionsChange: root.models.setSubsessions,
    turnCaps: turnCapsOf(s.engine?.settings),
    onTurnCapsChange: root.settings.saveTurnCaps,
    onOpenAttachment,
  };
  if (gate) {
    return (
      <Composer
        key={"gate:" + shown}
        draftKey={"task:" + shown}
        {...common}
        kind="code"
        followup
        gateOpen
        initialMode={task?.mode || "auto"}
        autoLocked={!!task?.mode_demoted}
        onSubmit={(text) => root.gate.decide("revise", text)}
      />
    );
  }
  if (shown) {
    const interrupt =
      selectedRuns && normalizeAssemble(task?.assemble).enabled
        ? (text: string, mode: string, att: Attachment[]) => root.tasks.interruptAndResend(text, att, mode)
        : undefined;
    const fp = s.followPrefill && s.followPrefill.taskId === shown ? { text: s.followPrefill.text, marker: s.followPrefill.nonce } : null;
    return (
      <Composer
        key={"task:" + shown}
        draftKey={"task:" + shown}
        {...common}
        kind={lane}
        followup={lane === "code"}
        steer={lane === "code" && selectedRuns}
        initialMode={task?.mode || "auto"}
        autoLocked={!!task?.mode_demoted}
        prefill={fp}
        onInterrupt={interrupt}
        answering={start?.kind === "ask" && start.taskId === shown}
        onSubmit={(text, mode, att) => root.tasks.send(text, att, model, mode, reasoning, startPlan)}
      />
    );
  }
  const waiting = !!s.folderSwitch;
  return (
    <Composer
      key={"new:" + lane + ":" + s.navGen}
      draftKey={"new:" + lane}
      {...common}
      kind={lane}
      initialMode="auto"
      waiting={waiting}
      pendingNote={waiting ? (s.queuedSend ? "⟳ 준비되면 바로 시작" : "⟳ 준비되면 보냄") : undefined}
      prefill={lane === "code" && s.prefill ? { text: s.prefill.text, marker: s.prefill.nonce } : null}
      onSubmit={(text, mode, att) =>
        lane === "code" ? root.tasks.createAfterSwitch(text, mode, att, startPlan) : root.tasks.create("chat", text, mode, att)
      }
    />
  );
}
