import { describe, expect, it } from "vitest";
import type { ToolFrame } from "../api/types";
import {
  OUTPUT_LIMIT,
  cutOutput,
  elapsedText,
  lastLine,
  lineCount,
  mergeFrame,
  replaceFromFetch,
  runningOf,
  type LiveOutput,
} from "./toolOutput";

const frame = (seq: number, text: string, o: Partial<ToolFrame> = {}): ToolFrame => ({
  task_id: "t",
  call_id: "c",
  tool: "bash",
  state: "running",
  started_at: "2026-12-15T01:00:00Z",
  seq,
  mode: "append",
  text,
  ...o,
});

function feed(frames: ToolFrame[], live: LiveOutput = new Map()) {
  const refetches: string[] = [];
  for (const f of frames) {
    const r = mergeFrame(live, f);
    live = r.live;
    if (r.refetch) refetches.push(r.refetch);
  }
  return { live, refetches };
}

describe("merging live tool frames", () => {
  it.each([
    ["in order, then a repeat", [frame(1, "a"), frame(2, "b"), frame(2, "b")], "ab", []],
    ["a late lower frame", [frame(1, "a"), frame(3, "c"), frame(2, "b")], "ac", ["c"]],
    ["a gap joins the text and asks once", [frame(1, "a"), frame(3, "c")], "ac", ["c"]],
    ["the start missed", [frame(3, "x")], "x", ["c"]],
    ["a first replace is whole", [frame(4, "all", { mode: "replace" })], "all", []],
    ["replace over held text", [frame(1, "a"), frame(2, "new", { mode: "replace" })], "new", []],
  ])("%s", (_, frames, output, refetches) => {
    const r = feed(frames as ToolFrame[]);
    expect(r.live.get("c")?.output).toBe(output);
    expect(r.refetches).toEqual(refetches);
  });

  it("a fetched frame replaces the record whatever its number, and later frames append to it", () => {
    let { live } = feed([frame(3, "tail")]);
    live = replaceFromFetch(live, frame(2, "head+", { mode: "replace" }));
    expect(live.get("c")?.output).toBe("head+");
    live = feed([frame(3, "more")], live).live;
    expect(live.get("c")).toMatchObject({ output: "head+more", seq: 3 });
  });

  it("keeps the line count as the output grows, and moves to a new epoch on a replace or a cut", () => {
    let { live } = feed([frame(1, "a\nb"), frame(2, "c\n\nd\n")]);
    const grown = live.get("c")!;
    expect([grown.output, grown.lines]).toEqual(["a\nbc\n\nd\n", 4]);
    live = feed([frame(3, "e")], live).live;
    expect(live.get("c")).toMatchObject({ epoch: grown.epoch, lines: 5 });
    live = feed([frame(4, "")], live).live;
    expect(live.get("c")!.lines).toBe(5);
    live = feed([frame(5, "f\n")], live).live;
    expect(live.get("c")!.lines).toBe(5);
    live = feed([frame(6, "new\n", { mode: "replace" })], live).live;
    expect(live.get("c")!.epoch).not.toBe(grown.epoch);
    const before = live.get("c")!.epoch;
    live = feed([frame(7, ("x".repeat(99) + "\n").repeat(OUTPUT_LIMIT / 100 + 10))], live).live;
    const cut = live.get("c")!;
    expect(cut.epoch).not.toBe(before);
    expect(cut.lines).toBe(lineCount(cut.output));
  });

  it("after the agent's window slid, appends still join onto the held output; a lost head is marked", () => {
    // The orchestrator sends only what is new once the agent's window slides, and replaces (marked
    // cut) only when the new report shares nothing with the old one.
    const head = "line\n".repeat(6000);
    let { live } = feed([frame(1, head), frame(2, "after the slide\n")]);
    expect(live.get("c")).toMatchObject({ output: head + "after the slide\n", cut: false });
    live = feed([frame(3, "far later\n", { mode: "replace", cut: true }), frame(4, "more\n", { cut: true })], live).live;
    expect(live.get("c")).toMatchObject({ output: "far later\nmore\n", cut: true, lines: 2 });
    // A fetched whole output keeps the mark the orchestrator kept.
    live = replaceFromFetch(live, frame(4, "far later\nmore\n", { mode: "replace", cut: true }));
    expect(live.get("c")!.cut).toBe(true);
  });

  it("keeps the command the first frame gave and takes the ending fields of the last", () => {
    const { live } = feed([
      frame(1, "", { command: "npm test", timeout_ms: 120000 }),
      frame(2, "ok\n", { state: "done", exit: 0, ended_at: "2026-12-15T01:00:09Z" }),
    ]);
    expect(live.get("c")).toMatchObject({
      command: "npm test",
      state: "done",
      exit: 0,
      endedAt: "2026-12-15T01:00:09Z",
      timeoutMs: 120000,
    });
  });

  it("keeps the call's fields from its first frame when later appends carry only the new text", () => {
    // The orchestrator's later appends of a running call: task, call, state, number, mode and text.
    const slim = (seq: number, text: string): ToolFrame => ({ task_id: "t", call_id: "c", state: "running", seq, mode: "append", text });
    const { live, refetches } = feed([frame(1, "a\n", { command: "npm test", timeout_ms: 120000 }), slim(2, "b\n"), slim(3, "c\n")]);
    expect(refetches).toEqual([]);
    expect(live.get("c")).toMatchObject({
      taskId: "t",
      tool: "bash",
      command: "npm test",
      startedAt: "2026-12-15T01:00:00Z",
      timeoutMs: 120000,
      seq: 3,
      output: "a\nb\nc\n",
    });
    expect(runningOf(live, "t").map((r) => r.callId)).toEqual(["c"]);
  });

  it("ignores frames without a call id or number", () => {
    const live: LiveOutput = new Map();
    expect(mergeFrame(live, { ...frame(1, "a"), call_id: "" }).live).toBe(live);
    expect(mergeFrame(live, { ...frame(1, "a"), seq: "1" as unknown as number }).live).toBe(live);
  });

  it("drops the oldest finished call past 150, never a running one", () => {
    const calls = (state: string) =>
      Array.from({ length: 151 }, (_, i) =>
        frame(1, "x", { call_id: "k" + i, state, started_at: `2026-12-15T01:${String(150 - i).padStart(3, "0")}` }),
      );
    const done = feed(calls("done")).live;
    expect(done.size).toBe(150);
    expect(done.has("k150")).toBe(false);
    expect(feed(calls("running")).live.size).toBe(151);
  });

  it("lists a task's running calls oldest first", () => {
    const { live } = feed([
      frame(1, "", { call_id: "late", started_at: "2026-12-15T02:00:00Z" }),
      frame(1, "", { call_id: "early", started_at: "2026-12-15T01:00:00Z" }),
      frame(1, "", { call_id: "over", state: "done" }),
      frame(1, "", { call_id: "other", task_id: "u" }),
    ]);
    expect(runningOf(live, "t").map((r) => r.callId)).toEqual(["early", "late"]);
  });
});

describe("output text", () => {
  it("cuts past 512 KiB at the next line break", () => {
    const line = "0123456789".repeat(9) + "\n";
    const big = line.repeat(Math.ceil(600_000 / line.length)).slice(0, 600_000);
    const cut = cutOutput(big);
    const tail = big.slice(big.length - OUTPUT_LIMIT);
    expect(cut).toBe(tail.slice(tail.indexOf("\n") + 1));
    expect(cut.length).toBeLessThan(OUTPUT_LIMIT);
    expect(cutOutput("x".repeat(OUTPUT_LIMIT + 5))).toHaveLength(OUTPUT_LIMIT);
    expect(cutOutput("x".repeat(OUTPUT_LIMIT) + "\n")).toBe("x".repeat(OUTPUT_LIMIT - 1) + "\n");
  });

  it.each([
    ["", 0, ""],
    ["a", 1, "a"],
    ["a\n", 1, "a"],
    ["a\nb\n\n  \n", 4, "b"],
    ["a\r\nb", 2, "b"],
  ])("%j has %i lines, the last non-empty %j", (s, n, last) => {
    expect(lineCount(s)).toBe(n);
    expect(lastLine(s).replace("\r", "")).toBe(last);
  });

  it.each([
    [0, "0:00"],
    [59_999, "0:59"],
    [61_000, "1:01"],
    [3_599_000, "59:59"],
    [3_600_000, "1:00:00"],
    [3_725_000, "1:02:05"],
    [-5, "0:00"],
  ])("%i ms elapsed reads %s", (ms, t) => expect(elapsedText(ms)).toBe(t));
});
