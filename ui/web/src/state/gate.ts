// The question a running task waits on (an accept gate, a fallback after a cap, a permission) and
// the user's answer to it.
import type { Gate, State } from "../api/types";
import { errorText, type Store } from "./store";

export interface GateState {
  pendingDecision: Gate | null;
}

export function initialGate(): GateState {
  return { pendingDecision: null };
}

export class GateSlice {
  constructor(private readonly store: Store) {}

  // The question of the state's running task. An unchanged question keeps its object, so the views
  // that draw it are not redrawn every poll.
  async pendingFor(st: State): Promise<Gate | null> {
    if (!st.running_task) return null;
    const g = await this.store.api.getGate(st.running_task);
    const prev = this.store.state.pendingDecision;
    return g && prev && JSON.stringify(prev) === JSON.stringify(g) ? prev : g;
  }

  // False when the decision did not reach the orchestrator, so a composer keeps its text.
  decide = async (choice: string, note?: string): Promise<boolean> => {
    const store = this.store;
    store.set({ actionError: "" });
    const id = store.state.state.running_task;
    if (!id) return false;
    // Only a permission question names the question answered; the evaluator's gate has one answer.
    const g = store.state.pendingDecision;
    const permissionId = g?.reason === "permission" ? g.permission?.id : undefined;
    try {
      await store.api.sendDecision(id, choice, note, typeof permissionId === "string" ? permissionId : undefined);
      if (store.alive) store.set({ pendingDecision: null });
      return true;
    } catch (e) {
      if (store.alive) store.set({ actionError: errorText(e) });
      return false;
    }
  };
}
