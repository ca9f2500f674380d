// The work-plan layer's state: whether it is shown, which folder's plan it shows, the load and
// start requests, and what a plan start answered. The snapshots themselves arrive through the sync.
import type { WorkplanSnapshot } from "../api/types";
import { mergeSnapshot, type Started, type Survey } from "../plan/planView";
import { policyToSend } from "./prefs";
import type { RootState } from "./root";
import { errorText, type Store } from "./store";

export interface PlanState {
  planOn: boolean;
  planError: string;
  planCreating: boolean;
  planStarted: ReadonlyMap<string, Started>;
  // The last folder the workspace named, for a code conversation that is not listed yet.
  planRemembered: string;
}

export function initialPlan(): PlanState {
  return { planOn: false, planError: "", planCreating: false, planStarted: new Map(), planRemembered: "" };
}

export function contextFolder(s: RootState): string {
  if (s.composing || !s.selected) return s.lane === "code" ? (s.folderSwitch?.to ?? s.engine?.repo_dir ?? "") : "";
  const t = s.state.tasks.find((x) => x.id === s.selected);
  if (t?.kind === "code" && !t.repo_dir_missing && typeof t.repo_dir === "string") return t.repo_dir;
  return "";
}

export function planFolder(s: RootState): string {
  const ctx = contextFolder(s);
  if (ctx) return ctx;
  if (!s.composing && s.selected && !s.state.tasks.some((t) => t.id === s.selected)) return s.planRemembered;
  return "";
}

export interface PlanPeers {
  select: (id: string) => void;
  refreshState: () => Promise<void>;
  reasoning: () => string | undefined;
}

export class PlanSlice {
  private loadKey = "";
  private loadGen = 0;

  constructor(
    private readonly store: Store,
    private readonly peers: PlanPeers,
  ) {}

  toggle = (): void => this.store.set({ planOn: !this.store.state.planOn });

  close = (): void => this.store.set({ planOn: false });

  // Opening a session from the plan leaves plan mode.
  openSession = (id: string): void => {
    this.store.set({ planOn: false });
    this.peers.select(id);
  };

  private merge(snap: WorkplanSnapshot | null | undefined): void {
    const snapshots = mergeSnapshot(this.store.state.snapshots, snap);
    if (snapshots !== this.store.state.snapshots) this.store.set({ snapshots });
  }

  // Remembers the folder and reads the plan whenever what it depends on changes.
  follow = (s: RootState): void => {
    const ctx = contextFolder(s);
    if (ctx && ctx !== s.planRemembered) {
      this.store.set({ planRemembered: ctx });
      return;
    }
    const folder = planFolder(s);
    const key = s.planOn && folder && s.socketOpen ? folder : "";
    if (key === this.loadKey) return;
    this.loadKey = key;
    const gen = ++this.loadGen;
    if (!key) return;
    this.store.set({ planError: "" });
    void this.load(key, gen);
  };

  private async load(folder: string, gen: number): Promise<void> {
    try {
      const snap = await this.store.api.getWorkplan(folder);
      if (!this.store.alive || gen !== this.loadGen) return;
      this.merge(snap);
    } catch (e) {
      if (this.store.alive && gen === this.loadGen) this.store.set({ planError: errorText(e) });
    }
  }

  start = async (): Promise<void> => {
    const { store } = this;
    const s = store.state;
    const folder = planFolder(s);
    if (!folder || s.planCreating) return;
    store.set({ planCreating: true, planError: "" });
    try {
      const r = (await store.api.startWorkplan(folder, {
        model: s.codeModel || undefined,
        reasoning: this.peers.reasoning(),
        subsessions: policyToSend(s.subsessions),
      })) as WorkplanSnapshot & { start?: { branch?: string }; task_id?: string; deferred?: boolean; survey?: Survey };
      if (!store.alive) return;
      const taskId = typeof r?.task_id === "string" && r.task_id ? r.task_id : "";
      if (r?.start?.branch === "survey" && taskId) {
        const planStarted = new Map(store.state.planStarted);
        planStarted.set(r.dir, { taskId, survey: r.survey });
        store.set({ planStarted });
      }
      if (taskId) {
        store.set({ lane: "code" });
        this.peers.select(taskId);
      }
      if (taskId || r?.deferred) await this.peers.refreshState().catch(() => undefined);
      if (!store.alive) return;
      this.merge(r);
    } catch (e) {
      if (store.alive) store.set({ planError: errorText(e) });
    } finally {
      if (store.alive) store.set({ planCreating: false });
    }
  };
}
