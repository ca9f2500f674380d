// The page's root state and everything that keeps it current: the event socket, the polls, the
// start-up sequence and the actions that talk to the orchestrator. React only draws it (App.tsx);
// keeping it here lets the tests drive it as plain functions.
import * as client from "../api/client";
import { ApiError } from "../api/errors";
import { reportError } from "../api/clientLog";
import { openEventSocket } from "../api/socket";
import type {
  AuthStatus,
  Delta,
  EngineFacts,
  Entry,
  Gate,
  ModelInfo,
  PreviewCmd,
  Provider,
  State,
  Task,
  ToolFrame,
  VersionInfo,
  WorkplanSnapshot,
} from "../api/types";
import { runStartup, initialSteps, type BootStep } from "../boot/startup";
import { defaultAssemble, normalizeAssemble, withoutLeader, type AssembleConfig } from "./assemble";
import {
  effectiveReasoning,
  policyToSend,
  readPolicy,
  readReasoningPrefs,
  resolveModel,
  writePolicy,
  writeReasoningPrefs,
  type SubsessionPolicy,
} from "./prefs";
import { KEYS, readStored, writeStored } from "./storage";
import {
  addEntries,
  dropTasks,
  emptyLog,
  emptyStreams,
  streamsAfterDelta,
  streamsAfterEntry,
  truncate,
  vanishedIds,
  type Streams,
  type TaskLogStore,
} from "./taskLog";
import { mergeToolFrame, type LiveOutput } from "./liveTools";

export type Lane = "chat" | "code";

export const STATE_POLL_MS = 1000;
export const AUTH_POLL_MS = 6000;
export const AUTH_PENDING_POLL_MS = 2000;
export const DEVICE_POLL_MS = 15000;
export const ENGINE_UNCONFIGURED_POLL_MS = 2000;
export const INTERRUPT_POLL_MS = 200;
export const INTERRUPT_LIMIT_MS = 15000;

export const TEXTS = {
  deleteRunning: "지금 돌고 있는 대화예요. 끝나거나 멈춘 뒤에 지울 수 있어요.",
  deleteAllRunning: "돌고 있는 대화가 있어요. 끝나거나 멈춘 뒤에 지울 수 있어요.",
  deleteFailed: "대화를 지우지 못했어요: ",
  forkBusy: "지금은 분기할 수 없어요: ",
  forkFailed: "분기하지 못했어요: ",
  rewindBusy: "지금은 되돌릴 수 없어요: ",
  rewindFailed: "되돌리지 못했어요: ",
  interruptWait: "중단을 기다리는 중입니다. 실행이 끝나면 입력한 지시를 다시 보내 주세요.",
  defaultKeyName: "기본 키",
} as const;

export const GIT_INSTALL_INSTRUCTION = [
  "이 컴퓨터에 git 을 설치해 주세요. 다음 순서를 지켜 주세요.",
  "1. 먼저 `git --version` 으로 git 이 이미 설치돼 있는지 확인하세요. 설치돼 있는데 프로그램이 찾지 못하는 것이라면 설치하지 말고, git 이 어디에 있는지와 PATH 에 추가하는 방법을 설명해 주세요.",
  "2. 설치돼 있지 않으면 운영체제의 공식 패키지 관리자로 설치하세요: Windows 는 `winget install --id Git.Git -e` (없으면 choco 나 scoop), macOS 는 `xcode-select --install` 또는 Homebrew 의 `brew install git`, Linux 는 배포판의 apt, dnf 또는 pacman. 임의의 URL 에서 무언가를 내려받아 실행하는 방식은 절대 쓰지 마세요.",
  "3. `git --version` 으로 설치를 확인하고 그 출력을 보여 주세요.",
  "4. 관리자 권한이 필요하면 거기서 멈추고, 사용자가 직접 실행할 정확한 명령을 알려 주세요. 권한 요청 창에는 당신이 답할 수 없습니다.",
  "5. 마지막으로, 다음 작업부터 검증 루프(체크포인트, diff, 되돌리기)가 앱을 다시 시작하지 않아도 저절로 켜진다고 사용자에게 알려 주세요.",
].join("\n");

export interface Prefill {
  text: string;
  nonce: number;
}

export interface FollowPrefill extends Prefill {
  taskId: string;
}

export interface FolderSwitch {
  to: string;
  from: string;
}

export interface BootState {
  steps: BootStep[];
  failed: boolean;
  done: boolean;
  finished: boolean;
  attempt: number;
}

export interface RootState {
  lane: Lane;
  selected: string | null;
  composing: boolean;
  pendingSelection: string | null;
  state: State;
  pendingDecision: Gate | null;
  engine: EngineFacts | null;
  auth: AuthStatus | null;
  device: client.DeviceRecord | null;
  versionInfo: VersionInfo | null;
  socketOpen: boolean;
  chatModel: string;
  codeModel: string;
  reasoningPrefs: Record<string, string>;
  subsessions: SubsessionPolicy;
  assemble: AssembleConfig;
  collabOpen: boolean;
  drawerOpen: boolean;
  historyFocus: boolean;
  live: LiveOutput;
  missingOutputs: ReadonlySet<string>;
  snapshots: ReadonlyMap<string, WorkplanSnapshot>;
  preview: { cmd: PreviewCmd; at: number } | null;
  folderSwitch: FolderSwitch | null;
  queuedSend: boolean;
  prefill: Prefill | null;
  followPrefill: FollowPrefill | null;
  settingsOpen: boolean;
  settingsSection: string;
  onboarding: boolean | null;
  boot: BootState;
  actionError: string;
  stateError: string;
  navGen: number;
  gitBusy: boolean;
  log: TaskLogStore;
  streams: Streams;
}

export type Api = typeof client;

export interface RootDeps {
  api: Api;
  openSocket: typeof openEventSocket;
  report: typeof reportError;
  now: () => number;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (t: unknown) => void;
  // Batches socket frames into one store update per animation frame.
  schedule: (fn: () => void) => void;
}

export const browserDeps = (): RootDeps => ({
  api: client,
  openSocket: openEventSocket,
  report: reportError,
  now: () => Date.now(),
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (t) => window.clearTimeout(t as number),
  schedule: (fn) => {
    let done = false;
    const run = () => {
      if (done) return;
      done = true;
      fn();
    };
    // A hidden page gets no animation frames; the timer keeps the log current there.
    window.requestAnimationFrame(run);
    window.setTimeout(run, 50);
  },
});

export function initialRootState(): RootState {
  return {
    lane: "code",
    selected: null,
    composing: true,
    pendingSelection: null,
    state: { tasks: [] },
    pendingDecision: null,
    engine: null,
    auth: null,
    device: null,
    versionInfo: null,
    socketOpen: false,
    chatModel: "",
    codeModel: "",
    reasoningPrefs: readReasoningPrefs(),
    subsessions: readPolicy(),
    assemble: defaultAssemble(),
    collabOpen: false,
    drawerOpen: readStored(KEYS.drawer) === "1",
    historyFocus: false,
    live: new Map(),
    missingOutputs: new Set(),
    snapshots: new Map(),
    preview: null,
    folderSwitch: null,
    queuedSend: false,
    prefill: null,
    followPrefill: null,
    settingsOpen: false,
    settingsSection: "models",
    onboarding: null,
    boot: { steps: initialSteps(), failed: false, done: false, finished: false, attempt: 0 },
    actionError: "",
    stateError: "",
    navGen: 0,
    gitBusy: false,
    log: emptyLog(),
    streams: emptyStreams(),
  };
}

function message(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

function status(e: unknown): number {
  return e instanceof ApiError ? e.status : 0;
}

function trimSep(p: string): string {
  return p.replace(/[\\/]+$/, "");
}

function models(engine: EngineFacts | null, lane: Lane): ModelInfo[] {
  const list = lane === "chat" ? engine?.chat_models : engine?.code_models;
  return Array.isArray(list) ? list : [];
}

// Instants, never texts: "…+09:00" and "…Z" of the same moment compare equal.
export function instant(t: unknown): number {
  if (typeof t !== "string") return NaN;
  return Date.parse(t);
}

export class RootModel {
  private s: RootState;
  private listeners = new Set<() => void>();
  private alive = false;
  private timers = new Set<unknown>();
  private closeSocket: (() => void) | null = null;
  private stateInFlight = false;
  private authTimer: unknown = null;
  private engineTimer: unknown = null;
  private knownIds = new Set<string>();
  private pendingFrames: ({ entry: Entry } | { delta: Delta })[] = [];
  private flushScheduled = false;
  private startupRun = 0;
  private switchChain: Promise<boolean> = Promise.resolve(true);
  private switchGen = 0;
  private selectedModelApplied: string | null = null;
  private lastChatTaskModel = "";
  private readonly d: RootDeps;

  constructor(deps: RootDeps, initial: RootState = initialRootState()) {
    this.d = deps;
    this.s = initial;
  }

  get state(): RootState {
    return this.s;
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getSnapshot = (): RootState => this.s;

  private set(patch: Partial<RootState>): void {
    if (!this.alive && this.started) return;
    let changed = false;
    for (const k of Object.keys(patch) as (keyof RootState)[]) {
      if (this.s[k] !== patch[k]) {
        changed = true;
        break;
      }
    }
    if (!changed) return;
    const prev = this.s;
    this.s = { ...this.s, ...patch };
    this.afterChange(prev);
    for (const l of this.listeners) l();
  }

  private started = false;

  private later(fn: () => void, ms: number): unknown {
    const t = this.d.setTimeout(() => {
      this.timers.delete(t);
      if (this.alive) fn();
    }, ms);
    this.timers.add(t);
    return t;
  }

  private cancel(t: unknown): void {
    if (t === null || t === undefined) return;
    this.d.clearTimeout(t);
    this.timers.delete(t);
  }

  // ---- lifecycle ----

  start(): () => void {
    this.alive = true;
    this.started = true;
    this.closeSocket = this.d.openSocket(
      (e) => this.onEntry(e),
      (d) => this.onDelta(d),
      (open) => this.onOpenChange(open),
      (p) => this.set({ preview: { cmd: p, at: this.d.now() } }),
      (ids) => this.onDeleted(ids),
      (taskId, from) => this.set({ log: truncate(this.s.log, taskId, from) }),
      (snap) => this.onWorkplan(snap),
      (f) => this.onTool(f),
    );
    this.stateTick();
    this.restartAuthPoll();
    this.deviceTick();
    this.reloadEngine();
    this.runStartup();
    return () => this.stop();
  }

  stop(): void {
    this.alive = false;
    this.closeSocket?.();
    this.closeSocket = null;
    for (const t of this.timers) this.d.clearTimeout(t);
    this.timers.clear();
  }

  // ---- event socket ----

  // Entries and streamed text are applied once per frame, in arrival order: a fast stream then
  // costs one redraw a frame instead of one a piece, and the page never falls behind the socket.
  private onEntry(e: Entry): void {
    this.queueFrame({ entry: e });
  }

  private onDelta(d: Delta): void {
    this.queueFrame({ delta: d });
  }

  private queueFrame(f: { entry: Entry } | { delta: Delta }): void {
    this.pendingFrames.push(f);
    if (this.flushScheduled) return;
    this.flushScheduled = true;
    this.d.schedule(() => this.flushFrames());
  }

  flushFrames(): void {
    this.flushScheduled = false;
    const batch = this.pendingFrames;
    this.pendingFrames = [];
    if (!this.alive || batch.length === 0) return;
    const entries: Entry[] = [];
    const fresh = new Set<string>();
    let streams = this.s.streams;
    for (const f of batch) {
      if ("delta" in f) {
        streams = streamsAfterDelta(streams, f.delta);
        continue;
      }
      const e = f.entry;
      entries.push(e);
      const isNew = typeof e?.id === "string" && !this.s.log.seen.has(e.id) && !fresh.has(e.id);
      if (isNew) fresh.add(e.id);
      streams = streamsAfterEntry(streams, e, isNew);
    }
    this.set({ log: addEntries(this.s.log, entries), streams });
  }

  private onOpenChange(open: boolean): void {
    const patch: Partial<RootState> = { socketOpen: open };
    if (open) patch.snapshots = new Map();
    this.set(patch);
    this.reloadEngine();
    this.restartAuthPoll();
  }

  private onDeleted(ids: string[]): void {
    const patch: Partial<RootState> = { log: dropTasks(this.s.log, ids) };
    if (this.s.selected && ids.includes(this.s.selected)) patch.selected = null;
    this.set(patch);
  }

  private onWorkplan(snap: WorkplanSnapshot): void {
    if (!snap || typeof snap.dir !== "string") return;
    const cur = this.s.snapshots.get(snap.dir);
    if (cur && typeof cur.seq === "number" && typeof snap.seq === "number" && snap.seq < cur.seq) return;
    const snapshots = new Map(this.s.snapshots);
    snapshots.set(snap.dir, snap);
    this.set({ snapshots });
  }

  private onTool(f: ToolFrame): void {
    const r = mergeToolFrame(this.s.live, f);
    this.set({ live: r.live });
    if (r.gap) {
      const call = f.call_id;
      this.d.api
        .getToolOutput(f.task_id, call)
        .then((full) => {
          if (!this.alive) return;
          if (full === null) {
            const missing = new Set(this.s.missingOutputs);
            missing.add(call);
            this.set({ missingOutputs: missing });
            return;
          }
          const live = new Map(this.s.live);
          live.set(call, { frame: full, text: full.text ?? "" });
          this.set({ live });
        })
        .catch(() => undefined);
    }
  }

  // ---- polls ----

  stateTick = async (): Promise<void> => {
    if (!this.alive) return;
    this.later(this.stateTick, STATE_POLL_MS);
    await this.refreshState();
  };

  // A refresh is skipped while the previous one is in flight, so a slow old answer can never bring
  // back a finished run or an answered gate.
  private async refreshState(): Promise<void> {
    if (this.stateInFlight) return;
    this.stateInFlight = true;
    try {
      const st = await this.d.api.fetchState();
      if (!this.alive) return;
      let pendingDecision: Gate | null = null;
      if (st.running_task) {
        const g = await this.d.api.getGate(st.running_task);
        if (!this.alive) return;
        const prev = this.s.pendingDecision;
        pendingDecision = g && prev && JSON.stringify(prev) === JSON.stringify(g) ? prev : g;
      }
      this.set({ state: st, pendingDecision, stateError: "" });
    } catch (e) {
      if (this.alive) this.set({ stateError: message(e) });
    } finally {
      this.stateInFlight = false;
    }
  }

  // After a stop the end is looked for every 200 ms rather than at the next second's poll, so the
  // window shows it as soon as the run has let go.
  private async followStop(id: string): Promise<void> {
    const began = this.d.now();
    while (this.alive && this.s.state.running_task === id && this.d.now() - began < INTERRUPT_LIMIT_MS) {
      await new Promise<void>((r) => this.later(r, INTERRUPT_POLL_MS));
      await this.refreshState();
    }
  }

  private restartAuthPoll(): void {
    this.cancel(this.authTimer);
    this.authTimer = null;
    void this.authTick();
  }

  private authTick = async (): Promise<void> => {
    if (!this.alive) return;
    const wasPending = !!this.s.auth?.pending;
    try {
      const a = await this.d.api.getAuthStatus();
      if (!this.alive) return;
      if (a) this.set({ auth: a });
    } catch {
      // keep the previous status
    }
    if (!this.alive) return;
    const pending = !!this.s.auth?.pending;
    if (pending !== wasPending) {
      this.restartAuthPoll();
      return;
    }
    this.cancel(this.authTimer);
    this.authTimer = this.later(() => void this.authTick(), pending ? AUTH_PENDING_POLL_MS : AUTH_POLL_MS);
  };

  private deviceTick = async (): Promise<void> => {
    if (!this.alive) return;
    this.later(() => void this.deviceTick(), DEVICE_POLL_MS);
    if (!this.s.auth?.logged_in) {
      if (this.s.device) this.set({ device: null });
      return;
    }
    try {
      const r = await this.d.api.getDevices();
      if (!this.alive) return;
      const mine = Array.isArray(r?.devices) ? r.devices.find((d) => d?.this_device) : undefined;
      this.set({ device: mine ?? null });
    } catch {
      // keep the previous record
    }
  };

  reloadEngine = async (): Promise<void> => {
    if (!this.alive) return;
    try {
      const e = await this.d.api.getSettings();
      if (!this.alive) return;
      if (e) this.setEngine(e);
    } catch {
      // keep the previous facts
    }
    this.scheduleEnginePoll();
  };

  private scheduleEnginePoll(): void {
    this.cancel(this.engineTimer);
    this.engineTimer = null;
    if (this.s.engine && this.s.engine.configured === false) {
      this.engineTimer = this.later(() => void this.reloadEngine(), ENGINE_UNCONFIGURED_POLL_MS);
    }
  }

  private setEngine(engine: EngineFacts): void {
    const patch: Partial<RootState> = { engine };
    if (this.s.onboarding === null) patch.onboarding = engine.configured === false;
    this.set(patch);
  }

  // ---- derived changes ----

  private afterChange(prev: RootState): void {
    const s = this.s;
    // Models follow the engine facts.
    if (s.engine !== prev.engine) {
      const patch: Partial<RootState> = {};
      for (const lane of ["chat", "code"] as Lane[]) {
        const list = models(s.engine, lane);
        if (list.length === 0) continue;
        const cur = lane === "chat" ? s.chatModel : s.codeModel;
        if (list.some((m) => m.id === cur)) continue;
        const stored = readStored(lane === "chat" ? KEYS.chatModel : KEYS.codeModel);
        const def = lane === "chat" ? s.engine?.chat_default : s.engine?.code_default;
        let pick = list[0].id;
        if (stored && list.some((m) => m.id === stored)) pick = stored;
        else if (def && list.some((m) => m.id === def)) pick = def;
        patch[lane === "chat" ? "chatModel" : "codeModel"] = pick;
      }
      if (Object.keys(patch).length) this.set(patch);
    }
    // The chat lane follows the newest chat task that names a model.
    if (s.state !== prev.state) {
      let newest = "";
      let newestAt = -Infinity;
      for (const t of s.state.tasks) {
        if (t.kind !== "chat" || typeof t.model !== "string" || !t.model) continue;
        // Later in creation order wins ties and tasks without a readable time.
        const at = instant(t.updated_at ?? t.created_at);
        const when = Number.isNaN(at) ? newestAt : at;
        if (when >= newestAt) {
          newest = t.model;
          newestAt = when;
        }
      }
      if (newest && newest !== this.lastChatTaskModel) {
        this.lastChatTaskModel = newest;
        if (newest !== s.chatModel) this.set({ chatModel: newest });
      }
    }
    // Tasks that vanished from the state answer leave the log.
    if (s.state.tasks !== prev.state.tasks || s.log.order !== prev.log.order) {
      const current = new Set(s.state.tasks.map((t) => t.id));
      const gone = vanishedIds(s.log.order, current, this.knownIds);
      for (const id of current) this.knownIds.add(id);
      if (gone.length) this.set({ log: dropTasks(this.s.log, gone) });
    }
    // A pending selection takes effect once the task is known.
    const ps = this.s.pendingSelection;
    if (ps && (this.s.log.tasks.has(ps) || this.s.state.tasks.some((t) => t.id === ps))) {
      this.set({ selected: ps, composing: false, pendingSelection: null });
    }
    // While not composing the lane follows the selected task; a top-level task's model becomes the
    // lane's, once per selection.
    const cur = this.s;
    if (!cur.composing && cur.selected) {
      const t = this.taskById(cur.selected);
      if (t && (t.kind === "chat" || t.kind === "code") && t.kind !== cur.lane) this.set({ lane: t.kind });
      if (t && this.selectedModelApplied !== cur.selected) {
        this.selectedModelApplied = cur.selected;
        if (!t.parent_id && t.model) {
          const lane = (t.kind === "chat" ? "chat" : "code") as Lane;
          if (models(this.s.engine, lane).some((m) => m.id === t.model)) {
            this.set(lane === "chat" ? { chatModel: t.model } : { codeModel: t.model });
          }
        }
      }
    }
    // The lead model is never its own participant.
    const leader = this.s.lane === "chat" ? this.s.chatModel : this.s.codeModel;
    const cleaned = withoutLeader(this.s.assemble, leader);
    if (cleaned !== this.s.assemble) this.set({ assemble: cleaned });
    // While git is missing, a run starting or ending reloads the facts.
    if (
      this.s.engine?.git_available === false &&
      (this.s.state.running_task ?? "") !== (prev.state.running_task ?? "")
    ) {
      void this.reloadEngine();
    }
  }

  taskById(id: string): Task | undefined {
    return this.s.state.tasks.find((t) => t.id === id);
  }

  modelOf(lane: Lane): string {
    return lane === "chat" ? this.s.chatModel : this.s.codeModel;
  }

  reasoningOf(lane: Lane): string | undefined {
    const list = models(this.s.engine, lane);
    const m = resolveModel(list, this.modelOf(lane));
    return effectiveReasoning(m, this.s.reasoningPrefs);
  }

  // ---- start-up checklist ----

  private runStartup(): void {
    const run = ++this.startupRun;
    const alive = () => this.alive && run === this.startupRun;
    const setStep = (i: number, step: BootStep) => {
      const steps = this.s.boot.steps.slice();
      steps[i] = step;
      this.set({ boot: { ...this.s.boot, steps } });
    };
    void runStartup(
      this.d.api,
      {
        step: setStep,
        failed: () => this.set({ boot: { ...this.s.boot, failed: true } }),
        done: () => this.set({ boot: { ...this.s.boot, done: true } }),
        version: (v) => this.set({ versionInfo: v }),
        auth: (a) => this.set({ auth: a }),
        engine: (e) => this.setEngine(e),
      },
      alive,
      {
        now: this.d.now,
        sleep: (ms) => new Promise((r) => this.later(() => r(), ms)),
      },
    );
  }

  retryBoot = (): void => {
    const b = this.s.boot;
    this.set({ boot: { steps: initialSteps(), failed: false, done: false, finished: false, attempt: b.attempt + 1 } });
    this.runStartup();
  };

  bootFinished = (): void => {
    if (!this.s.boot.finished) this.set({ boot: { ...this.s.boot, finished: true } });
  };

  onboardingDone = (): void => {
    this.set({ onboarding: false });
  };

  // ---- navigation ----

  newConversation = (): void => {
    this.set({ navGen: this.s.navGen + 1, composing: true, selected: null, pendingSelection: null });
  };

  selectTask = (id: string): void => {
    const t = this.taskById(id);
    const patch: Partial<RootState> = { navGen: this.s.navGen + 1, selected: id, composing: false };
    if (t && (t.kind === "chat" || t.kind === "code")) patch.lane = t.kind;
    // A selected task brings its own collaboration settings and closes the panel.
    patch.assemble = t?.assemble ? normalizeAssemble(t.assemble) : defaultAssemble();
    patch.collabOpen = false;
    this.set(patch);
  };

  changeLane = (lane: Lane): void => {
    this.set({ navGen: this.s.navGen + 1, lane, composing: true, selected: null, actionError: "" });
  };

  chooseModel = (lane: Lane, id: string): void => {
    writeStored(lane === "chat" ? KEYS.chatModel : KEYS.codeModel, id);
    this.set(lane === "chat" ? { chatModel: id } : { codeModel: id });
  };

  chooseReasoning = (model: string, level: string): void => {
    const reasoningPrefs = { ...this.s.reasoningPrefs, [model]: level };
    writeReasoningPrefs(reasoningPrefs);
    this.set({ reasoningPrefs });
  };

  setSubsessions = (p: SubsessionPolicy): void => {
    writePolicy(p);
    this.set({ subsessions: readPolicy() });
  };

  setAssemble = (a: AssembleConfig): void => {
    this.set({ assemble: withoutLeader(a, this.modelOf(this.s.lane)) });
  };

  setDrawer = (open: boolean): void => {
    writeStored(KEYS.drawer, open ? "1" : "0");
    this.set({ drawerOpen: open });
  };

  openSettings = (section = "models"): void => {
    this.set({ settingsOpen: true, settingsSection: section });
    if (this.s.engine?.git_available === false) void this.reloadEngine();
  };

  closeSettings = (): void => {
    this.set({ settingsOpen: false });
    if (this.s.engine?.git_available === false) void this.reloadEngine();
  };

  // Window events raised by markers in the transcript.
  onWindowEvent = (type: string, detail?: unknown): void => {
    if (type === "dovrik:login") void this.signIn();
    else if (type === "dovrik:error-settings" && (detail === "models" || detail === "usage" || detail === "subscription")) {
      this.openSettings(detail);
    }
  };

  // ---- actions ----

  create = async (lane: Lane, text: string, mode: string, attachments?: client.Attachment[], startPlan = false): Promise<boolean> => {
    this.set({ actionError: "" });
    const model = this.modelOf(lane);
    try {
      const r = await this.d.api.createTask({
        kind: lane,
        instruction: text,
        mode,
        attachments,
        model: model || undefined,
        assemble: this.s.assemble,
        reasoning: this.reasoningOf(lane),
        subsessions: lane === "code" ? policyToSend(this.s.subsessions) : undefined,
        start_plan: lane === "code" && startPlan,
      });
      if (!this.alive) return false;
      this.set({ pendingSelection: r?.task_id ?? null });
      return true;
    } catch (e) {
      if (this.alive) this.set({ actionError: message(e) });
      return false;
    }
  };

  createAfterSwitch = async (text: string, mode: string, attachments?: client.Attachment[], startPlan = false): Promise<boolean> => {
    const gen = this.s.navGen;
    if (this.s.folderSwitch) this.set({ queuedSend: true });
    const ok = await this.switchChain;
    this.set({ queuedSend: false });
    if (!ok || !this.alive) return false;
    const created = await this.create("code", text, mode, attachments, startPlan);
    // The user went elsewhere meanwhile: do not pull them back.
    if (created && this.s.navGen !== gen) this.set({ pendingSelection: null });
    return created;
  };

  send = async (text: string, attachments?: client.Attachment[], model?: string, mode?: string, reasoning?: string, startPlan = false): Promise<boolean> => {
    this.set({ actionError: "" });
    const id = this.s.selected;
    if (!id) return false;
    const t = this.taskById(id);
    const code = t?.kind !== "chat";
    try {
      await this.d.api.sendMessage(id, {
        text,
        attachments,
        model: model || undefined,
        mode: code ? mode : undefined,
        assemble: this.s.assemble,
        reasoning,
        subsessions: code ? policyToSend(this.s.subsessions, t?.subsessions ?? {}) : undefined,
        start_plan: code && startPlan,
      });
      return true;
    } catch (e) {
      if (this.alive) this.set({ actionError: message(e) });
      return false;
    }
  };

  interruptAndResend = async (text: string, attachments?: client.Attachment[], mode?: string): Promise<boolean> => {
    const id = this.s.selected;
    if (!id || id !== this.s.state.running_task) return false;
    this.set({ actionError: "" });
    const lane: Lane = this.taskById(id)?.kind === "chat" ? "chat" : "code";
    try {
      await this.d.api.stopTask(id);
      const began = this.d.now();
      for (;;) {
        const st = await this.d.api.fetchState();
        if (!this.alive) return false;
        if (!st.running_task) break;
        if (st.running_task !== id || this.d.now() - began >= INTERRUPT_LIMIT_MS) {
          this.set({ actionError: TEXTS.interruptWait });
          return false;
        }
        await new Promise<void>((r) => this.later(r, INTERRUPT_POLL_MS));
        if (!this.alive) return false;
      }
    } catch (e) {
      if (this.alive) this.set({ actionError: message(e) });
      return false;
    }
    return this.send(text, attachments, this.modelOf(lane), mode, this.reasoningOf(lane));
  };

  stopRunning = async (): Promise<void> => {
    this.set({ actionError: "" });
    const id = this.s.state.running_task;
    if (!id) return;
    try {
      await this.d.api.stopTask(id);
    } catch (e) {
      if (this.alive) this.set({ actionError: message(e) });
      return;
    }
    await this.followStop(id);
  };

  stopSubSession = async (): Promise<void> => {
    this.set({ actionError: "" });
    const id = this.s.selected;
    if (!id) return;
    try {
      await this.d.api.stopTask(id);
    } catch (e) {
      if (this.alive && status(e) !== 409) this.set({ actionError: message(e) });
    }
  };

  // False when the decision did not reach the orchestrator, so a composer keeps its text.
  decide = async (choice: string, note?: string): Promise<boolean> => {
    this.set({ actionError: "" });
    const id = this.s.state.running_task;
    if (!id) return false;
    const permissionId = this.s.pendingDecision?.permission?.id;
    try {
      await this.d.api.sendDecision(id, choice, note, typeof permissionId === "string" ? permissionId : undefined);
      if (this.alive) this.set({ pendingDecision: null });
      return true;
    } catch (e) {
      if (this.alive) this.set({ actionError: message(e) });
      return false;
    }
  };

  deleteConversation = async (id: string): Promise<void> => {
    this.set({ actionError: "" });
    try {
      await this.d.api.deleteTask(id);
      if (!this.alive) return;
      const ids = [id, ...this.s.state.tasks.filter((t) => t.parent_id === id).map((t) => t.id)];
      const patch: Partial<RootState> = { log: dropTasks(this.s.log, ids) };
      if (this.s.selected && ids.includes(this.s.selected)) patch.selected = null;
      this.set(patch);
    } catch (e) {
      if (!this.alive) return;
      if (status(e) === 409) this.set({ actionError: TEXTS.deleteRunning });
      else {
        this.d.report("error", e, "deleteConversation");
        this.set({ actionError: TEXTS.deleteFailed + message(e) });
      }
    }
  };

  deleteAll = async (): Promise<void> => {
    this.set({ actionError: "" });
    try {
      await this.d.api.deleteAllTasks();
      if (!this.alive) return;
      this.set({ log: dropTasks(this.s.log, this.s.log.order), selected: null });
    } catch (e) {
      if (!this.alive) return;
      if (status(e) === 409) this.set({ actionError: TEXTS.deleteAllRunning });
      else {
        this.d.report("error", e, "deleteAllConversations");
        this.set({ actionError: TEXTS.deleteFailed + message(e) });
      }
    }
  };

  private restoreNotice(prefix: string, restore: client.Restore | undefined): string {
    const att = restore?.attachments;
    if (!att || att.length === 0) return "";
    return prefix + " — 첨부 " + att.length + "개(" + att.map((a) => a.name).join(", ") + ")는 다시 붙여 주세요.";
  }

  private nonce = 0;

  fork = async (taskId: string, entryId: string, inclusive: boolean): Promise<void> => {
    this.set({ actionError: "" });
    const kind = this.taskById(taskId)?.kind;
    try {
      const r = await this.d.api.forkTask(taskId, entryId, inclusive);
      if (!this.alive) return;
      const patch: Partial<RootState> = {
        lane: kind === "code" ? "code" : "chat",
        pendingSelection: r?.task_id ?? null,
        actionError: this.restoreNotice("분기했어요", r?.restore),
      };
      if (r?.task_id && r.restore?.text) patch.followPrefill = { taskId: r.task_id, text: r.restore.text, nonce: ++this.nonce };
      this.set(patch);
    } catch (e) {
      if (!this.alive) return;
      if (status(e) === 409) this.set({ actionError: TEXTS.forkBusy + message(e) });
      else {
        this.d.report("error", e, "forkConversation");
        this.set({ actionError: TEXTS.forkFailed + message(e) });
      }
    }
  };

  rewind = async (taskId: string, entryId: string, files = false): Promise<void> => {
    this.set({ actionError: "" });
    try {
      const r = await this.d.api.rewindTask(taskId, entryId, files);
      if (!this.alive) return;
      const patch: Partial<RootState> = {
        log: truncate(this.s.log, taskId, entryId),
        actionError: this.restoreNotice("되돌렸어요", r?.restore),
      };
      if (r?.restore?.text) patch.followPrefill = { taskId, text: r.restore.text, nonce: ++this.nonce };
      this.set(patch);
    } catch (e) {
      if (!this.alive) return;
      if (status(e) === 409) this.set({ actionError: TEXTS.rewindBusy + message(e) });
      else {
        this.d.report("error", e, "rewindConversation");
        this.set({ actionError: TEXTS.rewindFailed + message(e) });
      }
    }
  };

  implement = (text: string): void => {
    this.set({
      lane: "code",
      composing: true,
      selected: null,
      navGen: this.s.navGen + 1,
      prefill: { text, nonce: ++this.nonce },
    });
  };

  installGit = async (): Promise<void> => {
    if (this.s.gitBusy) return;
    this.set({ actionError: "", gitBusy: true });
    try {
      const r = await this.d.api.createTask({
        kind: "code",
        instruction: GIT_INSTALL_INSTRUCTION,
        mode: "accept",
        model: this.s.codeModel || undefined,
        reasoning: this.reasoningOf("code"),
        subsessions: policyToSend(this.s.subsessions),
      });
      if (this.alive) this.set({ lane: "code", pendingSelection: r?.task_id ?? null });
    } catch (e) {
      if (this.alive) this.set({ actionError: message(e) });
    } finally {
      if (this.alive) this.set({ gitBusy: false });
    }
  };

  signIn = async (): Promise<void> => {
    this.set({ actionError: "" });
    const prev = this.s.auth ?? { configured: false, logged_in: false };
    this.set({ auth: { ...prev, pending: true } });
    try {
      await this.d.api.startLogin();
    } catch (e) {
      if (this.alive) this.set({ actionError: message(e) });
    }
  };

  signOut = async (): Promise<void> => {
    this.set({ actionError: "" });
    try {
      await this.d.api.logout();
      const a = await this.d.api.getAuthStatus();
      if (this.alive && a) this.set({ auth: a });
    } catch (e) {
      if (this.alive) this.set({ actionError: message(e) });
    }
  };

  // Folder switches run one after another; a switch overtaken by a newer one is dropped silently.
  switchFolder = (folder: string): Promise<boolean> => {
    const gen = ++this.switchGen;
    this.set({ folderSwitch: { to: folder, from: this.s.engine?.repo_dir ?? "" } });
    const run = this.switchChain.then(async () => {
      if (gen !== this.switchGen) return false;
      try {
        const facts = await this.d.api.saveSettings({ repo_dir: folder });
        if (!this.alive) return false;
        if (gen === this.switchGen) this.set({ folderSwitch: null });
        if (facts) this.setEngine(facts);
        return true;
      } catch (e) {
        if (this.alive && gen === this.switchGen) this.set({ folderSwitch: null, actionError: message(e) });
        return false;
      }
    });
    this.switchChain = run.catch(() => false);
    return run;
  };

  newInFolder = (folder: string): void => {
    this.newConversation();
    const target = trimSep(this.s.folderSwitch?.to ?? "");
    const current = trimSep(this.s.engine?.repo_dir ?? "");
    const want = trimSep(folder);
    if (want !== current && want !== target) void this.switchFolder(folder);
  };

  saveOwnKey = async (provider: string, key: string): Promise<boolean> => {
    this.set({ actionError: "" });
    const stored = (this.s.engine?.settings?.providers ?? []) as Provider[];
    const providers: Provider[] = [];
    let found = false;
    for (const p of stored) {
      if (p.id !== provider) {
        providers.push(p);
        continue;
      }
      found = true;
      const others = (p.keys ?? []).filter((k) => k.name !== TEXTS.defaultKeyName);
      providers.push({ ...p, keys: [{ name: TEXTS.defaultKeyName, key }, ...others] });
    }
    if (!found) providers.push({ id: provider, keys: [{ name: TEXTS.defaultKeyName, key }] });
    try {
      const facts = await this.d.api.saveSettings({ providers });
      if (this.alive && facts) this.setEngine(facts);
      return true;
    } catch (e) {
      if (this.alive) this.set({ actionError: message(e) });
      return false;
    }
  };

  loadToolOutput = async (taskId: string, callId: string): Promise<void> => {
    try {
      const full = await this.d.api.getToolOutput(taskId, callId);
      if (!this.alive) return;
      if (full === null) {
        const missing = new Set(this.s.missingOutputs);
        missing.add(callId);
        this.set({ missingOutputs: missing });
        return;
      }
      const live = new Map(this.s.live);
      live.set(callId, { frame: full, text: full.text ?? "" });
      this.set({ live });
    } catch {
      // the panel keeps what it has
    }
  };
}
