import { describe, expect, it } from "vitest";
import type { Entry, Task } from "../api/types";
import { addEntries, emptyLog } from "../state/taskLog";
import {
  buildTree,
  conversationTitle,
  folderGroups,
  folderKey,
  homeShorten,
  isRunning,
  laneIds,
  lastPathPart,
  subSessionRows,
  subStateText,
  subView,
  titleFromInstruction,
} from "./tree";

describe("titles", () => {
  it.each([
    ["```js\n# Build the parser\n", "Build the parser"],
    ["\n\n  - [x] **fix** the `login` bug", "fix the login bug"],
    ["---\n===\n> ## quoted", "## quoted"],
    ["12. step one", "step one"],
    ["~~~\n___\nok", "ok"],
    ["***", ""],
  ])("%j", (text, want) => expect(titleFromInstruction(text)).toBe(want));

  it("a sub-session uses its own title; others fall back to the id", () => {
    expect(conversationTitle({ id: "s", parent_id: "p", title: "  sub  ", instruction: "x" }, "s")).toBe("sub");
    expect(conversationTitle({ id: "a", instruction: "```\n" }, "a")).toBe("a");
  });
});

describe("lane lists", () => {
  it("lists the lane's conversations newest first, a task without entries yet on top", () => {
    const log = addEntries(emptyLog(), [
      { id: "e1", task_id: "old", turn: 1, lane: "user", type: "user-instruction", at: "t1" },
      { id: "e2", task_id: "new", turn: 1, lane: "user", type: "user-instruction", at: "t2" },
      { id: "e3", task_id: "code", turn: 1, lane: "user", type: "user-instruction", at: "t3" },
    ]);
    const tasks = new Map<string, Task>(
      [
        { id: "old", kind: "chat" },
        { id: "new", kind: "chat" },
        { id: "code", kind: "code" },
        { id: "fork", kind: "chat", instruction: "(분기) 안녕" },
      ].map((t) => [t.id, t]),
    );
    expect(laneIds(log, tasks, "chat")).toEqual(["fork", "new", "old"]);
    expect(laneIds(log, tasks, "code")).toEqual(["code"]);
  });
});

describe("paths", () => {
  it.each([
    ["/home/kim", "~", "kim", "/home/kim"],
    ["/home/kim/work/", "~/work/", "work", "/home/kim/work"],
    ["/Users/lee/a", "~/a", "a", "/Users/lee/a"],
    ["C:\\Users\\kim\\proj", "~\\proj", "proj", "C:\\Users\\kim\\proj"],
    ["/homework/x", "/homework/x", "x", "/homework/x"],
    ["/", "/", "/", "/"],
    ["", "", "", ""],
  ])("%j", (path, home, last, key) => {
    expect(homeShorten(path)).toBe(home);
    expect(lastPathPart(path)).toBe(last);
    expect(folderKey(path)).toBe(key);
  });
});

describe("the tree", () => {
  const parents: Record<string, string> = { c1: "a", g1: "c1", c2: "a", x: "y", y: "x" };
  it("hangs grandchildren under the top-most listed ancestor, oldest child first; a cycle is a root", () => {
    // Newest first, as the sidebar lists them.
    const roots = buildTree(["c2", "g1", "x", "y", "c1", "a", "b"], (id) => parents[id]);
    expect(roots.map((r) => [r.id, r.children])).toEqual([
      ["x", []],
      ["y", []],
      ["a", ["c1", "g1", "c2"]],
      ["b", []],
    ]);
  });

  it("groups roots by folder: the current folder first even when empty, the folderless last", () => {
    const tasks = new Map<string, Task>([
      ["a", { id: "a", repo_dir: "/w/one/" }],
      ["b", { id: "b" }],
      ["c", { id: "c", repo_dir: "/w/one", repo_dir_missing: true }],
      ["d", { id: "d", repo_dir: "/w/two" }],
    ]);
    const roots = buildTree(["b", "a", "c", "d"], () => undefined);
    const groups = folderGroups(roots, tasks, "/w/cur");
    expect(groups.map((g) => [g.key, g.roots.map((r) => r.id), g.current, g.missing])).toEqual([
      ["/w/cur", [], true, false],
      ["/w/one", ["a", "c"], false, true],
      ["/w/two", ["d"], false, false],
      ["", ["b"], false, false],
    ]);
  });

  it("running test: a sub-session runs only under the running parent", () => {
    expect(isRunning("a", { id: "a" }, undefined)).toBe(false);
    expect(isRunning("a", { id: "a" }, "a")).toBe(true);
    expect(isRunning("s", { id: "s", parent_id: "a", sub_state: "running" }, "a")).toBe(true);
    expect(isRunning("s", { id: "s", parent_id: "a", sub_state: "done" }, "a")).toBe(false);
    expect(isRunning("s", { id: "s", parent_id: "b", sub_state: "running" }, "a")).toBe(false);
  });
});

describe("sub-session rows", () => {
  const act = (id: string, status: string, sub: Record<string, unknown>, at = "2026-01-01T00:00:00Z"): Entry => ({
    id,
    task_id: "p",
    turn: 1,
    lane: "engine",
    type: "activity",
    at,
    payload: { kind: "sub-session", status, detail: "d-" + id, sub: { task_id: "s1", ...sub } },
  });

  it("the first entry opens the row, later ones merge and end it", () => {
    const { rows, merged } = subSessionRows([
      act("e1", "running", { title: "t" }),
      { ...act("x", "running", {}), payload: { kind: "sub-session", sub: {} } },
      act("e2", "done", { result: " ok " }, "2026-01-01T00:01:05Z"),
    ]);
    expect(rows).toHaveLength(1);
    expect(rows[0].key).toBe("e1");
    expect([...merged]).toEqual(["e2"]);
    const v = subView(rows[0], false);
    expect([v.state, v.title, v.result, subStateText(v)]).toEqual(["done", "d-e2", "ok", "1분 5초"]);
  });

  it("a started sub-session that no longer runs and never ended reads 중단됨", () => {
    const { rows } = subSessionRows([act("e1", "running", {})]);
    expect(subStateText(subView(rows[0], false))).toBe("중단됨");
    expect(subView(rows[0], true).state).toBe("running");
    const { rows: ended } = subSessionRows([act("e1", "failed", { stopped: true })]);
    expect(subView(ended[0], false).state).toBe("stopped");
  });
});
