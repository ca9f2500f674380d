import { describe, expect, it } from "vitest";
import {
  fileManagerName,
  imageMime,
  initialTabs,
  parseRatio,
  sidePanelReducer,
  tabLabel,
  visibleTabs,
  type SidePanelAction,
  type SidePanelTabs,
} from "./tabs";

const run = (s: SidePanelTabs, ...actions: SidePanelAction[]) => actions.reduce(sidePanelReducer, s);
const file = (path: string, openedAt = 1, dir?: string): SidePanelAction => ({ type: "open-preview", target: { path, dir, openedAt } });
const web = (url: string): SidePanelAction => ({ type: "open-preview", target: { path: url, url, openedAt: 1 } });
const close = (port?: number): SidePanelAction => ({ type: "preview-command", command: { action: "close", port }, openedAt: 5 });

describe("side panel tabs", () => {
  it("opening the same file again keeps one tab and reloads it", () => {
    const s = run(initialTabs(false), file("a.md", 10), file("b.md"), file("a.md", 3));
    expect(s.tabs.map((t) => t.id)).toEqual(["file:a.md", "file:b.md"]);
    expect(s.activeId).toBe("file:a.md");
    const t = s.tabs[0];
    expect(t.kind === "preview" && t.target.openedAt).toBe(11);
  });

  it("a file of a plan folder and the same path here are two tabs; addresses share their normal form", () => {
    const s = run(
      initialTabs(false),
      file("doc.md", 1, "/plans/x"),
      file("doc.md"),
      web("http://LOCALHOST:3000"),
      web("http://localhost:3000/"),
    );
    expect(s.tabs.map((t) => t.id)).toEqual(["file:/plans/x:doc.md", "file:doc.md", "url:http://localhost:3000/"]);
  });

  it("a close with a port closes the pages on that port on any host, never port 80 or a file", () => {
    const s = run(
      initialTabs(false),
      web("http://localhost:3000/a"),
      file("x.md"),
      web("http://127.0.0.1:3000/"),
      web("http://localhost/"),
      close(3000),
    );
    expect(s.tabs.map((t) => t.id)).toEqual(["file:x.md", "url:http://localhost/"]);
    expect(s.activeId).toBe("url:http://localhost/");
  });

  it("a close without a port closes the most recently active preview, even a file", () => {
    const s = run(initialTabs(true), web("http://localhost:5173/"), file("x.md"), { type: "select", id: "activity" }, close());
    expect(s.tabs.map((t) => t.id)).toEqual(["activity", "url:http://localhost:5173/"]);
    expect(s.activeId).toBe("activity");
  });

  it("open without an address and unknown actions change nothing", () => {
    const s = initialTabs(false);
    expect(run(s, { type: "preview-command", command: { action: "open" }, openedAt: 1 })).toBe(s);
    expect(run(s, { type: "preview-command", command: { action: "reload", url: "http://x/" }, openedAt: 1 })).toBe(s);
    expect(run(s, { type: "select", id: "nope" })).toBe(s);
    expect(run(s, { type: "close", id: "nope" })).toBe(s);
  });

  it("toggling the activity tab removes it when active and adds it at the end again", () => {
    let s = run(initialTabs(true), file("a.md"), { type: "select", id: "activity" }, { type: "toggle-activity" });
    expect([s.tabs.map((t) => t.id), s.activeId]).toEqual([["file:a.md"], "file:a.md"]);
    s = run(s, { type: "toggle-activity" });
    expect([s.tabs.map((t) => t.id), s.activeId]).toEqual([["file:a.md", "activity"], "activity"]);
  });

  it("closing the active tab activates the one used before; closing the last leaves none", () => {
    let s = run(initialTabs(false), file("a"), file("b"), file("c"), { type: "select", id: "file:a" }, { type: "close", id: "file:a" });
    expect(s.activeId).toBe("file:c");
    s = run(s, { type: "close", id: "file:c" }, { type: "close", id: "file:b" });
    expect(s).toEqual({ tabs: [], activeId: null, history: [] });
  });

  it("the visible view drops the activity tab while it may not show", () => {
    const s = run(initialTabs(true), file("a"), { type: "select", id: "activity" });
    const v = visibleTabs(s, false);
    expect([v.tabs.map((t) => t.id), v.activeId, v.history]).toEqual([["file:a"], "file:a", ["file:a"]]);
    expect(visibleTabs(s, true)).toBe(s);
  });

  it.each([
    [{ path: "src\\\\deep\\\\x.ts", openedAt: 1 }, "x.ts"],
    [{ path: "", openedAt: 1 }, ""],
    [{ path: "u", url: "http://localhost:3000/app", openedAt: 1 }, "localhost:3000/app"],
    [{ path: "u", url: "http://127.0.0.1:8080/", openedAt: 1 }, "127.0.0.1:8080"],
    [{ path: "u", url: "not a url", openedAt: 1 }, "not a url"],
    [{ path: "u", url: "http://x/", title: "My app", openedAt: 1 }, "My app"],
  ])("label of %j", (target, want) => expect(tabLabel({ id: "x", kind: "preview", target })).toBe(want));
});

describe("panel helpers", () => {
  it.each([
    [null, 0.5],
    ["0", 0.5],
    ["1", 0.5],
    ["abc", 0.5],
    ["", 0.5],
    ["0.3", 0.3],
  ])("stored ratio %j", (v, want) => expect(parseRatio(v)).toBe(want));

  it("image types and the file manager's name", () => {
    expect([imageMime("A.JPG"), imageMime("x.svg"), imageMime("x.tar.gz")]).toEqual([
      "image/jpeg",
      "image/svg+xml",
      "application/octet-stream",
    ]);
    expect(fileManagerName("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)")).toBe("Finder");
    expect(fileManagerName("Mozilla/5.0 (Windows NT 10.0; Win64; x64)")).toBe("파일 탐색기");
    expect(fileManagerName("Mozilla/5.0 (X11; Linux x86_64)")).toBe("파일 관리자");
  });
});
