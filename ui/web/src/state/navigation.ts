// What the window shows: the lane, the selected conversation or a new one, and the text a composer
// starts with when an action hands it one.
import { defaultAssemble, normalizeAssemble } from "./assemble";
import type { RootState } from "./root";
import { KEYS, readStored, writeStored } from "./storage";
import type { Store } from "./store";

export type Lane = "chat" | "code";

export interface Prefill {
  text: string;
  nonce: number;
}

export interface FollowPrefill extends Prefill {
  taskId: string;
}

export interface NavigationState {
  lane: Lane;
  selected: string | null;
  composing: boolean;
  // A task just created or forked, selected once the orchestrator knows it.
  pendingSelection: string | null;
  // Counts every move, so an answer that arrives after the user went elsewhere can tell.
  navGen: number;
  drawerOpen: boolean;
  historyFocus: boolean;
  collabOpen: boolean;
  // The new code task's composer text (the implement card).
  prefill: Prefill | null;
  // A task's composer text after a fork or rewind gave the instruction back.
  followPrefill: FollowPrefill | null;
}

export function initialNavigation(): NavigationState {
  return {
    lane: "code",
    selected: null,
    composing: true,
    pendingSelection: null,
    navGen: 0,
    drawerOpen: readStored(KEYS.drawer) === "1",
    historyFocus: false,
    collabOpen: false,
    prefill: null,
    followPrefill: null,
  };
}

export class Navigation {
  private nonce = 0;

  constructor(private readonly store: Store) {}

  newConversation = (): void => {
    const s = this.store.state;
    this.store.set({ navGen: s.navGen + 1, composing: true, selected: null, pendingSelection: null });
  };

  selectTask = (id: string): void => {
    const t = this.store.taskById(id);
    const patch: Partial<RootState> = { navGen: this.store.state.navGen + 1, selected: id, composing: false };
    if (t && (t.kind === "chat" || t.kind === "code")) patch.lane = t.kind;
    // A selected task brings its own collaboration settings and closes the panel.
    patch.assemble = t?.assemble ? normalizeAssemble(t.assemble) : defaultAssemble();
    patch.collabOpen = false;
    this.store.set(patch);
  };

  changeLane = (lane: Lane): void => {
    this.store.set({ navGen: this.store.state.navGen + 1, lane, composing: true, selected: null, actionError: "" });
  };

  // Closing the activity panel also leaves its enlarged view.
  setDrawer = (open: boolean): void => {
    writeStored(KEYS.drawer, open ? "1" : "0");
    this.store.set(open ? { drawerOpen: true } : { drawerOpen: false, historyFocus: false });
  };

  setHistoryFocus = (focus: boolean): void => this.store.set({ historyFocus: focus });

  // A chat's proposal becomes a new code task's draft.
  implement = (text: string): void => {
    this.store.set({
      lane: "code",
      composing: true,
      selected: null,
      navGen: this.store.state.navGen + 1,
      prefill: { text, nonce: ++this.nonce },
    });
  };

  followDraft(taskId: string, text: string): FollowPrefill {
    return { taskId, text, nonce: ++this.nonce };
  }

  // A pending selection takes effect once the task is known.
  applyPendingSelection = (): void => {
    const s = this.store.state;
    const ps = s.pendingSelection;
    if (ps && (s.log.tasks.has(ps) || s.state.tasks.some((t) => t.id === ps))) {
      this.store.set({ selected: ps, composing: false, pendingSelection: null });
    }
  };

  // While not composing, the lane follows the selected task.
  laneFollowsSelection = (): void => {
    const s = this.store.state;
    if (s.composing || !s.selected) return;
    const t = this.store.taskById(s.selected);
    if (t && (t.kind === "chat" || t.kind === "code") && t.kind !== s.lane) this.store.set({ lane: t.kind });
  };
}
