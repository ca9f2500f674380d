import { describe, expect, it } from "vitest";
import type { Entry } from "../api/types";
import { parseGitDiff, textBefore, unquoteName } from "./gitDiff";
import {
  CODE_WAIT,
  codeWaitText,
  decisionText,
  durationText,
  firstSentence,
  groupCounts,
  layoutTurn,
  stepOf,
  turnDigest,
  type StepGroup,
} from "./steps";

let seq = 0;
function e(type: string, payload: Record<string, unknown>, at = "2026-01-02T03:04:05+09:00"): Entry {
  seq++;
  return { id: "e" + seq, task_id: "t", turn: 1, lane: "producer", type, at, payload };
}
const tool = (tool: string, full: string, extra: Record<string, unknown> = {}) =>
  e("activity", { kind: "tool-run", tool, detail: tool + " " + full, full, status: "done", ...extra });
const think = (text: string) => e("producer-reasoning", { text });
const message = (detail: string, extra: Record<string, unknown> = {}) =>
  e("activity", { kind: "message", detail, status: "done", ...extra });

describe("steps", () => {
  const repo = "/home/u/proj/";
  it.each([
    { name: "a multi-line command shows its first line", entry: tool("bash", "npm test\n&& echo ok"), verb: "명령", what: "npm test" },
    { name: "three todos", entry: tool("todowrite", "3 todos"), verb: "할 일", what: "3개 항목" },
    { name: "other todo text stays", entry: tool("todowrite", "fix the build"), verb: "할 일", what: "fix the build" },
    { name: "a plan tool with its prefix", entry: tool("dovrik_plan_start", "box-7"), verb: "계획", what: "맡기 · box-7" },
    { name: "a plan tool without arguments", entry: tool("plan_read", ""), verb: "계획", what: "읽기" },
    { name: "a loaded skill", entry: tool("skill", "loaded SKILL:  pdf-tools"), verb: "스킬", what: "불러오기 · pdf-tools" },
    { name: "an MCP tool", entry: tool("dovrik_mcp_save", "files"), verb: "MCP", what: "저장 · files" },
    { name: "a read inside the work folder", entry: tool("read", "/home/u/proj/src/a.ts"), verb: "읽기", what: "src/a.ts" },
    { name: "a read outside stays whole", entry: tool("read", "/etc/hosts"), verb: "읽기", what: "/etc/hosts" },
    { name: "an unknown tool names itself", entry: tool("frobnicate", "x y"), verb: "도구", what: "frobnicate x y" },
    {
      name: "the tool from the detail when no tool field",
      entry: e("activity", { kind: "tool-run", detail: "grep TODO src", status: "failed" }),
      verb: "검색",
      what: "TODO src",
    },
    {
      name: "a file edit",
      entry: e("activity", { kind: "file-edit", detail: "/home/u/proj/b.md", status: "done" }),
      verb: "수정",
      what: "b.md",
    },
  ])("$name", ({ entry, verb, what }) => {
    const s = stepOf(entry, repo)!;
    expect([s.verb, s.what]).toEqual([verb, what]);
  });

  it("a think step reads the first sentence without Markdown marks", () => {
    const s = stepOf(think("## Plan\n**First**, read `main.ts`. Then edit it."))!;
    expect([s.kind, s.verb, s.what]).toEqual(["think", "생각", "Plan First, read main.ts."]);
    expect(firstSentence("v1.2 is out")).toBe("v1.2 is out");
    expect(firstSentence("가".repeat(301))).toBe("가".repeat(300) + "…");
  });

  it.each([
    ["2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:06.000Z", ""],
    ["2026-01-02T03:04:05Z", "2026-01-02T03:04:50.9Z", "45초"],
    ["2026-01-02T03:04:05Z", "2026-01-02T03:06:10Z", "2분 5초"],
    ["2026-01-02T03:04:05Z", "2026-01-02T05:10:05Z", "2시간 6분"],
    ["nonsense", "2026-01-02T05:10:05Z", ""],
  ])("duration %s → %s", (a, b, want) => expect(durationText(a, b)).toBe(want));
});

describe("step grouping", () => {
  const items = (es: Entry[], settled = true) => layoutTurn(es, settled).items;
  it("twelve tool steps and two reasonings fold into one group; a message splits it", () => {
    const es = [
      think("a."),
      ...Array.from({ length: 6 }, (_, i) => tool("read", "f" + i)),
      think("b."),
      ...Array.from({ length: 6 }, () => tool("bash", "ls")),
    ];
    const one = items(es);
    expect(one.length).toBe(1);
    expect(groupCounts((one[0] as StepGroup).steps)).toBe("읽기 6 · 명령 6 · 생각 2");
    const split = items([...es.slice(0, 7), message("halfway"), ...es.slice(7)]);
    expect(split.map((i) => i.type)).toEqual(["step-group", "entry", "step-group"]);
  });

  it("a web search ends the open group; hidden markers do not", () => {
    const out = items([
      tool("read", "a"),
      e("engine-marker", { kind: "checkpoint" }),
      tool("read", "b"),
      e("activity", { kind: "web-search", detail: "q", status: "done" }),
      tool("read", "c"),
    ]);
    expect(out.map((i) => (i.type === "step-group" ? i.steps.length : i.type))).toEqual([2, "entry", 1]);
  });

  it("the last open group is live only while the turn runs; its start is the entry before it", () => {
    const es = [e("user-instruction", { text: "go" }, "2026-01-02T03:04:00Z"), tool("bash", "ls", {}), tool("read", "x")];
    es[1].at = "2026-01-02T03:04:10Z";
    es[2].at = "2026-01-02T03:05:00Z";
    const running = layoutTurn(es, false);
    expect(running.live?.steps.length).toBe(2);
    expect(running.live?.startAt).toBe("2026-01-02T03:04:00Z");
    expect(layoutTurn(es, true).live).toBeNull();
  });

  it("report, report message, artifacts, checks and decisions are hidden; settling markers once settled", () => {
    const es = [
      tool("edit", "a.ts"),
      message("done!"),
      e("completion-report", { summary: "s", changed_files: ["a.ts"], done: true }),
      e("artifact", { diff: "" }),
      e("exec-result", { pass: true, checks: [] }),
      e("engine-marker", { kind: "assemble-settling" }),
      e("gate-decision", { reason: "accept-gate", choice: "accept" }),
    ];
    expect(items(es, true).map((i) => i.type)).toEqual(["step-group"]);
    expect(items(es, false).map((i) => i.type)).toEqual(["step-group", "entry"]);
  });

  it("the task's end closes a settled turn, after its report; a running turn shows it in place", () => {
    const done = e("engine-marker", { kind: "task-done", detail: "approved" });
    const es = [tool("edit", "a.ts"), message("done!"), e("completion-report", { summary: "s" }), done];
    const settled = layoutTurn(es, true);
    expect(settled.items.map((i) => i.type)).toEqual(["step-group"]);
    expect(settled.closing).toEqual([done]);
    const running = layoutTurn(es, false);
    expect(running.closing).toEqual([]);
    expect(running.items.at(-1)).toEqual({ type: "entry", entry: done });
  });

  it("the error that ends a settled turn closes it, below the message it cut and that message's actions", () => {
    const cut = message("I will now fix the par", { status: "failed" });
    const crash = e("engine-marker", { kind: "task-error", detail: "도브릭이 실행 도중에 종료되어 작업이 중단됐어요" });
    const settled = layoutTurn([tool("read", "a.ts"), cut, crash], true);
    expect(settled.items.map((i) => (i.type === "entry" ? i.entry.id : i.type))).toEqual(["step-group", cut.id]);
    expect(settled.lastMessage).toBe(cut);
    expect(settled.closing).toEqual([crash]);
    // An error the turn went on from stays where it happened.
    const retried = layoutTurn([crash, tool("read", "b.ts")], true);
    expect(retried.closing).toEqual([]);
    expect(retried.items[0]).toEqual({ type: "entry", entry: crash });
  });

  it("a sub-session row is one item; its later entries merge into it", () => {
    const sub = { task_id: "child", title: "t" };
    const out = items([
      e("activity", { kind: "sub-session", status: "running", sub }),
      tool("read", "x"),
      e("activity", { kind: "sub-session", status: "done", sub: { ...sub, result: "ok" } }),
    ]);
    expect(out.map((i) => i.type)).toEqual(["sub", "step-group"]);
  });
});

describe("turn digest", () => {
  const diff = (name: string, body = "@@ -0,0 +1 @@\n+x") =>
    `diff --git a/${name} b/${name}\nnew file mode 100644\n--- /dev/null\n+++ b/${name}\n${body}`;
  it("a diff touching only the plan file falls back to the report's files", () => {
    const d = turnDigest([
      e("artifact", { diff: diff(".dovrik/plan.json") }),
      e("completion-report", { changed_files: ["notes.md", "deck.pptx", "./.dovrik/plan.json"] }),
    ]);
    expect(d.files).toEqual([
      { path: "notes.md", binary: false },
      { path: "deck.pptx", binary: true },
    ]);
  });

  it("a turn whose diff is empty lists no files, whatever the report names", () => {
    const d = turnDigest([e("completion-report", { changed_files: ["a.ts", "deck.pptx"] }), e("artifact", { diff: "" })]);
    expect(d.files).toEqual([]);
    // Without a checkpoint the report's names are all there is.
    expect(turnDigest([e("completion-report", { changed_files: ["a.ts"] })]).files).toEqual([{ path: "a.ts", binary: false }]);
  });

  it("the diff's files with their counts; the report message is the last message before the report", () => {
    const first = message("one");
    const last = message("two");
    const d = turnDigest([first, last, e("completion-report", {}), e("artifact", { diff: diff("a.ts") })]);
    expect(d.files).toMatchObject([
      { path: "a.ts", binary: false, stats: { added: 1, removed: 0, new_file: true }, change: [{ newCount: 1 }] },
    ]);
    expect(d.reportMessage).toBe(last);
    const flagged = message("final", { report: true });
    expect(turnDigest([first, flagged, message("after")]).reportMessage).toBe(flagged);
  });

  it.each([
    [{ reason: "accept-gate", choice: "accept", note: "" }, "[수락 게이트]", "수락"],
    [{ reason: "cap-fallback", choice: "revise", note: "" }, "[cap 폴백]", "수정 반영 요청"],
    [{ reason: "accept-gate", choice: "revise", note: "테스트 추가" }, "[수락 게이트]", "테스트 추가"],
    [{ reason: "accept-gate", choice: "end", note: "" }, "[수락 게이트]", "종료"],
  ])("decision %j", (d, badge, text) => expect(decisionText(d)).toEqual({ badge, text }));
});

describe("git diff", () => {
  it("two hunks are joined by a gap line on both sides; note lines are left out", () => {
    const [f] = parseGitDiff(
      "junk before\ndiff --git a/x.ts b/x.ts\nindex 1..2 100644\n--- a/x.ts\n+++ b/x.ts\n@@ -1,2 +1,2 @@\n a\n-b\n+B\n@@ -9 +9 @@\n-y\n\\ No newline at end of file\n+Y",
    );
    expect(f).toMatchObject({ file: "x.ts", added: 2, removed: 2, isNew: false, binary: false });
    expect(f.original.split("\n")).toEqual(["a", "b", "⋯", "y"]);
    expect(f.modified.split("\n")).toEqual(["a", "B", "⋯", "Y"]);
  });

  it("a binary file has no counts", () => {
    const files = parseGitDiff("diff --git a/p.png b/p.png\nnew file mode 100644\nBinary files /dev/null and b/p.png differ\n");
    expect(files).toMatchObject([{ file: "p.png", binary: true, isNew: true, added: 0, removed: 0 }]);
  });

  it.each([
    { name: "octal UTF-8", header: 'diff --git "a/\\355\\225\\234.md" "b/\\355\\225\\234.md"', want: "한.md" },
    { name: "letter escapes", header: 'diff --git "a/a\\tb" "b/a\\tb\\"\\\\"', want: 'a\tb"\\' },
    { name: "invalid UTF-8 stays quoted", header: 'diff --git "a/\\377x" "b/\\377x"', want: "\\377x" },
    { name: "plain names", header: "diff --git a/src/a b.ts b/src/a b.ts", want: "src/a b.ts" },
    { name: "no b/ at all", header: "diff --git weird", want: "diff --git weird" },
  ])("names: $name", ({ header, want }) => expect(parseGitDiff(header + "\n")[0].file).toBe(want));

  it("an unknown escape keeps its backslash", () => expect(unquoteName("a\\qb")).toBe("a\\qb"));

  // The earlier text of a file, from the text after the turn and the turn's hunks (as git writes them).
  const head = "diff --git a/n.md b/n.md\nindex 1..2 100644\n--- a/n.md\n+++ b/n.md\n";
  it.each([
    { name: "one changed line", diff: "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", after: "a\nB\nc\n", want: "a\nb\nc\n" },
    {
      name: "two hunks, lines added and removed",
      diff: "@@ -1,2 +1,3 @@\n a\n+x\n b\n@@ -8,3 +9,2 @@\n h\n-i\n j\n",
      after: "a\nx\nb\nc\nd\ne\nf\ng\nh\nj\n",
      want: "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\n",
    },
    { name: "lines removed at the start (empty new side)", diff: "@@ -1,2 +0,0 @@\n-a\n-b\n", after: "c\n", want: "a\nb\nc\n" },
    { name: "a blank context line without its space", diff: "@@ -1,3 +1,3 @@\n a\n\n-b\n+B\n", after: "a\n\nB\n", want: "a\n\nb\n" },
    {
      name: "no newline at the end",
      diff: "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n",
      after: "a\nc",
      want: "a\nb",
    },
    { name: "the file changed again since", diff: "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", after: "a\nC\nc\n", want: undefined },
    { name: "the file shorter than the hunk", diff: "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", after: "a\n", want: undefined },
    { name: "a hunk cut short", diff: "@@ -1,3 +1,3 @@\n a\n-b\n", after: "a\nB\nc\n", want: undefined },
  ])("earlier text: $name", ({ diff, after, want }) => {
    const [f] = parseGitDiff(head + diff);
    expect(textBefore(after, f.hunks)).toBe(want);
  });
});

describe("what a running code task waits for", () => {
  const at = (n: number, x: Entry): Entry => ({ ...x, turn: n });
  const go = at(0, e("user-instruction", { text: "go" }));
  const base = at(0, e("engine-marker", { kind: "baseline", detail: "abc" }));
  const start1 = at(1, e("engine-marker", { kind: "turn-start", detail: "turn 1" }));
  const read1 = at(1, tool("read", "a.ts"));
  const done1 = at(1, e("engine-marker", { kind: "task-done", detail: "" }));
  const again = at(2, e("user-instruction", { text: "more" }));
  const base2 = at(2, e("engine-marker", { kind: "baseline", detail: "def" }));
  const start2 = at(2, e("engine-marker", { kind: "turn-start", detail: "turn 2" }));
  const steer = at(1, e("user-instruction", { text: "also this" }));
  // The log as the page keeps it: one list per turn number, in order.
  const log = (...es: Entry[]) => {
    const turns = new Map<number, Entry[]>();
    for (const x of es) turns.set(x.turn, [...(turns.get(x.turn) ?? []), x]);
    return [...turns.entries()].sort((a, b) => a[0] - b[0]).map(([, entries]) => ({ entries }));
  };
  it.each([
    { name: "the agent still starting", turns: log(go), engine: { producer_starting: true }, want: CODE_WAIT.agent },
    { name: "the baseline checkpoint", turns: log(go), engine: {}, want: CODE_WAIT.baseline },
    { name: "no baseline without git", turns: log(go), engine: { git_available: false }, want: CODE_WAIT.model },
    { name: "the first answer after the baseline", turns: log(go, base), engine: {}, want: CODE_WAIT.model },
    { name: "the loop's turn opened after the baseline's", turns: log(go, base, start1), engine: {}, want: CODE_WAIT.model },
    { name: "a step has come", turns: log(go, base, start1, read1), engine: {}, want: "" },
    { name: "a reasoning has come", turns: log(go, base, think("hm")), engine: { producer_starting: true }, want: "" },
    { name: "a follow-up before its baseline", turns: log(go, base, start1, read1, done1, again), engine: {}, want: CODE_WAIT.baseline },
    {
      name: "a follow-up after its baseline",
      turns: log(go, base, start1, read1, done1, again, base2, start2),
      engine: {},
      want: CODE_WAIT.model,
    },
    { name: "an instruction steering the running turn", turns: log(go, base, start1, read1, steer), engine: {}, want: "" },
  ])("$name", ({ turns, engine, want }) => {
    expect(codeWaitText(turns, engine)).toBe(want);
  });

  it("a question open to the user says so, whatever the log", () => {
    for (const turns of [log(go), log(go, base, start1), log(go, base, start1, read1)]) {
      expect(codeWaitText(turns, {}, true)).toBe(CODE_WAIT.question);
    }
  });
});
