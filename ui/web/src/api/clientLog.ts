// Uncaught errors of the page, reported once per 5 s per distinct message to the orchestrator log.
import { postClientLog } from "./client";

export const SUPPRESS_MS = 5000;
const PRUNE_ABOVE = 64;

export interface ReportedError {
  message: string;
  stack?: string;
}

export function describeError(value: unknown): ReportedError {
  if (value instanceof Error) {
    return { message: value.name + ": " + value.message, stack: value.stack || undefined };
  }
  if (typeof value === "string") return { message: value };
  let text: string | undefined;
  try {
    text = JSON.stringify(value);
  } catch {
    text = undefined;
  }
  if (!text) {
    try {
      text = String(value);
    } catch {
      text = "";
    }
  }
  return { message: text };
}

export class ClientLog {
  private seen = new Map<string, number>();
  constructor(
    private readonly send: (rec: { kind: string; message: string; where: string; stack?: string }) => void,
    private readonly now: () => number = Date.now,
  ) {}

  report(kind: string, error: unknown, where?: string): boolean {
    const { message, stack } = describeError(error);
    if (!message) return false;
    const key = kind + ":" + (where ?? "") + ":" + message;
    const t = this.now();
    const last = this.seen.get(key);
    if (last !== undefined && t - last < SUPPRESS_MS) return false;
    this.seen.set(key, t);
    if (this.seen.size > PRUNE_ABOVE) {
      for (const [k, at] of this.seen) if (t - at >= SUPPRESS_MS) this.seen.delete(k);
    }
    try {
      this.send({ kind, message, where: where ?? "", stack });
    } catch {
      // reporting never fails visibly
    }
    return true;
  }

  size(): number {
    return this.seen.size;
  }
}

const pageLog = new ClientLog((rec) => postClientLog(rec));

export function reportError(kind: "error" | "rejection" | "render", error: unknown, where?: string): void {
  pageLog.report(kind, error, where);
}

export function installErrorHooks(): () => void {
  const onError = (ev: ErrorEvent) => {
    const where = ev.filename ? [ev.filename, ev.lineno, ev.colno].join(":") : undefined;
    reportError("error", ev.error ?? ev.message, where);
  };
  const onRejection = (ev: PromiseRejectionEvent) => {
    reportError("rejection", ev.reason);
  };
  window.addEventListener("error", onError);
  window.addEventListener("unhandledrejection", onRejection);
  return () => {
    window.removeEventListener("error", onError);
    window.removeEventListener("unhandledrejection", onRejection);
  };
}
