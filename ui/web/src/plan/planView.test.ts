import { describe, expect, it } from "vitest";
import type { Entry, Task, WorkplanSnapshot } from "../api/types";
import { addEntries, emptyLog } from "../state/taskLog";
import {
  firstLine,
  mergeSnapshot,
  planDocTarget,
  questionAge,
  snapshotFor,
  startView,
  surveyLines,
  tickerOf,
  updatedText,
  type StartInputs,
  type StepOf,
} from "./planView";

const snap = (dir: string, seq: number, o: Partial<WorkplanSnapshot> = {}): WorkplanSnapshot => ({
  dir,
  exists: true,
  plan: { boxes: [] },
  seq,
  ...o,
});

describe("snapshot store", () => {
  it("keeps the newer snapshot of a folder, takes equal and later ones, and finds a folder written with a trailing slash", () => {
    let s = mergeSnapshot(new Map(), snap("/w", 5));
    expect(mergeSnapshot(s, snap("/w", 4))).toBe(s);
    s = mergeSnapshot(s, snap("/w", 5, { error: "bad" }));
    expect(snapshotFor(s, "/w/")?.error).toBe("bad");
    expect(snapshotFor(s, "/w\\\\")?.seq).toBe(5);
    // After a reconnect the store starts empty, and the restarted counter is taken again.
    expect(snapshotFor(mergeSnapshot(new Map(), snap("/w", 1)), "/w")?.seq).toBe(1);
    expect(mergeSnapshot(s, null)).toBe(s);
    expect(mergeSnapshot(s, { dir: "", exists: false, seq: 9 })).toBe(s);
  });
});

const W = "/home/kim/w";
let k = 0;
const entry = (task: string, type: string, payload: Record<string, unknown> = {}, at = "2026-12-15T01:00:00Z"): Entry => ({
  id: "e" + ++k,
  task_id: task,
  turn: 1,
  lane: "x",
  type,
  at,
  payload,
});
// Tool runs name their step in the detail: "<verb> <object>".
const stepOf: StepOf = (e) => {
  const [verb, ...rest] = String(e.payload?.detail ?? "").split(" ");
  return { verb, what: rest.join(" ") };
};
function inputs(o: Partial<StartInputs> & { entries?: Entry[]; task?: Partial<Task> | null }): StartInputs {
  const task: Task | null =
    o.task === null ? null : { id: "boot", kind: "code", plan_bootstrap: true, repo_dir: W + "/", model: "m1", ...o.task };
  const tasks = task ? [task] : [];
  return {
    folder: W,
    snapshot: snap(W, 1),
    tasks,
    tasksById: new Map(tasks.map((t) => [t.id, t])),
    logs: addEntries(emptyLog(), o.entries ?? []),
    selectedId: null,
    stepOf,
    ...o,
  };
}
const read = (f: string) => entry("boot", "activity", { kind: "tool-run", detail: "읽기 " + f });
const done = (detail: string) => entry("boot", "engine-marker", { kind: "task-done", detail });
const say = (text: string) => entry("boot", "user-instruction", { text });
const ask = entry("boot", "activity", { kind: "message", detail: " 어떤 순서로 할까요? " }, "2026-12-15T01:05:00Z");

describe("start view", () => {
  it.each<[string, Partial<StartInputs> & { entries?: Entry[]; task?: Partial<Task> | null }, unknown]>([
    ["no plan file", { snapshot: snap(W, 1, { exists: false }) }, null],
    ["a plan with a box", { snapshot: snap(W, 1, { plan: { boxes: [{ id: "b1" }] } }) }, null],
    [
      "a just-started survey conversation not listed yet but running",
      { task: null, runningId: "new", started: { taskId: "new", survey: { doc_count: 1 } } },
      { kind: "reading", taskId: "new", survey: { doc_count: 1 }, doing: "" },
    ],
    [
      "the first turn reading",
      { runningId: "boot", entries: [say("go"), read("a.md"), read("b.md")] },
      { kind: "reading", model: "m1", doing: "읽기 · b.md" },
    ],
    [
      "the answered second turn",
      { runningId: "boot", entries: [say("go"), read("a.md"), done("approved"), say("답")] },
      { kind: "building", doing: "" },
    ],
    ["another run holds the slot", { task: null, runningId: "other", planPending: W + "/" }, { kind: "deferred", runningId: "other" }],
    [
      "the model's question",
      { entries: [say("go"), read("a.md"), read("a.md"), read("b.md"), ask, done("approved")] },
      { kind: "ask", text: "어떤 순서로 할까요?", read: ["a.md", "b.md"], at: Date.parse("2026-12-15T01:05:00Z"), here: false },
    ],
    [
      "the question, its conversation selected",
      { selectedId: "boot", entries: [say("go"), ask, done("forced-approved")] },
      { kind: "ask", here: true },
    ],
    ["a refused first turn asks nothing", { entries: [say("go"), ask, done("rejected")] }, null],
    ["a bootstrap of another folder", { task: { repo_dir: "/elsewhere" }, runningId: "boot" }, null],
  ])("%s", (_, o, want) => {
    const v = startView(inputs(o));
    if (want === null) expect(v).toBeNull();
    else expect(v).toMatchObject(want as object);
  });
});

describe("plan documents", () => {
  it.each([
    ["the work folder", "/home/kim/app", "/home/kim/app", undefined],
    ["the work folder with a trailing separator", "/home/kim/app/", "/home/kim/app", undefined],
    ["another folder", "/home/kim/site", "/home/kim/app", "/home/kim/site"],
    ["a folder while the engine names none", "/home/kim/site", undefined, "/home/kim/site"],
  ])("a document of %s opens with folder %j", (_, folder, work, dir) => {
    expect(planDocTarget("docs/a.md", folder, work, 7)).toEqual(
      dir ? { path: "docs/a.md", dir, openedAt: 7 } : { path: "docs/a.md", openedAt: 7 },
    );
  });
});

describe("plan texts", () => {
  const now = Date.parse("2026-12-15T12:00:00Z");
  it.each([
    [3, "방금 갱신"],
    [59, "59초 전 갱신"],
    [60, "1분 전 갱신"],
    [3599, "59분 전 갱신"],
    [7200, "2시간 전 갱신"],
    [86400 * 3, "3일 전 갱신"],
    [-30, "방금 갱신"],
  ])("updated %i s ago reads %s", (age, t) => {
    expect(
      updatedText(
        [
          { id: "a", updated_at: "bad" },
          { id: "b", updated_at: new Date(now - age * 1000).toISOString() },
        ],
        now,
      ),
    ).toBe(t);
  });

  it("has no updated text without a readable time, and ages a question", () => {
    expect(updatedText([{ id: "a" }], now)).toBe("");
    expect([59, 60, 3600, 86400].map((s) => questionAge(now - s * 1000, now))).toEqual(["방금", "1분 전", "1시간 전", "1일 전"]);
  });

  it.each([
    ["---\n## 다음 **단계**\n본문", "다음 단계"],
    ['```\n{"a":1}\n```\n\n  _정리_ 끝', "정리 끝"],
    ["{x}\n===\n# \n진짜", "진짜"],
    ["", ""],
    ["가".repeat(141), "가".repeat(139) + "…"],
    ["가".repeat(140), "가".repeat(140)],
  ])("the first line of %j is %j", (m, t) => expect(firstLine(m)).toBe(t));

  it("summarises a survey", () => {
    expect(
      surveyLines({
        doc_count: 6,
        truncated: true,
        docs: ["a", "b", "c", "d", "e"].map((p) => ({ path: p + ".md" })),
        files: 120,
        commits: 0,
        sessions: 2,
      }),
    ).toEqual([
      { label: "글 6 이상", text: "a.md · b.md · c.md · d.md 외 2개" },
      { label: "그 밖", text: "파일 120개 이상 · 이 폴더의 지난 대화 2개" },
    ]);
    expect(surveyLines({ doc_count: 0, files: 0 })).toEqual([]);
  });
});

describe("plan ticker", () => {
  const base = { start: null, selectedId: "t", composing: false, running: false, entries: [] as Entry[], stepOf };
  it.each<[string, Partial<Parameters<typeof tickerOf>[0]>, unknown]>([
    ["nothing selected", { selectedId: null }, null],
    [
      "the question of the selected bootstrap",
      { start: { kind: "ask", taskId: "t", model: "", text: "", read: [], here: true } },
      { mark: "?", text: "모델이 답을 기다립니다", showButton: true },
    ],
    [
      "reading with no step yet",
      { start: { kind: "reading", taskId: "t", model: "", doing: "" }, running: true },
      { mark: "⟳", text: "기존 자료를 읽는 중" },
    ],
    [
      "the newest message's first line",
      {
        entries: [
          entry("t", "activity", { kind: "message", detail: "# 끝났습니다\n자세히" }),
          entry("t", "activity", { kind: "tool-run", detail: "명령 ls" }),
        ],
      },
      { mark: "", text: "끝났습니다" },
    ],
    [
      "a running step",
      {
        running: true,
        entries: [
          entry("t", "activity", { kind: "message", detail: "old" }),
          entry("t", "activity", { kind: "tool-run", detail: "명령 ls" }),
        ],
      },
      { mark: "⟳", text: "명령 · ls" },
    ],
    [
      "a web search",
      { running: true, entries: [entry("t", "activity", { kind: "web-search", detail: "날씨\n더" })] },
      { text: "웹 검색 · 날씨" },
    ],
    ["running with nothing to say", { running: true }, { mark: "⟳", text: "실행 중…" }],
    ["a new conversation being written", { composing: true, start: { kind: "deferred" } }, { text: "", showButton: false }],
  ])("%s", (_, o, want) => {
    const t = tickerOf({ ...base, ...o });
    if (want === null) expect(t).toBeNull();
    else expect(t).toMatchObject(want as object);
  });
});
