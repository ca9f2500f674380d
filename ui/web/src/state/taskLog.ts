// The client copy of every task's entries, grouped by turn. A value is never changed in place:
// every operation that changes something returns a new store, and one that changes nothing returns
// the same object, so views redraw only on real change.
import type { Entry } from "../api/types";

export interface Turn {
  n: number;
  entries: Entry[];
}

export interface TaskLog {
  taskId: string;
  turns: Turn[];
}

// A set of ids that is never changed in place. Adding copies only a small recent layer; the large
// base layer is shared between values and rebuilt now and then, so a long replay stays linear.
export class IdSet {
  private static readonly RECENT_MAX = 8192;
  private constructor(
    private readonly base: ReadonlySet<string>,
    private readonly recent: ReadonlySet<string>,
  ) {}

  static empty(): IdSet {
    return new IdSet(new Set(), new Set());
  }

  get size(): number {
    return this.base.size + this.recent.size;
  }

  has(id: string): boolean {
    return this.recent.has(id) || this.base.has(id);
  }

  // The ids must not be in the set already.
  withAll(ids: readonly string[]): IdSet {
    if (ids.length === 0) return this;
    if (this.recent.size + ids.length <= IdSet.RECENT_MAX) {
      const recent = new Set(this.recent);
      for (const id of ids) recent.add(id);
      return new IdSet(this.base, recent);
    }
    const base = new Set(this.base);
    for (const id of this.recent) base.add(id);
    for (const id of ids) base.add(id);
    return new IdSet(base, new Set());
  }
}

export interface TaskLogStore {
  order: string[];
  tasks: ReadonlyMap<string, TaskLog>;
  seen: IdSet;
}

export function emptyLog(): TaskLogStore {
  return { order: [], tasks: new Map(), seen: IdSet.empty() };
}

function turnOf(e: Entry): number {
  return typeof e.turn === "number" && Number.isFinite(e.turn) ? e.turn : 0;
}

export function addEntry(store: TaskLogStore, e: Entry): TaskLogStore {
  return addEntries(store, [e]);
}

// Adds a batch with one copy of each changed part, so a replay of many entries stays linear.
export function addEntries(store: TaskLogStore, es: readonly Entry[]): TaskLogStore {
  const added = new Set<string>();
  let tasks: Map<string, TaskLog> | null = null;
  let order: string[] | null = null;
  // Turn and entry lists already copied in this batch, safe to extend in place.
  const ownTurns = new Set<Turn[]>();
  const ownEntries = new Set<Entry[]>();
  for (const e of es) {
    if (!e || typeof e.id !== "string" || typeof e.task_id !== "string") continue;
    if (added.has(e.id) || store.seen.has(e.id)) continue;
    added.add(e.id);
    if (!tasks) tasks = new Map(store.tasks);
    const n = turnOf(e);
    const cur = tasks.get(e.task_id);
    if (!cur) {
      const entries = [e];
      const turns = [{ n, entries }];
      ownTurns.add(turns);
      ownEntries.add(entries);
      tasks.set(e.task_id, { taskId: e.task_id, turns });
      if (!order) order = store.order.slice();
      order.push(e.task_id);
      continue;
    }
    let turns = cur.turns;
    if (!ownTurns.has(turns)) {
      turns = turns.slice();
      ownTurns.add(turns);
      tasks.set(e.task_id, { taskId: e.task_id, turns });
    }
    const i = turns.findIndex((t) => t.n === n);
    if (i >= 0) {
      let entries = turns[i].entries;
      if (!ownEntries.has(entries)) {
        entries = entries.slice();
        ownEntries.add(entries);
        turns[i] = { n, entries };
      }
      entries.push(e);
    } else {
      const entries = [e];
      ownEntries.add(entries);
      turns.push({ n, entries });
      if (turns.length > 1 && turns[turns.length - 2].n > n) turns.sort((a, b) => a.n - b.n);
    }
  }
  if (added.size === 0) return store;
  return { order: order ?? store.order, tasks: tasks ?? store.tasks, seen: store.seen.withAll([...added]) };
}

export function dropTasks(store: TaskLogStore, ids: readonly string[]): TaskLogStore {
  const drop = new Set(ids);
  if (!store.order.some((id) => drop.has(id))) return store;
  const tasks = new Map(store.tasks);
  for (const id of drop) tasks.delete(id);
  return { order: store.order.filter((id) => !drop.has(id)), tasks, seen: store.seen };
}

// Ids in the log that were once seen in a state answer and are no longer in the current one.
export function vanishedIds(order: readonly string[], current: ReadonlySet<string>, known: ReadonlySet<string>): string[] {
  return order.filter((id) => known.has(id) && !current.has(id));
}

export function truncate(store: TaskLogStore, taskId: string, entryId: string): TaskLogStore {
  const cur = store.tasks.get(taskId);
  if (!cur) return store;
  const ti = cur.turns.findIndex((t) => t.entries.some((e) => e.id === entryId));
  if (ti < 0) return store;
  const turn = cur.turns[ti];
  const ei = turn.entries.findIndex((e) => e.id === entryId);
  const turns = cur.turns.slice(0, ti);
  if (ei > 0) turns.push({ n: turn.n, entries: turn.entries.slice(0, ei) });
  const tasks = new Map(store.tasks);
  tasks.set(taskId, { taskId, turns });
  return { order: store.order, tasks, seen: store.seen };
}

export function isActivityMessage(e: Entry): boolean {
  return e.type === "activity" && (e.payload as { kind?: unknown } | null | undefined)?.kind === "message";
}

export function entryCount(log: TaskLog | undefined): number {
  return log ? log.turns.reduce((n, t) => n + t.entries.length, 0) : 0;
}

// ---- streaming buffers: text shown before the entry that completes it arrives ----

export interface ProducerStream {
  messageId: string;
  text: string;
  reasoning: string;
}

export interface Streams {
  chat: ReadonlyMap<string, string>;
  producer: ReadonlyMap<string, ProducerStream>;
  collab: ReadonlyMap<string, ReadonlyMap<string, string>>;
  // Replies cut off before their message was recorded (a stop, a failed call, a code run's error):
  // the text streamed until then, by the id of the marker that ended the reply.
  cut: ReadonlyMap<string, string>;
}

export function emptyStreams(): Streams {
  return { chat: new Map(), producer: new Map(), collab: new Map(), cut: new Map() };
}

function without<K, V>(m: ReadonlyMap<K, V>, k: K): ReadonlyMap<K, V> {
  if (!m.has(k)) return m;
  const n = new Map(m);
  n.delete(k);
  return n;
}

// What an entry ends: the chat text of its task, a finished collaboration call's text, and the
// producer stream when the message it was streaming has been recorded. A marker that arrives while
// a reply streams ended that reply without its message, so its text is kept beside the marker;
// `fresh` is false for an entry the log already holds (a replay), which cuts nothing.
export function streamsAfterEntry(s: Streams, e: Entry, fresh = true): Streams {
  let { chat, producer, collab, cut } = s;
  const p = (e.payload ?? {}) as Record<string, unknown>;
  if (e.type === "assemble" && p.status !== "running" && typeof p.call_id === "string") {
    const calls = collab.get(e.task_id);
    if (calls?.has(p.call_id)) {
      collab = new Map(collab);
      (collab as Map<string, ReadonlyMap<string, string>>).set(e.task_id, without(calls, p.call_id));
    }
  }
  const streamed = chat.get(e.task_id);
  if (fresh && streamed && e.type === "engine-marker") {
    const kept = new Map(cut);
    kept.set(e.id, streamed);
    cut = kept;
  }
  chat = without(chat, e.task_id);
  // The error that ends a code run while the agent's message streams ends that message too: what
  // it had written stays above the error, not below it as if still coming.
  const message = producer.get(e.task_id)?.text;
  const runError = e.type === "engine-marker" && p.kind === "task-error";
  if (fresh && message && runError) {
    const kept = new Map(cut);
    kept.set(e.id, message);
    cut = kept;
  }
  if (e.type === "producer-reasoning" || isActivityMessage(e) || runError) producer = without(producer, e.task_id);
  if (chat === s.chat && producer === s.producer && collab === s.collab && cut === s.cut) return s;
  return { chat, producer, collab, cut };
}

export function streamsAfterDelta(s: Streams, d: { task_id: string; text: string; message_id?: string; kind?: string }): Streams {
  if (!d || typeof d.task_id !== "string" || typeof d.text !== "string" || d.text === "") return s;
  if (d.kind === "assemble" && d.message_id) {
    const calls = new Map(s.collab.get(d.task_id) ?? []);
    calls.set(d.message_id, (calls.get(d.message_id) ?? "") + d.text);
    const collab = new Map(s.collab);
    collab.set(d.task_id, calls);
    return { ...s, collab };
  }
  if (d.kind) {
    const id = d.message_id ?? "";
    const cur = s.producer.get(d.task_id);
    const base: ProducerStream = cur && cur.messageId === id ? cur : { messageId: id, text: "", reasoning: "" };
    const next: ProducerStream =
      d.kind === "text"
        ? { ...base, text: base.text + d.text }
        : d.kind === "reasoning"
          ? { ...base, reasoning: base.reasoning + d.text }
          : base;
    const producer = new Map(s.producer);
    producer.set(d.task_id, next);
    return { ...s, producer };
  }
  const chat = new Map(s.chat);
  chat.set(d.task_id, (s.chat.get(d.task_id) ?? "") + d.text);
  return { ...s, chat };
}
