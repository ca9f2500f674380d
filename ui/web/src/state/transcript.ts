// The tasks' logs as the socket fills them: entries, streamed text and the live output of running
// tool calls.
import type { Delta, Entry, ToolFrame } from "../api/types";
import { mergeFrame, replaceFromFetch, type LiveOutput } from "../activity/toolOutput";
import type { RootState } from "./root";
import type { Store } from "./store";
import {
  addEntries,
  dropTasks,
  emptyLog,
  emptyStreams,
  streamsAfterDelta,
  streamsAfterEntry,
  truncate,
  vanishedIds,
  type Streams,
  type TaskLogStore,
} from "./taskLog";

export interface TranscriptState {
  log: TaskLogStore;
  streams: Streams;
  live: LiveOutput;
  missingOutputs: ReadonlySet<string>;
}

export function initialTranscript(): TranscriptState {
  return { log: emptyLog(), streams: emptyStreams(), live: new Map(), missingOutputs: new Set() };
}

type Frame = { entry: Entry } | { delta: Delta } | { tool: ToolFrame };

export class Transcript {
  private pending: Frame[] = [];
  private flushScheduled = false;
  // Every task a state answer has named: only those can be taken for deleted when they vanish.
  private knownIds = new Set<string>();

  constructor(private readonly store: Store) {}

  // Entries and streamed text are applied once per frame, in arrival order: a fast stream then
  // costs one redraw a frame instead of one a piece, and the page never falls behind the socket.
  onEntry = (e: Entry): void => this.queue({ entry: e });

  onDelta = (d: Delta): void => this.queue({ delta: d });

  // Live output comes in many small frames; they are merged a frame's worth at a time too.
  onTool = (f: ToolFrame): void => this.queue({ tool: f });

  private queue(f: Frame): void {
    this.pending.push(f);
    if (this.flushScheduled) return;
    this.flushScheduled = true;
    this.store.d.schedule(() => this.flush());
  }

  flush(): void {
    this.flushScheduled = false;
    const batch = this.pending;
    this.pending = [];
    if (!this.store.alive || batch.length === 0) return;
    const s = this.store.state;
    const entries: Entry[] = [];
    const fresh = new Set<string>();
    let streams = s.streams;
    let live = s.live;
    const refetch: { task: string; call: string }[] = [];
    for (const f of batch) {
      if ("tool" in f) {
        const r = mergeFrame(live, f.tool);
        live = r.live;
        if (r.refetch) refetch.push({ task: f.tool.task_id, call: r.refetch });
        continue;
      }
      if ("delta" in f) {
        streams = streamsAfterDelta(streams, f.delta);
        continue;
      }
      const e = f.entry;
      entries.push(e);
      const isNew = typeof e?.id === "string" && !s.log.seen.has(e.id) && !fresh.has(e.id);
      if (isNew) fresh.add(e.id);
      streams = streamsAfterEntry(streams, e, isNew);
    }
    const quiet = entries.length === 0 && live === s.live;
    this.store.set({ log: entries.length ? addEntries(s.log, entries) : s.log, streams, live }, quiet);
    for (const r of refetch) void this.loadToolOutput(r.task, r.call);
  }

  // The tasks leave the log; a selected one among them leaves the view.
  dropPatch(ids: readonly string[]): Partial<RootState> {
    const s = this.store.state;
    const patch: Partial<RootState> = { log: dropTasks(s.log, ids) };
    if (s.selected && ids.includes(s.selected)) patch.selected = null;
    return patch;
  }

  drop(ids: readonly string[]): void {
    this.store.set(this.dropPatch(ids));
  }

  truncate(taskId: string, from: string): void {
    this.store.set({ log: truncate(this.store.state.log, taskId, from) });
  }

  // The whole kept output of a call: after a missed frame, or for a detail page that has none.
  loadToolOutput = async (taskId: string, callId: string): Promise<void> => {
    try {
      const full = await this.store.api.getToolOutput(taskId, callId);
      if (!this.store.alive) return;
      if (full === null) {
        const missing = new Set(this.store.state.missingOutputs);
        missing.add(callId);
        this.store.set({ missingOutputs: missing });
        return;
      }
      this.store.set({ live: replaceFromFetch(this.store.state.live, full) });
    } catch {
      // the record stays as merged
    }
  };

  // Tasks that vanished from the state answer leave the log.
  dropVanished = (s: RootState, prev: RootState): void => {
    if (s.state.tasks === prev.state.tasks && s.log.order === prev.log.order) return;
    const current = new Set(s.state.tasks.map((t) => t.id));
    const gone = vanishedIds(s.log.order, current, this.knownIds);
    for (const id of current) this.knownIds.add(id);
    if (gone.length) this.store.set({ log: dropTasks(this.store.state.log, gone) });
  };
}
