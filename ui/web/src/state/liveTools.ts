// Live output of running tool calls, built from "tool" frames. Frames of a call are numbered; a
// replayed frame is ignored, and a missing one is reported as a gap so the caller can fetch the
// whole kept output instead.
import type { ToolFrame } from "../api/types";

export interface LiveRecord {
  frame: ToolFrame;
  text: string;
}

export type LiveOutput = ReadonlyMap<string, LiveRecord>;

export function mergeToolFrame(live: LiveOutput, f: ToolFrame): { live: LiveOutput; gap: boolean } {
  if (!f || typeof f.call_id !== "string" || typeof f.seq !== "number") return { live, gap: false };
  const cur = live.get(f.call_id);
  const text = typeof f.text === "string" ? f.text : "";
  if (cur && f.seq <= cur.frame.seq) return { live, gap: false };
  const next = new Map(live);
  if (f.mode === "replace") {
    next.set(f.call_id, { frame: f, text });
    return { live: next, gap: false };
  }
  const expected = cur ? cur.frame.seq + 1 : 1;
  if (f.seq !== expected) {
    // Keep what the frame says about the call's state; its text continues output we do not have.
    next.set(f.call_id, { frame: f, text: cur?.text ?? "" });
    return { live: next, gap: true };
  }
  next.set(f.call_id, { frame: f, text: (cur?.text ?? "") + text });
  return { live: next, gap: false };
}
