// The one store the root's slices share: the state object React reads, its listeners, the timers of
// the running page and the derived changes every update passes through. Keeping the state in one
// object lets a change made by one slice be seen at once by the others' derived rules.
import * as client from "../api/client";
import { ApiError } from "../api/errors";
import { reportError } from "../api/clientLog";
import { openEventSocket } from "../api/socket";
import type { Task } from "../api/types";
import type { RootState } from "./root";

export type Api = typeof client;

export interface RootDeps {
  api: Api;
  openSocket: typeof openEventSocket;
  report: typeof reportError;
  now: () => number;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (t: unknown) => void;
  // Batches socket frames into one store update per animation frame.
  schedule: (fn: () => void) => void;
}

export const browserDeps = (): RootDeps => ({
  api: client,
  openSocket: openEventSocket,
  report: reportError,
  now: () => Date.now(),
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (t) => window.clearTimeout(t as number),
  schedule: (fn) => {
    let done = false;
    const run = () => {
      if (done) return;
      done = true;
      fn();
    };
    // A hidden page gets no animation frames; the timer keeps the log current there.
    window.requestAnimationFrame(run);
    window.setTimeout(run, 50);
  },
});

// A rule run after every change, with the state as the change left it and as it was before.
export type Derive = (s: RootState, prev: RootState) => void;

export class Store {
  private s: RootState;
  private listeners = new Set<() => void>();
  // Told of every change, quiet ones included: the views that draw streamed text.
  private streamListeners = new Set<() => void>();
  private timers = new Set<unknown>();
  private rules: Derive[] = [];
  private running = false;
  private started = false;
  readonly d: RootDeps;

  constructor(deps: RootDeps, initial: RootState) {
    this.d = deps;
    this.s = initial;
  }

  get state(): RootState {
    return this.s;
  }

  get api(): Api {
    return this.d.api;
  }

  // False once the page stopped: late answers are dropped instead of applied.
  get alive(): boolean {
    return this.running;
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  subscribeStreams = (fn: () => void): (() => void) => {
    this.streamListeners.add(fn);
    return () => this.streamListeners.delete(fn);
  };

  getSnapshot = (): RootState => this.s;

  // The rules run in the order given; a rule's own change runs them all again before the next.
  derive(...rules: Derive[]): void {
    this.rules.push(...rules);
  }

  // A quiet change (streamed text only) reaches the stream listeners alone: an answer arriving a few
  // characters a frame then redraws the text it adds, not the whole window around it.
  set(patch: Partial<RootState>, quiet = false): void {
    if (!this.running && this.started) return;
    let changed = false;
    for (const k of Object.keys(patch) as (keyof RootState)[]) {
      if (this.s[k] !== patch[k]) {
        changed = true;
        break;
      }
    }
    if (!changed) return;
    const prev = this.s;
    this.s = { ...this.s, ...patch };
    const s = this.s;
    for (const rule of this.rules) rule(s, prev);
    if (!quiet) for (const l of this.listeners) l();
    for (const l of this.streamListeners) l();
  }

  start(): void {
    this.running = true;
    this.started = true;
  }

  stop(): void {
    this.running = false;
    for (const t of this.timers) this.d.clearTimeout(t);
    this.timers.clear();
  }

  later(fn: () => void, ms: number): unknown {
    const t = this.d.setTimeout(() => {
      this.timers.delete(t);
      if (this.running) fn();
    }, ms);
    this.timers.add(t);
    return t;
  }

  sleep(ms: number): Promise<void> {
    return new Promise<void>((r) => this.later(r, ms));
  }

  cancel(t: unknown): void {
    if (t === null || t === undefined) return;
    this.d.clearTimeout(t);
    this.timers.delete(t);
  }

  taskById(id: string): Task | undefined {
    return this.s.state.tasks.find((t) => t.id === id);
  }
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

export function errorStatus(e: unknown): number {
  return e instanceof ApiError ? e.status : 0;
}
