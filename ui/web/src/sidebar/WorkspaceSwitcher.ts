// Work-folder switches, one at a time and the newest winning: a request overtaken before its turn
// never reaches the orchestrator, and one overtaken while it ran has its answer dropped.
export type SwitchResult<T> = { ok: true; info: T } | { ok: false; superseded: true } | { ok: false; superseded: false; error: unknown };

export class WorkspaceSwitcher<T> {
  private seq = 0;
  private pending = 0;
  private tail: Promise<SwitchResult<T> | null> = Promise.resolve(null);

  constructor(private readonly op: (folder: string) => Promise<T>) {}

  switchTo(folder: string): Promise<SwitchResult<T>> {
    const n = ++this.seq;
    this.pending++;
    const run = this.tail.then(async (): Promise<SwitchResult<T>> => {
      try {
        if (n !== this.seq) return { ok: false, superseded: true };
        try {
          const info = await this.op(folder);
          return n === this.seq ? { ok: true, info } : { ok: false, superseded: true };
        } catch (error) {
          return n === this.seq ? { ok: false, superseded: false, error } : { ok: false, superseded: true };
        }
      } finally {
        this.pending--;
      }
    });
    this.tail = run;
    return run;
  }

  busy(): boolean {
    return this.pending > 0;
  }

  // True when nothing is pending or the newest request succeeded.
  async waitCurrent(): Promise<boolean> {
    if (!this.busy()) return true;
    const r = await this.tail;
    return !r || r.ok;
  }
}
