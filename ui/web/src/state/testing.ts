// A root driven by the tests: every route answered by a replaceable fake, the socket's handlers
// kept so a test can send frames, and the schedulers on Vitest's timers.
import { vi, type Mock } from "vitest";
import type { SocketHandlers } from "../api/socket";
import type { Entry, State } from "../api/types";
import { RootModel } from "./root";
import type { Api, RootDeps } from "./store";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Fn = Mock<(...args: any[]) => any>;

export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// The fakes that stand for requests asking the orchestrator to change something.
const CHANGE_REQUESTS = new Set([
  "createTask",
  "sendMessage",
  "stopTask",
  "deleteTask",
  "deleteAllTasks",
  "forkTask",
  "rewindTask",
  "sendDecision",
  "saveSettings",
  "startLogin",
  "logout",
]);

export function setup(overrides: Partial<Record<keyof Api, Fn>> = {}, schedule: RootDeps["schedule"] = (fn) => fn()) {
  let state: State = { tasks: [] };
  const api: Record<string, Fn> = {
    fetchState: vi.fn(async () => state),
    getGate: vi.fn(async () => null),
    getAuthStatus: vi.fn(async () => ({ configured: true, logged_in: false })),
    getDevices: vi.fn(async () => ({ devices: [] })),
    getSettings: vi.fn(async () => ({ configured: true })),
    getHealth: vi.fn(async () => ({ version: "1" })),
    pingOrchestrator: vi.fn(async () => ({ status: "ok" })),
    getVersion: vi.fn(async () => ({ current: "1", status: "ok" })),
    createTask: vi.fn(async () => ({ task_id: "new" })),
    sendMessage: vi.fn(async () => ({})),
    stopTask: vi.fn(async () => ({})),
    deleteTask: vi.fn(async () => ({})),
    deleteAllTasks: vi.fn(async () => ({})),
    forkTask: vi.fn(async () => ({ task_id: "f" })),
    rewindTask: vi.fn(async () => ({})),
    sendDecision: vi.fn(async () => ({})),
    saveSettings: vi.fn(async () => ({ configured: true })),
    getToolOutput: vi.fn(async () => null),
    startLogin: vi.fn(async () => ({})),
    logout: vi.fn(async () => ({})),
    abandonSends: vi.fn(),
    ...overrides,
  };
  // As the client does: a request that asks for a change tells its listeners once taken. The fakes
  // stay in `api`, so a case can still replace what they answer.
  const changeListeners = new Set<() => void>();
  const wired = new Proxy(api, {
    get(target, key: string) {
      if (key === "onChangeTaken") {
        return (fn: () => void) => {
          changeListeners.add(fn);
          return () => changeListeners.delete(fn);
        };
      }
      if (!CHANGE_REQUESTS.has(key) || !target[key]) return target[key];
      return async (...args: unknown[]) => {
        const r = await target[key](...args);
        for (const fn of [...changeListeners]) fn();
        return r;
      };
    },
  });
  let h: SocketHandlers | null = null;
  const report = vi.fn();
  const deps: RootDeps = {
    api: wired as unknown as Api,
    openSocket: ((onEntry, onDelta, onOpenChange, onPreview, onDeleted, onTruncated, onWorkplan, onTool) => {
      h = { onEntry, onDelta, onOpenChange, onPreview, onDeleted, onTruncated, onWorkplan, onTool };
      return () => undefined;
    }) as RootDeps["openSocket"],
    report,
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
    schedule,
  };
  const root = new RootModel(deps);
  const stop = root.start();
  return {
    root,
    api,
    report,
    stop,
    socket: () => h!,
    setState: (s: State) => void (state = s),
  };
}

export const entry = (id: string, task: string, turn = 1, type = "user-instruction"): Entry => ({
  id,
  task_id: task,
  turn,
  lane: "user",
  type,
  at: "2026-01-01T00:00:00Z",
  payload: {},
});
