// @vitest-environment happy-dom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import type { Entry, ToolFrame } from "../api/types";
import { CUT_NOTICE, HistoryDrawer } from "./HistoryDrawer";
import { buildTimeline } from "./timeline";
import { mergeFrame, type LiveOutput } from "./toolOutput";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = host = null;
});

const frame = (seq: number, text: string, o: Partial<ToolFrame> = {}): ToolFrame => ({
  task_id: "t",
  call_id: "c",
  tool: "bash",
  command: "npm run build",
  state: "running",
  started_at: "2026-12-15T01:00:00Z",
  seq,
  mode: "append",
  text,
  ...o,
});

function liveOf(frames: ToolFrame[]): LiveOutput {
  let live: LiveOutput = new Map();
  for (const f of frames) live = mergeFrame(live, f).live;
  return live;
}

// The running command's live page, opened from its card.
function openLive(live: LiveOutput): HTMLElement {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  const props = {
    timeline: buildTimeline(undefined, undefined),
    onClose: () => undefined,
    taskId: "t",
    live,
    missing: new Set<string>(),
    onLoadOutput: () => undefined,
    now: Date.parse("2026-12-15T01:00:05Z"),
  };
  act(() => root!.render(<HistoryDrawer {...props} />));
  act(() => (host!.querySelector(".hx-run") as HTMLButtonElement).click());
  return host;
}

describe("live output of a running command", () => {
  it.each([
    [
      "says when the agent cut the beginning",
      [frame(1, "a\n"), frame(2, "later\n", { mode: "replace", cut: true }), frame(3, "end\n", { cut: true })],
      "later\nend\n",
      true,
    ],
    ["says nothing while the output is whole", [frame(1, "a\n"), frame(2, "b\n")], "a\nb\n", false],
  ])("%s", (_, frames, output, cut) => {
    const el = openLive(liveOf(frames as ToolFrame[]));
    expect(el.querySelector(".hx-out")?.textContent).toBe(output);
    const notice = el.querySelector(".hx-cut");
    expect(notice?.textContent ?? null).toBe(cut ? CUT_NOTICE : null);
  });
});

// A command the user's stop cut short: its row and its page say 멈춤 and show the command, not
// an error, and the row is not drawn as failed.
describe("a stopped command", () => {
  it("reads as stopped in the list and on its page", () => {
    const stopped: Entry = {
      id: "e1",
      task_id: "t",
      turn: 1,
      lane: "producer",
      type: "activity",
      at: "2026-12-15T10:00:00+09:00",
      payload: {
        kind: "tool-run",
        detail: "bash sleep 30",
        full: "sleep 30",
        tool: "bash",
        group: "command",
        status: "stopped",
        duration_ms: 4000,
      },
    };
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    const props = {
      timeline: buildTimeline({ taskId: "t", turns: [{ n: 1, entries: [stopped] }] }, undefined),
      onClose: () => undefined,
      taskId: "t",
      live: new Map() as LiveOutput,
      missing: new Set<string>(),
      onLoadOutput: () => undefined,
    };
    act(() => root!.render(<HistoryDrawer {...props} />));
    const row = host.querySelector(".hx-row") as HTMLButtonElement;
    expect(row.querySelector(".hx-status")?.textContent).toBe("멈춤 4.0s");
    expect(row.classList.contains("failed")).toBe(false);
    act(() => row.click());
    expect(host.querySelector(".hx-block-head")?.textContent).toContain("명령");
    expect(host.querySelector(".hx-meta")?.textContent).toContain("멈춤 · 4.0s");
    expect(host.textContent).not.toContain("도구 오류");
  });
});
