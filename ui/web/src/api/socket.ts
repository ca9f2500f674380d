// The event stream client: one socket to /ws, frames dispatched by kind, and a fixed reconnect one
// second after every close.
import { WS_BASE } from "./client";
import { knockingHeld } from "./orchestrator";
import { launchToken } from "./token";
import type { Delta, Entry, PreviewCmd, ToolFrame, Truncated, WorkplanSnapshot } from "./types";

export const SUBPROTOCOL = "dovrik.v1";
export const RECONNECT_MS = 1000;

export interface SocketHandlers {
  onEntry: (e: Entry) => void;
  onDelta: (d: Delta) => void;
  onOpenChange: (open: boolean) => void;
  onPreview?: (p: PreviewCmd) => void;
  onDeleted?: (ids: string[]) => void;
  onTruncated?: (taskId: string, from: string) => void;
  onWorkplan?: (s: WorkplanSnapshot) => void;
  onTool?: (f: ToolFrame) => void;
}

// Dispatch of one parsed frame; exported for tests.
export function dispatchFrame(frame: unknown, h: SocketHandlers): void {
  if (typeof frame !== "object" || frame === null) return;
  const f = frame as Record<string, unknown>;
  const has = (k: string) => f[k] !== undefined && f[k] !== null;
  switch (f.kind) {
    case "delta":
      if (has("delta")) return h.onDelta(f.delta as Delta);
      break;
    case "preview":
      if (has("preview")) return h.onPreview?.(f.preview as PreviewCmd);
      break;
    case "deleted":
      if (has("deleted")) return h.onDeleted?.(Array.isArray(f.deleted) ? (f.deleted as string[]) : []);
      break;
    case "truncated":
      if (has("truncated")) {
        const t = f.truncated as Truncated;
        return h.onTruncated?.(t.task_id, t.from);
      }
      break;
    case "tool":
      if (has("tool")) h.onTool?.(f.tool as ToolFrame);
      return;
    case "workplan":
      if (has("workplan")) h.onWorkplan?.(f.workplan as WorkplanSnapshot);
      return;
  }
  if (has("entry")) h.onEntry(f.entry as Entry);
}

interface SocketLike {
  onopen: ((ev: Event) => void) | null;
  onclose: ((ev: CloseEvent) => void) | null;
  onerror: ((ev: Event) => void) | null;
  onmessage: ((ev: MessageEvent) => void) | null;
  close(): void;
}

export interface SocketDeps {
  open: (url: string, protocols: string[]) => SocketLike;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (t: unknown) => void;
  token: () => string;
  // The address is known to be another program's: no handshake offers it the token.
  held?: () => boolean;
}

const browserDeps: SocketDeps = {
  open: (url, protocols) => new WebSocket(url, protocols),
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (t) => window.clearTimeout(t as number),
  token: launchToken,
  held: knockingHeld,
};

// Connects at once; returns the close function.
export function openEventSocket(
  onEntry: SocketHandlers["onEntry"],
  onDelta: SocketHandlers["onDelta"],
  onOpenChange: SocketHandlers["onOpenChange"],
  onPreview?: SocketHandlers["onPreview"],
  onDeleted?: SocketHandlers["onDeleted"],
  onTruncated?: SocketHandlers["onTruncated"],
  onWorkplan?: SocketHandlers["onWorkplan"],
  onTool?: SocketHandlers["onTool"],
  deps: SocketDeps = browserDeps,
): () => void {
  const h: SocketHandlers = { onEntry, onDelta, onOpenChange, onPreview, onDeleted, onTruncated, onWorkplan, onTool };
  let closed = false;
  let ws: SocketLike | null = null;
  let timer: unknown = null;

  const schedule = () => {
    if (closed) return;
    timer = deps.setTimeout(() => {
      timer = null;
      connect();
    }, RECONNECT_MS);
  };

  const connect = () => {
    if (closed) return;
    const token = deps.token();
    // An empty subprotocol name is not a valid handshake; without a token the server refuses us
    // anyway, so report the socket closed and do not try.
    if (!token) {
      onOpenChange(false);
      return;
    }
    if (deps.held?.()) {
      onOpenChange(false);
      schedule();
      return;
    }
    let sock: SocketLike;
    try {
      sock = deps.open(WS_BASE + "/ws", [SUBPROTOCOL, token]);
    } catch {
      onOpenChange(false);
      schedule();
      return;
    }
    ws = sock;
    sock.onopen = () => {
      if (ws === sock) onOpenChange(true);
    };
    sock.onmessage = (ev: MessageEvent) => {
      if (ws !== sock) return;
      let frame: unknown;
      try {
        frame = JSON.parse(typeof ev.data === "string" ? ev.data : "");
      } catch {
        return;
      }
      dispatchFrame(frame, h);
    };
    sock.onerror = () => {
      try {
        sock.close();
      } catch {
        // already closing
      }
    };
    sock.onclose = () => {
      if (ws !== sock) return;
      ws = null;
      onOpenChange(false);
      schedule();
    };
  };

  connect();

  return () => {
    closed = true;
    if (timer !== null) deps.clearTimeout(timer);
    timer = null;
    const s = ws;
    if (s) {
      // Its close event still reports the socket closed.
      s.onclose = () => onOpenChange(false);
      try {
        s.close();
      } catch {
        // nothing to do
      }
    }
    ws = null;
  };
}
