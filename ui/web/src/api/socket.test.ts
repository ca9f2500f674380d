import { describe, expect, it, vi } from "vitest";
import { dispatchFrame, openEventSocket, RECONNECT_MS, type SocketDeps, type SocketHandlers } from "./socket";

function handlers() {
  const h = {
    onEntry: vi.fn(),
    onDelta: vi.fn(),
    onOpenChange: vi.fn(),
    onPreview: vi.fn(),
    onDeleted: vi.fn(),
    onTruncated: vi.fn(),
    onWorkplan: vi.fn(),
    onTool: vi.fn(),
  };
  return h satisfies SocketHandlers;
}

describe("dispatch by kind", () => {
  const entry = { id: "e", task_id: "t", turn: 1, lane: "user", type: "user-instruction", at: "" };
  const cases: { frame: unknown; handler: keyof ReturnType<typeof handlers> | null; arg?: unknown[] }[] = [
    { frame: { kind: "entry", entry }, handler: "onEntry", arg: [entry] },
    { frame: { kind: "delta", delta: { task_id: "t", text: "x" } }, handler: "onDelta", arg: [{ task_id: "t", text: "x" }] },
    { frame: { kind: "preview", preview: { action: "close", port: 5173 } }, handler: "onPreview" },
    { frame: { kind: "deleted", deleted: ["a", "b"] }, handler: "onDeleted", arg: [["a", "b"]] },
    { frame: { kind: "truncated", truncated: { task_id: "t", from: "e9" } }, handler: "onTruncated", arg: ["t", "e9"] },
    { frame: { kind: "tool", tool: { call_id: "c", seq: 1 } }, handler: "onTool" },
    { frame: { kind: "workplan", workplan: { dir: "/w", seq: 2 } }, handler: "onWorkplan" },
    { frame: { kind: "something-new", entry }, handler: "onEntry", arg: [entry] },
    // A frame missing its member falls through and is dropped without an entry.
    { frame: { kind: "delta" }, handler: null },
    { frame: { kind: "deleted", entry }, handler: "onEntry" },
    { frame: { kind: "tool", entry }, handler: null },
    { frame: { kind: "workplan" }, handler: null },
    { frame: "text", handler: null },
    { frame: null, handler: null },
  ];
  for (const c of cases) {
    it(JSON.stringify(c.frame), () => {
      const h = handlers();
      dispatchFrame(c.frame, h);
      const called = Object.entries(h)
        .filter(([, fn]) => fn.mock.calls.length > 0)
        .map(([k]) => k);
      expect(called).toEqual(c.handler ? [c.handler] : []);
      if (c.handler && c.arg) expect(h[c.handler].mock.calls[0]).toEqual(c.arg);
    });
  }
});

class FakeSocket {
  onopen: ((ev: Event) => void) | null = null;
  onclose: ((ev: CloseEvent) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  closed = false;
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {}
  close() {
    if (this.closed) return;
    this.closed = true;
    queueMicrotask(() => this.onclose?.({} as CloseEvent));
  }
  serverClose() {
    this.closed = true;
    this.onclose?.({} as CloseEvent);
  }
}

function fakeDeps(token = "tok") {
  const sockets: FakeSocket[] = [];
  const timers: { fn: () => void; ms: number; id: number; cancelled: boolean }[] = [];
  const deps: SocketDeps = {
    open: (url, protocols) => {
      const s = new FakeSocket(url, protocols);
      sockets.push(s);
      return s;
    },
    setTimeout: (fn, ms) => {
      const t = { fn, ms, id: timers.length, cancelled: false };
      timers.push(t);
      return t;
    },
    clearTimeout: (t) => {
      (t as { cancelled: boolean }).cancelled = true;
    },
    token: () => token,
  };
  const fire = () => {
    const due = timers.filter((t) => !t.cancelled);
    timers.length = 0;
    for (const t of due) t.fn();
    return due.map((t) => t.ms);
  };
  return { deps, sockets, fire, timers };
}

describe("event socket", () => {
  it("offers the subprotocol and the token, reports open, and reconnects 1000 ms after a close", () => {
    const { deps, sockets, fire } = fakeDeps();
    const h = handlers();
    openEventSocket(h.onEntry, h.onDelta, h.onOpenChange, undefined, undefined, undefined, undefined, undefined, deps);
    expect(sockets).toHaveLength(1);
    expect(sockets[0].url).toBe("ws://127.0.0.1:43117/ws");
    expect(sockets[0].protocols).toEqual(["dovrik.v1", "tok"]);
    sockets[0].onopen?.({} as Event);
    sockets[0].onmessage?.({ data: '{"kind":"entry","entry":{"id":"e","task_id":"t"}}' } as MessageEvent);
    sockets[0].onmessage?.({ data: "not json" } as MessageEvent);
    expect(h.onEntry).toHaveBeenCalledTimes(1);
    sockets[0].serverClose();
    expect(h.onOpenChange.mock.calls).toEqual([[true], [false]]);
    expect(fire()).toEqual([RECONNECT_MS]);
    expect(sockets).toHaveLength(2);
    // An error closes the socket, which leads to the same reconnect.
    sockets[1].onerror?.({} as Event);
    return Promise.resolve().then(() => {
      expect(h.onOpenChange.mock.calls.at(-1)).toEqual([false]);
      expect(fire()).toEqual([RECONNECT_MS]);
      expect(sockets).toHaveLength(3);
    });
  });

  it("the close function stops reconnecting but still reports the close", async () => {
    const { deps, sockets, fire } = fakeDeps();
    const h = handlers();
    const close = openEventSocket(h.onEntry, h.onDelta, h.onOpenChange, undefined, undefined, undefined, undefined, undefined, deps);
    sockets[0].onopen?.({} as Event);
    close();
    await Promise.resolve();
    expect(h.onOpenChange.mock.calls).toEqual([[true], [false]]);
    expect(fire()).toEqual([]);
    expect(sockets).toHaveLength(1);
  });

  it("a close while a reconnect is scheduled cancels it", () => {
    const { deps, sockets, fire } = fakeDeps();
    const h = handlers();
    const close = openEventSocket(h.onEntry, h.onDelta, h.onOpenChange, undefined, undefined, undefined, undefined, undefined, deps);
    sockets[0].serverClose();
    close();
    expect(fire()).toEqual([]);
    expect(sockets).toHaveLength(1);
  });

  it("without a token no socket is opened and the page hears it is closed", () => {
    const { deps, sockets, fire } = fakeDeps("");
    const h = handlers();
    openEventSocket(h.onEntry, h.onDelta, h.onOpenChange, undefined, undefined, undefined, undefined, undefined, deps);
    expect(sockets).toHaveLength(0);
    expect(h.onOpenChange.mock.calls).toEqual([[false]]);
    expect(fire()).toEqual([]);
  });

  it("while the address is known to be another program's no handshake is made; it is tried again once that lifts", () => {
    const { deps, sockets, fire } = fakeDeps();
    let held = true;
    const h = handlers();
    openEventSocket(h.onEntry, h.onDelta, h.onOpenChange, undefined, undefined, undefined, undefined, undefined, {
      ...deps,
      held: () => held,
    });
    expect(sockets).toHaveLength(0);
    expect(fire()).toEqual([RECONNECT_MS]);
    expect(fire()).toEqual([RECONNECT_MS]);
    expect(sockets).toHaveLength(0);
    held = false;
    fire();
    expect(sockets).toHaveLength(1);
    expect(sockets[0].protocols).toEqual(["dovrik.v1", "tok"]);
  });
});
