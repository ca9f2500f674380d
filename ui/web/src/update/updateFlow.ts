// The page's update driver: one check when the page starts, then, on the user's word, download
// with progress, wait for a running task to end, stop the orchestrator, install, and offer a
// restart. The desktop shell does the work (feed, signature, swap); this keeps the state the
// banner draws.
export type UpdateState =
  | { kind: "none" }
  | { kind: "available"; version: string }
  | { kind: "downloading"; version: string; received: number; total: number | null }
  // Downloaded; the install, which stops the orchestrator, waits for the running task to end.
  | { kind: "held"; version: string }
  | { kind: "installing"; version: string }
  | { kind: "ready"; version: string }
  // The download failed.
  | { kind: "failed"; version: string }
  // The install failed; the orchestrator was started again and this version goes on.
  | { kind: "notInstalled"; version: string };

export type DownloadEvent = { event: "started"; total: number | null } | { event: "progress"; chunk: number };

// What the flow needs of the desktop shell.
export interface UpdaterPort {
  inShell(): boolean;
  check(): Promise<{ version: string } | null>;
  download(onEvent: (e: DownloadEvent) => void): Promise<void>;
  abandon(): Promise<unknown>;
  stopSidecar(): Promise<unknown>;
  // Starts the orchestrator again after an install that did not go in.
  startSidecar(): Promise<unknown>;
  install(): Promise<void>;
  restart(): Promise<unknown>;
  report(error: unknown, where: string): void;
}

const NONE: UpdateState = { kind: "none" };

export class UpdateFlow {
  private state: UpdateState = NONE;
  private held: { version: string } | null = null;
  private cancelled = false;
  private disposed = false;
  private checked = false;
  private running = false;
  private busy = false;
  private release: (() => void) | null = null;
  private listeners = new Set<() => void>();

  constructor(private readonly port: UpdaterPort) {}

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  getSnapshot = (): UpdateState => this.state;

  // The page mounted: the one check of its life runs. Answers after unmount are dropped.
  mount(): () => void {
    this.disposed = false;
    if (!this.checked) {
      this.checked = true;
      void this.check();
    }
    return () => {
      this.disposed = true;
    };
  }

  private set(s: UpdateState): void {
    if (this.disposed) return;
    this.state = s;
    for (const fn of this.listeners) fn();
  }

  private report(error: unknown, where: string): void {
    if (this.port.inShell()) this.port.report(error, where);
  }

  check = async (): Promise<void> => {
    try {
      const offer = await this.port.check();
      if (this.disposed || !offer) return;
      this.held = offer;
      this.set({ kind: "available", version: offer.version });
    } catch (e) {
      if (!this.disposed) this.report(e, "updater.check");
    }
  };

  // Whether a task runs now; its end lets a held install go on.
  setRunning = (running: boolean): void => {
    this.running = running;
    if (!running) this.letGo();
  };

  private letGo(): void {
    const release = this.release;
    this.release = null;
    release?.();
  }

  start = async (): Promise<void> => {
    const held = this.held;
    if (!held) return;
    // One download at a time: a second start while one is under way (or still winding down after
    // a cancel) is the same wish.
    if (this.busy) return;
    this.busy = true;
    try {
      await this.run(held.version);
    } finally {
      this.busy = false;
    }
  };

  private async run(version: string): Promise<void> {
    this.cancelled = false;
    let cur: UpdateState = { kind: "downloading", version, received: 0, total: null };
    this.set(cur);
    try {
      await this.port.download((e) => {
        if (this.cancelled) throw new Error("canceled");
        if (cur.kind !== "downloading") return;
        cur = e.event === "started" ? { ...cur, total: e.total, received: 0 } : { ...cur, received: cur.received + e.chunk };
        this.set(cur);
      });
      if (this.cancelled) {
        this.set(NONE);
        return;
      }
    } catch {
      this.set(this.cancelled ? NONE : { kind: "failed", version });
      return;
    }
    // Stopping the orchestrator would cut the running task mid-answer or mid-edit.
    if (this.running) {
      this.set({ kind: "held", version });
      await new Promise<void>((resolve) => (this.release = resolve));
      if (this.cancelled) {
        this.set(NONE);
        return;
      }
    }
    await this.install(version);
  }

  private async install(version: string): Promise<void> {
    this.set({ kind: "installing", version });
    try {
      await this.port.stopSidecar();
    } catch (e) {
      this.report(e, "updater.stopSidecar");
    }
    try {
      await this.port.install();
    } catch (e) {
      this.report(e, "updater.install");
      // The window must not be left without its orchestrator for an update that did not go in.
      try {
        await this.port.startSidecar();
      } catch (err) {
        this.report(err, "updater.startSidecar");
      }
      this.set({ kind: "notInstalled", version });
      return;
    }
    this.set({ kind: "ready", version });
  }

  cancel = (): void => {
    this.cancelled = true;
    this.letGo();
    this.set(NONE);
    // The shell drops the partial download at once rather than at its next piece.
    this.port.abandon().catch(() => undefined);
  };

  restart = (): void => {
    this.port.restart().catch(() => undefined);
  };
}

// Megabytes with one decimal: "3.4 MB", or "3.4 / 12.0 MB" when the total is known.
export function amountText(received: number, total: number | null): string {
  const mb = (n: number) => (n / 1048576).toFixed(1);
  return total === null ? `${mb(received)} MB` : `${mb(received)} / ${mb(total)} MB`;
}

// The bar's value 0..100, or null when no bar is drawn.
export function progressPercent(received: number, total: number | null): number | null {
  if (total === null || !(total > 0)) return null;
  return Math.round(Math.min(1, Math.max(0, received / total)) * 100);
}
