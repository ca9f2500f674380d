// What the desktop shell says about the orchestrator it runs. When the orchestrator ends on its own
// the shell starts it again ("restarting"), hands the page a new token and says "running"; after a
// few failed tries it says "failed" and waits for the user. A plain browser never hears of it.
import { hasBridge, invoke } from "../bridge";

export type OrchestratorState = "running" | "restarting" | "failed";

export interface OrchestratorView {
  state: OrchestratorState;
  // Started again, and the page has not reached the new one yet.
  reconnecting: boolean;
  // Why the orchestrator could not start, as the user is told it; empty when the shell named no
  // cause.
  cause: string;
}

let view: OrchestratorView = { state: "running", reconnecting: false, cause: "" };
// Once the address is known to be another program's, nothing of the page goes there (its requests
// and sockets carry the launch token) until the user asks to try again.
let held = false;

// Its own address was taken by another program: the cause and the cure, since the terminal that
// says so is one a newcomer never opens.
export function addressTakenText(addr: string): string {
  return (
    `다른 프로그램이 주소 ${addr} 를 쓰고 있어서 오케스트레이터가 시작하지 못했습니다. ` +
    "그 프로그램을 끄거나, 환경 변수 DOVRIK_ADDR 에 비어 있는 다른 포트를 주고 (예: DOVRIK_ADDR=127.0.0.1:43200) 도브릭을 다시 실행하세요."
  );
}

// The shell's address, shown only in the form an address takes and at a bounded length.
const SHOWN_ADDRESS = /^[0-9A-Za-z.:[\]]{1,64}$/;

// The orchestrator's own words for why it ended, as the shell read them from its last line.
const MAX_CAUSE_TEXT = 2000;

function causeOf(d: { cause?: unknown; addr?: unknown; text?: unknown }): string {
  if (d.cause === "start-failed") {
    const text = typeof d.text === "string" ? d.text.trim() : "";
    return text.length > MAX_CAUSE_TEXT ? text.slice(0, MAX_CAUSE_TEXT) + "…" : text;
  }
  if (d.cause !== "address-in-use") return "";
  return addressTakenText(typeof d.addr === "string" && SHOWN_ADDRESS.test(d.addr) ? d.addr : "127.0.0.1:43117");
}
const listeners = new Set<() => void>();

function set(next: OrchestratorView): void {
  if (next.state === view.state && next.reconnecting === view.reconnecting && next.cause === view.cause) return;
  view = next;
  for (const l of listeners) l();
}

// The shell's event detail: JSON text {"state": ..., "cause"?: ..., "addr"?: ..., "text"?: ...}.
export function applyShellEvent(detail: unknown): void {
  let d: { state?: unknown; cause?: unknown; addr?: unknown; text?: unknown } | null;
  try {
    d = typeof detail === "string" && detail.length <= 4096 ? (JSON.parse(detail) as typeof d) : null;
  } catch {
    return;
  }
  if (!d || typeof d !== "object") return;
  const { state } = d;
  // A cause holds until the orchestrator is reached; a restart alone does not lift it.
  const told = causeOf(d);
  if (told) held = true;
  const cause = told || view.cause;
  if (state === "restarting" || state === "failed") set({ state, reconnecting: true, cause });
  else if (state === "running") set({ state, reconnecting: view.reconnecting || view.state !== "running", cause });
}

// A request reached the orchestrator.
export function orchestratorReached(): void {
  held = false;
  if ((view.reconnecting && view.state === "running") || view.cause)
    set({ state: view.state, reconnecting: view.state === "running" ? false : view.reconnecting, cause: "" });
}

export const orchestratorView = (): OrchestratorView => view;

// True while the address is known to be taken and no retry was asked for since.
export const knockingHeld = (): boolean => held && view.cause !== "";

// The start failed on the known cause again: the address is left alone until the next retry.
export function holdKnocking(): void {
  if (view.cause) held = true;
}

export function subscribeOrchestrator(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// The user's "다시 시도", on the start screen or the main screen: the shell starts the orchestrator
// again, whatever became of the last one (given up on, still waiting out a pause, or running and
// never answering), and the page shows what the new start brings. The cause the last start left is
// dropped at once: it may well be untrue by now, and a new one comes from the new start if it holds.
export function retryOrchestrator(): void {
  held = false;
  if (!hasBridge()) {
    // A plain browser: no shell, nothing to start; the page only asks again.
    if (view.cause) set({ ...view, cause: "" });
    return;
  }
  set({ state: "restarting", reconnecting: true, cause: "" });
  invoke("orchestrator_restart").catch(() => set({ state: "failed", reconnecting: true, cause: view.cause }));
}

if (typeof window !== "undefined" && typeof window.addEventListener === "function") {
  window.addEventListener("dovrik:orchestrator", (ev) => applyShellEvent((ev as CustomEvent).detail));
}

// Tests only.
export function resetOrchestratorForTest(): void {
  view = { state: "running", reconnecting: false, cause: "" };
  held = false;
  listeners.clear();
}
