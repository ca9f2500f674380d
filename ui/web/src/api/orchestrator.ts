// What the desktop shell says about the orchestrator it runs. When the orchestrator ends on its own
// the shell starts it again ("restarting"), hands the page a new token and says "running"; after a
// few failed tries it says "failed" and waits for the user. A plain browser never hears of it.
import { invoke } from "../bridge";

export type OrchestratorState = "running" | "restarting" | "failed";

export interface OrchestratorView {
  state: OrchestratorState;
  // Started again, and the page has not reached the new one yet.
  reconnecting: boolean;
}

let view: OrchestratorView = { state: "running", reconnecting: false };
const listeners = new Set<() => void>();

function set(next: OrchestratorView): void {
  if (next.state === view.state && next.reconnecting === view.reconnecting) return;
  view = next;
  for (const l of listeners) l();
}

// The shell's event detail: JSON text {"state": ...}.
export function applyShellEvent(detail: unknown): void {
  let state: unknown;
  try {
    state = typeof detail === "string" ? (JSON.parse(detail) as { state?: unknown })?.state : undefined;
  } catch {
    return;
  }
  if (state === "restarting" || state === "failed") set({ state, reconnecting: true });
  else if (state === "running") set({ state, reconnecting: view.reconnecting || view.state !== "running" });
}

// A request reached the orchestrator.
export function orchestratorReached(): void {
  if (view.reconnecting && view.state === "running") set({ state: "running", reconnecting: false });
}

export const orchestratorView = (): OrchestratorView => view;

export function subscribeOrchestrator(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// After the shell gave up: the user's word starts it again.
export function retryOrchestrator(): void {
  set({ state: "restarting", reconnecting: true });
  invoke("orchestrator_restart").catch(() => set({ state: "failed", reconnecting: true }));
}

if (typeof window !== "undefined" && typeof window.addEventListener === "function") {
  window.addEventListener("dovrik:orchestrator", (ev) => applyShellEvent((ev as CustomEvent).detail));
}

// Tests only.
export function resetOrchestratorForTest(): void {
  view = { state: "running", reconnecting: false };
  listeners.clear();
}
