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
}

export class Sync {
  private closeSocket: (() => void) | null = null;
  private stateInFlight = false;

  constructor(
    private readonly store: Store,
    private readonly peers: SyncPeers,
  ) {}

  start(): void {
    const { store } = this;
    const t = this.peers.transcript;
    this.closeSocket = store.d.openSocket(
      t.onEntry,
      t.onDelta,
      (open) => this.onOpenChange(open),
      (p) => store.set({ preview: { cmd: p, at: store.d.now() } }),
      (ids) => t.drop(ids),
      (taskId, from) => t.truncate(taskId, from),
      (snap) => this.onWorkplan(snap),
      t.onTool,
    );
    void this.stateTick();
  }

  stop(): void {
    this.closeSocket?.();
    this.closeSocket = null;
  }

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

  private stateTick = async (): Promise<void> => {
    if (!this.store.alive) return;
    this.store.later(this.stateTick, STATE_POLL_MS);
    await this.refreshState();
  };

  // A refresh is skipped while the previous one is in flight, so a slow old answer can never bring
  // back a finished run or an answered gate.
  private async refreshState(): Promise<void> {
    const { store } = this;
    if (this.stateInFlight) return;
    this.stateInFlight = true;
    try {
      const st = await store.api.fetchState();
      if (!store.alive) return;
      const pendingDecision = await this.peers.gate.pendingFor(st);
      if (!store.alive) return;
      store.set({ state: st, pendingDecision, stateError: "", ...(store.state.stateError ? this.reconnectedPatch() : {}) });
      orchestratorReached();
    } catch (e) {
      if (store.alive) store.set({ stateError: errorText(e) });
    } finally {
      this.stateInFlight = false;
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
