import { describe, expect, it } from "vitest";
import type { Entry } from "../api/types";
import type { TaskLog } from "../state/taskLog";
import { relativePath } from "../plan/planFile";
import {
  buildTimeline,
  checkText,
  commandView,
  durationText,
  fileView,
  filterCounts,
  listItems,
  rowFine,
  rowStatus,
  shownChips,
  withDays,
  type Row,
} from "./timeline";

let n = 0;
const at = (m: number) => `2026-12-15T10:${String(m).padStart(2, "0")}:00+09:00`;
const e = (turn: number, type: string, minute: number, payload: Record<string, unknown>): Entry => ({
  id: "e" + ++n,
  task_id: "t",
  turn,
  lane: "producer",
  type,
  at: at(minute),
  payload,
});
const log = (...entries: Entry[]): TaskLog => {
  const turns = new Map<number, Entry[]>();
  for (const x of entries) turns.set(x.turn, [...(turns.get(x.turn) ?? []), x]);
  return { taskId: "t", turns: [...turns].sort((a, b) => a[0] - b[0]).map(([n, entries]) => ({ n, entries })) };
};
const W = "/home/kim/app";

describe("building the timeline", () => {
  it("the plan file gets no row, and a file with an edit row in the turn gets one change row", () => {
    const tl = buildTimeline(
      log(
        e(1, "activity", 1, { kind: "file-edit", path: W + "/src/a.ts", status: "done" }),
        e(1, "artifact", 2, { diff: "diff --git", files: [".dovrik/plan.json", "src/a.ts", "src/b.ts"] }),
      ),
      W,
    );
    expect(tl.rows.map((r) => [r.kind, r.file])).toEqual([
      ["diff", "src/b.ts"],
      ["file-edit", "src/a.ts"],
    ]);
    expect(tl.rows.every((r) => r.artifact?.diff === "diff --git")).toBe(true);
    expect(tl.changedFiles).toBe(2);
  });

  it("one row per turn and file, the later edit kept; the same file in two turns keeps both", () => {
    const first = e(1, "activity", 1, { kind: "file-edit", path: "a.ts", status: "failed" });
    const later = e(1, "activity", 3, { kind: "file-edit", path: "a.ts", status: "done" });
    const next = e(2, "activity", 5, { kind: "file-edit", path: "a.ts" });
    const tl = buildTimeline(log(first, later, next), W);
    expect(tl.rows.map((r) => [r.id, r.turn])).toEqual([
      [next.id, 2],
      [later.id, 1],
    ]);
    expect(tl.rows[1].failed).toBe(false);
    expect(tl.changedFiles).toBe(1);
    expect(tl.runningTurn).toBe(2);
  });

  it("reads a tool run's fields and groups, the latest check result and the collected markers", () => {
    const tl = buildTimeline(
      log(
        e(1, "activity", 1, {
          kind: "tool-run",
          detail: "bash npm test",
          tool: "bash",
          group: "command",
          status: "done",
          duration_ms: 1234,
          exit: 1,
          lines: 7,
          call_id: "c1",
        }),
        e(1, "activity", 2, { kind: "tool-run", detail: "read " + W + "/x.md", status: "done", lines: 1 }),
        e(1, "exec-result", 3, {
          pass: false,
          regression: true,
          checks: [
            { name: "unit", pass: false },
            { name: "lint", pass: true },
          ],
        }),
        e(2, "exec-result", 4, { pass: true, checks: [] }),
        e(2, "engine-marker", 5, { kind: "rollback", detail: "되돌림" }),
        e(2, "engine-marker", 6, { kind: "task-done", detail: "approved" }),
      ),
      W,
    );
    expect(tl.rows[1]).toMatchObject({
      tool: "bash",
      input: "npm test",
      group: "command",
      durationMs: 1234,
      exit: 1,
      lines: 7,
      callId: "c1",
    });
    expect(tl.rows[0]).toMatchObject({ tool: "read", input: W + "/x.md", file: "x.md", group: "tool", lines: undefined });
    expect(tl.rows.some((r) => r.stopped)).toBe(false);
    expect(tl.checks).toHaveLength(1);
    expect(tl.latest).toMatchObject({ turn: 2, pass: true });
    expect(tl.markers.map((m) => m.kind)).toEqual(["rollback"]);
    expect(checkText(tl.checks[0])).toBe("검증 실패 · 1/2개 · 회귀");
  });

  it("reads a command cut short by a stop as stopped, with its command line, neither fine nor failed", () => {
    const tl = buildTimeline(
      log(
        e(1, "activity", 1, {
          kind: "tool-run",
          detail: "bash sleep 30",
          full: "sleep 30",
          tool: "bash",
          group: "command",
          status: "stopped",
          duration_ms: 4000,
        }),
      ),
      W,
    );
    expect(tl.rows).toHaveLength(1);
    const row = tl.rows[0];
    expect(row).toMatchObject({ stopped: true, failed: false, input: "sleep 30", durationMs: 4000 });
    expect(rowFine(row)).toBe(false);
    expect(rowStatus(row)).toBe("멈춤 4.0s");
  });

  it("lists, counts and chips by filter, newest first, equal times by turn", () => {
    const tl = buildTimeline(
      log(
        e(1, "activity", 1, { kind: "tool-run", detail: "bash ls", group: "command" }),
        e(1, "exec-result", 2, { pass: true, checks: [{ pass: true }] }),
        e(1, "engine-marker", 2, { kind: "checkpoint" }),
        e(2, "engine-marker", 2, { kind: "demoted" }),
      ),
      W,
    );
    expect(listItems(tl, "all").map((i) => i.type + i.turn)).toEqual(["marker2", "check1", "row1"]);
    expect(listItems(tl, "command").map((i) => i.type)).toEqual(["row"]);
    const counts = filterCounts(tl);
    expect([counts.get("all"), counts.get("command"), counts.get("change")]).toEqual([3, 1, 0]);
    expect(shownChips(counts, "search")).toEqual(["all", "command", "search"]);
  });
});

describe("days, paths and texts", () => {
  it("puts a day line before each new local date, the first compared with today, the year when not this one", () => {
    const item = (key: string, time: string) => ({
      type: "marker" as const,
      key,
      time,
      turn: 1,
      marker: { id: key, turn: 1, time, kind: "rollback", detail: "" },
    });
    const now = new Date(2026, 11, 15, 12);
    const iso = (y: number, m: number, d: number) => new Date(y, m, d, 9).toISOString();
    const out = withDays(
      [item("a", iso(2026, 11, 15)), item("b", iso(2026, 11, 14)), item("c", iso(2026, 11, 14)), item("d", iso(2025, 0, 2))],
      now,
    );
    expect(out.map((i) => (i.type === "day" ? i.label : i.key))).toEqual(["a", "12월 14일", "b", "c", "2025년 1월 2일", "d"]);
    expect(new Set(out.map((i) => i.key)).size).toBe(out.length);
  });

  it.each([
    ["/home/kim/app/src/a.ts", "/home/kim/app/", "src/a.ts"],
    ["/home/kim/app2/a.ts", "/home/kim/app", "/home/kim/app2/a.ts"],
    ["/x/home/kim/app/a.ts", "/home/kim/app", "a.ts"],
    ["src/a.ts", "", "src/a.ts"],
    ["src/a.ts", "/", "src/a.ts"],
  ])("%s relative to %j is %s", (p, f, want) => expect(relativePath(p, f)).toBe(want));

  it.each([
    ["cd /home/kim/app && npm test", undefined, { command: "npm test", folder: "~/app", script: "" }],
    ['cd "/Users/lee/my app"; make', undefined, { command: "make", folder: "~/my app", script: "" }],
    ["cd src&&ls", undefined, { command: "ls", folder: "src", script: "" }],
    ["cat > /home/kim/x.py <<'EOF'\nprint(1)\nEOF", 12, { command: "cat > ~/x.py <<'EOF'", folder: "", script: "스크립트 10줄" }],
    ["python - <<-PY\nx\nPY", 2, { command: "python - <<-PY", folder: "", script: "스크립트" }],
    ["ls /homework /home/kim", undefined, { command: "ls /homework ~", folder: "", script: "" }],
    ["X=/home/kim/bin:$PATH go", undefined, { command: "X=~/bin:$PATH go", folder: "", script: "" }],
  ])("command %j", (cmd, lines, want) => expect(commandView(cmd, lines)).toEqual(want));

  it("shows a file as its name and its folder", () => {
    expect(fileView("/home/kim/a/b.ts")).toEqual({ name: "b.ts", folder: "~/a/" });
    expect(fileView("b.ts")).toEqual({ name: "b.ts", folder: "" });
  });

  it.each([
    [1234, "1.2s"],
    [59_940, "59.9s"],
    [59_960, "1m 0s"],
    [75_000, "1m 15s"],
    [3_725_000, "1h 2m"],
  ])("%i ms reads %s", (ms, t) => expect(durationText(ms)).toBe(t));

  it.each([
    [{}, "✓"],
    [{ exit: 0, durationMs: 500 }, "✓ 0.5s"],
    [{ failed: true }, "✗"],
    [{ exit: 2, durationMs: 75_000 }, "✗ 2 1m 15s"],
    [{ stopped: true, durationMs: 4_000 }, "멈춤 4.0s"],
    [{ stopped: true, exit: 130 }, "멈춤"],
  ])("status of %j is %s", (r, t) =>
    expect(rowStatus({ kind: "tool-run", id: "x", file: "", turn: 1, time: "", group: "command", failed: false, ...r } as Row)).toBe(t),
  );
});
