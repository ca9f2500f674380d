// The connection to the orchestrator: the event socket and the state poll. What the socket sends
// for a task's log goes to the transcript; the plan snapshots and preview commands are kept here.
import type { PreviewCmd, State, WorkplanSnapshot } from "../api/types";
import type { GateSlice } from "./gate";
import type { RootState } from "./root";
import { errorText, type Store } from "./store";
import { mergeSnapshot } from "../plan/planView";
import { orchestratorReached } from "../api/orchestrator";
import { isUnreachableText } from "../api/errors";
import type { Transcript } from "./transcript";

export const STATE_POLL_MS = 1000;
// While the event socket is open and nothing runs, what changes arrives as frames, and each frame
// brings the state in after it; the orchestrator is only asked this often whether it still
// answers (its answer tags the state, so a change no frame announced shows by the next one). With
// the request's own time-out a hang is told within 9 s.
export const IDLE_PING_MS = 4000;
// The whole state all the same now and then while idle. The ping's tag already names a change no
// frame announced: this only stands in for a tag that failed to.
export const IDLE_STATE_MS = 120_000;
// Frames come in bursts (a replay, a turn's entries): one state refresh follows a burst.
export const FRAME_REFRESH_MS = 100;
export const INTERRUPT_POLL_MS = 200;
export const INTERRUPT_LIMIT_MS = 15000;

export interface SyncState {
  state: State;
  socketOpen: boolean;
  stateError: string;
  preview: { cmd: PreviewCmd; at: number } | null;
  snapshots: ReadonlyMap<string, WorkplanSnapshot>;
}

export function initialSync(): SyncState {
  return { state: { tasks: [] }, socketOpen: false, stateError: "", preview: null, snapshots: new Map() };
}

export interface SyncPeers {
  transcript: Transcript;
  gate: GateSlice;
  // The socket opened or closed: what the orchestrator knows may have changed meanwhile.
  connectionChanged: () => void;
  // The ping named the account status by this tag (undefined: an answer without one).
  authTag?: (tag: unknown) => void;
}

export class Sync {
  private closeSocket: (() => void) | null = null;
  private stateInFlight = false;
  // A change was taken while a state question was on its way: that answer may predate it.
  private askAgain = false;
  private offChange: (() => void) | null = null;
  private lastStateAt = 0;
  private lastAskedAt = 0;
  private pingInFlight = false;
  // The tag the state in hand came with.
  private stateTag: string | undefined;
  private frameRefresh: unknown = null;
  private tickTimer: unknown = null;

  constructor(
    private readonly store: Store,
    private readonly peers: SyncPeers,
  ) {}

  start(): void {
    const { store } = this;
    const t = this.peers.transcript;
    this.closeSocket = store.d.openSocket(
      (e) => {
        t.onEntry(e);
        this.afterFrame();
      },
      t.onDelta,
      (open) => this.onOpenChange(open),
      (p) => store.set({ preview: { cmd: p, at: store.d.now() } }),
      (ids) => {
        t.drop(ids);
        this.afterFrame();
      },
      (taskId, from) => t.truncate(taskId, from),
      (snap) => this.onWorkplan(snap),
      t.onTool,
    );
    this.offChange = store.api.onChangeTaken(this.afterOwnChange);
    void this.stateTick();
  }

  stop(): void {
    this.closeSocket?.();
    this.closeSocket = null;
    this.offChange?.();
    this.offChange = null;
  }

  // What the user just did shows at once: the orchestrator need not send a frame for it (a new
  // conversation's first entry may come late, or never when its run fails early), and the idle
  // page would otherwise wait for its next whole-state question.
  private afterOwnChange = (): void => {
    if (!this.store.alive) return;
    if (this.stateInFlight) this.askAgain = true;
    else void this.refreshState();
  };

  // Every failed reconnect during an outage reports the socket closed again: only a real change
  // reloads what the orchestrator knows.
  private onOpenChange(open: boolean): void {
    if (open === this.store.state.socketOpen) return;
    const patch: Partial<RootState> = { socketOpen: open };
    if (open) {
      patch.snapshots = new Map();
      Object.assign(patch, this.reconnectedPatch());
    }
    this.store.set(patch);
    this.peers.connectionChanged();
  }

  // The connection came back: an action's failure that only said it was out of reach is over.
  private reconnectedPatch(): Partial<RootState> {
    return isUnreachableText(this.store.state.actionError) ? { actionError: "" } : {};
  }

  private onWorkplan(snap: WorkplanSnapshot): void {
    const snapshots = mergeSnapshot(this.store.state.snapshots, snap);
    if (snapshots !== this.store.state.snapshots) this.store.set({ snapshots });
  }

  refresh = (): Promise<void> => this.refreshState();

  private afterFrame(): void {
    if (this.frameRefresh !== null || !this.store.alive) return;
    this.frameRefresh = this.store.later(() => {
      this.frameRefresh = null;
      void this.refreshState();
    }, FRAME_REFRESH_MS);
  }

  // Idle: the socket is open, nothing runs, and the last answer was a good one.
  private idle(s: RootState = this.store.state): boolean {
    return s.socketOpen && !s.state.running_task && !s.stateError;
  }

  // A store rule: leaving idle (a run, a closed socket, a failed ping) is followed at once, as the
  // idle tick sleeps until its next question is due.
  wakeWhenIdleEnds = (s: RootState, prev: RootState): void => {
    if (this.idle(prev) && !this.idle(s)) this.nextTick(0);
  };

  private nextTick(ms: number): void {
    this.store.cancel(this.tickTimer);
    this.tickTimer = this.store.later(this.stateTick, Math.max(0, ms));
  }

  // Every second unless idle; while idle the page wakes only when a ping or the state is due.
  private stateTick = async (): Promise<void> => {
    if (!this.store.alive) return;
    const now = this.store.d.now();
    if (!this.idle() || now - this.lastStateAt >= IDLE_STATE_MS) {
      this.nextTick(STATE_POLL_MS);
      return this.refreshState();
    }
    if (now - this.lastAskedAt >= IDLE_PING_MS) {
      this.nextTick(IDLE_PING_MS);
      return this.ping();
    }
    this.nextTick(Math.min(this.lastAskedAt + IDLE_PING_MS, this.lastStateAt + IDLE_STATE_MS) - now);
  };

  private async ping(): Promise<void> {
    const { store } = this;
    if (this.stateInFlight || this.pingInFlight) return;
    this.pingInFlight = true;
    const asked = (this.lastAskedAt = store.d.now());
    try {
      const r = await store.api.pingOrchestrator();
      // A state that changed with no frame to say so (the ping names another state than the one
      // in hand) is asked for now rather than at the next whole-state question.
      const tag = typeof r?.state_tag === "string" ? r.state_tag : undefined;
      if (tag !== undefined && this.stateTag !== undefined && tag !== this.stateTag && store.alive) void this.refreshState();
      if (store.alive) this.peers.authTag?.(r?.auth_tag);
    } catch (e) {
      // From here on the poll asks for the whole state every second until it answers again; a
      // state that answered meanwhile is the newer word.
      if (store.alive && this.lastStateAt < asked) store.set({ stateError: errorText(e) });
    } finally {
      this.pingInFlight = false;
    }
  }

  // A refresh is skipped while the previous one is in flight, so a slow old answer can never bring
  // back a finished run or an answered gate.
  private async refreshState(): Promise<void> {
    const { store } = this;
    if (this.stateInFlight) return;
    this.stateInFlight = true;
    this.lastAskedAt = store.d.now();
    try {
      const st = await store.api.fetchState();
      if (!store.alive) return;
      const pendingDecision = await this.peers.gate.pendingFor(st);
      if (!store.alive) return;
      this.lastStateAt = store.d.now();
      this.stateTag = typeof st.state_tag === "string" ? st.state_tag : undefined;
      // An unchanged state keeps its object, so the window is not drawn again for nothing.
      const state = JSON.stringify(st) === JSON.stringify(store.state.state) ? store.state.state : st;
      store.set({ state, pendingDecision, stateError: "", ...(store.state.stateError ? this.reconnectedPatch() : {}) });
      orchestratorReached();
    } catch (e) {
      if (store.alive) store.set({ stateError: errorText(e) });
    } finally {
      this.stateInFlight = false;
      const again = this.askAgain && store.alive;
      this.askAgain = false;
      if (again) void this.refreshState();
    }
  }

  // After a stop the end is looked for every 200 ms rather than at the next second's poll, so the
  // window shows it as soon as the run has let go.
  async followStop(id: string): Promise<void> {
    const { store } = this;
    const began = store.d.now();
    while (store.alive && store.state.state.running_task === id && store.d.now() - began < INTERRUPT_LIMIT_MS) {
      await store.sleep(INTERRUPT_POLL_MS);
      await this.refreshState();
    }
  }
}
