// The one door to the desktop shell. The shell puts `window.__DOVRIK_BRIDGE__` into the page before
// any page script runs: `invoke(cmd, args)` returns a promise, and `chrome` says how the window is
// framed. In a plain browser there is no bridge: every call fails with BridgeUnavailable and the
// page draws no window buttons.
interface NativeBridge {
  chrome?: string;
  invoke(cmd: string, args?: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __DOVRIK_BRIDGE__?: NativeBridge;
  }
}

export class BridgeUnavailable extends Error {
  constructor() {
    super("desktop bridge unavailable");
    this.name = "BridgeUnavailable";
  }
}

function bridge(): NativeBridge | undefined {
  try {
    const b = typeof window !== "undefined" ? window.__DOVRIK_BRIDGE__ : undefined;
    return b && typeof b.invoke === "function" ? b : undefined;
  } catch {
    return undefined;
  }
}

export function hasBridge(): boolean {
  return bridge() !== undefined;
}

// "frameless": the page draws its title bar and window buttons; "system": the host draws them.
export type WindowMode = "frameless" | "system";

export function windowMode(): WindowMode {
  return bridge()?.chrome === "frameless" ? "frameless" : "system";
}

export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) throw new BridgeUnavailable();
  return (await b.invoke(cmd, args)) as T;
}

export const windowControls = {
  minimize: () => invoke("window_minimize"),
  toggleMaximize: () => invoke("window_toggle_maximize"),
  close: () => invoke("window_close"),
  isMaximized: () => invoke<boolean>("window_is_maximized"),
  startDragging: () => invoke("window_start_dragging"),
};

export interface FileFilter {
  name: string;
  extensions: string[];
}

// The native pickers answer the chosen path, or "" when the user cancels.
const pathOrEmpty = (v: unknown): string => (typeof v === "string" ? v : "");

// Every dialog says what it is for: without a title the system names it after the program.
export async function pickFolder(title: string, startIn?: string): Promise<string> {
  return pathOrEmpty(await invoke("dialog_open", { directory: true, title, default_path: startIn || undefined }));
}

// One file; with extensions (without the dot) the dialog offers only those, under the name "스킬".
export async function pickFile(title: string, extensions?: readonly string[]): Promise<string> {
  const filters: FileFilter[] | undefined = extensions?.length ? [{ name: "스킬", extensions: [...extensions] }] : undefined;
  return pathOrEmpty(await invoke("dialog_open", { directory: false, title, filters }));
}
export const stopOrchestratorForUpdate = () => invoke<null>("stop_orchestrator_for_update");
// Starts the orchestrator again when the shell gave up on it or stopped it for an update.
export const restartOrchestrator = () => invoke<null>("orchestrator_restart");
export const restartApp = () => invoke("process_restart");
