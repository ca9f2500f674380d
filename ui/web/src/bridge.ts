// The one door to the desktop shell. In the desktop window the shell's script-message handler
// "dovrik" answers {cmd, args} with a promise; in a plain browser every call fails with
// BridgeUnavailable and the page draws no window buttons.
interface MessageHandler {
  postMessage(msg: unknown): Promise<unknown> | unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  }
}

export class BridgeUnavailable extends Error {
  constructor() {
    super("desktop bridge unavailable");
    this.name = "BridgeUnavailable";
  }
}

function handler(): MessageHandler | undefined {
  try {
    return typeof window !== "undefined" ? window.webkit?.messageHandlers?.dovrik : undefined;
  } catch {
    return undefined;
  }
}

export function hasBridge(): boolean {
  return handler() !== undefined;
}

// "frameless": the page draws its title bar and window buttons; "system": the host draws them.
export type WindowMode = "frameless" | "system";

export function windowMode(): WindowMode {
  return hasBridge() ? "frameless" : "system";
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const h = handler();
  if (!h) throw new BridgeUnavailable();
  return (await h.postMessage({ cmd, args })) as T;
}

export const windowControls = {
  minimize: () => invoke("window.minimize"),
  toggleMaximize: () => invoke("window.toggle_maximize"),
  close: () => invoke("window.close"),
  isMaximized: () => invoke<boolean>("window.is_maximized"),
  startDragging: () => invoke("window.start_dragging"),
};

export const pickFolder = (start?: string) => invoke<string | null>("dialog.open", { directory: true, start });
export const pickFile = (filter?: { name: string; extensions: string[] }) =>
  invoke<string | null>("dialog.open", { directory: false, filter });
export const stopOrchestratorForUpdate = () => invoke<null>("stop_orchestrator_for_update");
export const restartApp = () => invoke("process.restart");
