// The live output of tool calls, one record per call, merged from the orchestrator's "tool" frames.
// Frames of a call are numbered: a late or repeated one is dropped, and a missed one makes the
// caller fetch the whole kept output. The map is replaced, never changed in place, so a view that
// holds an older map stays consistent.
import type { ToolFrame } from "../api/types";

export const OUTPUT_LIMIT = 512 * 1024;
export const RECORD_LIMIT = 150;

export interface LiveRecord {
  taskId: string;
  callId: string;
  tool: string;
  command: string;
  state: string;
  startedAt: string;
  endedAt: string;
  timeoutMs: number;
  exit?: number;
  seq: number;
  output: string;
  // Line breaks and lines of the output, kept as it grows.
  breaks: number;
  lines: number;
  // Grows whenever the output changed other than by text added at its end (a replace or a cut).
  epoch: number;
  // Output before what is held was lost on the agent's side.
  cut: boolean;
}

export type LiveOutput = ReadonlyMap<string, LiveRecord>;

const text = (v: unknown): string => (typeof v === "string" ? v : "");

// Past the limit the oldest text goes, and with it the line the cut fell into.
export function cutOutput(s: string): string {
  if (s.length <= OUTPUT_LIMIT) return s;
  const kept = s.slice(s.length - OUTPUT_LIMIT);
  const nl = kept.indexOf("\n");
  return nl >= 0 && nl < kept.length - 1 ? kept.slice(nl + 1) : kept;
}

let epochs = 0;

function countBreaks(s: string): number {
  let n = 0;
  for (let i = s.indexOf("\n"); i >= 0; i = s.indexOf("\n", i + 1)) n++;
  return n;
}

// added: the text appended to the held output, or null when the output was replaced.
function recordOf(f: ToolFrame, held: LiveRecord | undefined, whole: string, added: string | null): LiveRecord {
  const output = cutOutput(whole);
  const grew = held !== undefined && added !== null && output === whole;
  // Only the added text is read: a long output that grew by many small pieces is costly to read.
  const open = grew ? (added === "" ? held.lines > held.breaks : !added.endsWith("\n")) : output !== "" && !output.endsWith("\n");
  const breaks = grew ? held.breaks + countBreaks(added) : countBreaks(output);
  // A running call's later appends leave out what its first frame gave (task, tool, command, start,
  // time limit): those are kept from the held record.
  return {
    taskId: text(f.task_id) || held?.taskId || "",
    callId: f.call_id,
    tool: text(f.tool) || held?.tool || "",
    command: text(f.command) || held?.command || "",
    state: text(f.state),
    startedAt: text(f.started_at) || held?.startedAt || "",
    endedAt: text(f.ended_at),
    timeoutMs: typeof f.timeout_ms === "number" && f.timeout_ms > 0 ? f.timeout_ms : (held?.timeoutMs ?? 0),
    exit: typeof f.exit === "number" ? f.exit : undefined,
    seq: f.seq,
    output,
    breaks,
    lines: breaks + (open ? 1 : 0),
    epoch: grew ? held.epoch : ++epochs,
    cut: f.cut === true,
  };
}

// Finished records go oldest first until the map is back to its size; running ones always stay.
function trim(m: Map<string, LiveRecord>): void {
  if (m.size <= RECORD_LIMIT) return;
  const done = [...m.values()].filter((r) => r.state !== "running");
  done.sort((a, b) => (a.startedAt < b.startedAt ? -1 : a.startedAt > b.startedAt ? 1 : 0));
  for (const r of done) {
    if (m.size <= RECORD_LIMIT) break;
    m.delete(r.callId);
  }
}

function valid(f: ToolFrame | null | undefined): f is ToolFrame {
  return !!f && typeof f.call_id === "string" && f.call_id !== "" && typeof f.seq === "number";
}

export function mergeFrame(live: LiveOutput, f: ToolFrame): { live: LiveOutput; refetch: string | null } {
  if (!valid(f)) return { live, refetch: null };
  const held = live.get(f.call_id);
  if (held && held.seq >= f.seq) return { live, refetch: null };
  let rec: LiveRecord;
  let refetch = false;
  if (f.mode === "replace" || !held) {
    rec = recordOf(f, held, text(f.text), null);
    refetch = !held && f.mode !== "replace" && f.seq > 1;
  } else {
    rec = recordOf(f, held, held.output + text(f.text), text(f.text));
    refetch = f.seq > held.seq + 1;
  }
  const next = new Map(live);
  next.set(f.call_id, rec);
  trim(next);
  return { live: next, refetch: refetch ? f.call_id : null };
}

// A fetched frame holds the whole kept output: it replaces the record whatever its number.
export function replaceFromFetch(live: LiveOutput, f: ToolFrame): LiveOutput {
  if (!valid(f)) return live;
  const next = new Map(live);
  next.delete(f.call_id);
  next.set(f.call_id, recordOf({ ...f, mode: "replace" }, undefined, text(f.text), null));
  trim(next);
  return next;
}

export function runningOf(live: LiveOutput, taskId: string): LiveRecord[] {
  const out = [...live.values()].filter((r) => r.taskId === taskId && r.state === "running");
  return out.sort((a, b) => (a.startedAt < b.startedAt ? -1 : a.startedAt > b.startedAt ? 1 : 0));
}

export function lastLine(output: string): string {
  const lines = output.split("\n");
  for (let i = lines.length - 1; i >= 0; i--) if (lines[i].trim() !== "") return lines[i];
  return "";
}

export function lineCount(output: string): number {
  if (output === "") return 0;
  return output.endsWith("\n") ? countBreaks(output) : countBreaks(output) + 1;
}

const two = (n: number) => String(n).padStart(2, "0");

export function elapsedText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${Math.floor(s / 60)}:${two(s % 60)}`;
}
