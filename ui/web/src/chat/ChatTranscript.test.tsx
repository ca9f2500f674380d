// @vitest-environment happy-dom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import type { Entry } from "../api/types";
import type { TaskLog } from "../state/taskLog";
import { ChatTranscript } from "./ChatTranscript";
import { SLOW_ANSWER_MS, SLOW_ANSWER_TEXT } from "./format";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const said = (id: string, type: string, text: string): Entry => ({
  id,
  task_id: "c",
  turn: 1,
  lane: type === "user-instruction" ? "user" : "assistant",
  type,
  at: "2026-01-01T00:00:00Z",
  payload: { text },
});
const log = (...entries: Entry[]): TaskLog => ({ id: "c", turns: [{ n: 1, entries }] }) as unknown as TaskLog;

describe("a silent provider", () => {
  it("is waited for still, and after the slow time the user is told it can be stopped; a new row starts the wait anew", async () => {
    vi.useFakeTimers();
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    try {
      const draw = (g: TaskLog, streamingText = "") =>
        act(async () => root.render(<ChatTranscript group={g} working streamingText={streamingText} />));
      const first = log(said("u", "user-instruction", "질문"));
      await draw(first);
      expect(host.textContent).toContain("응답 생성 중");
      await act(async () => vi.advanceTimersByTime(SLOW_ANSWER_MS - 1));
      expect(host.textContent).not.toContain(SLOW_ANSWER_TEXT);
      await act(async () => vi.advanceTimersByTime(1));
      expect(host.textContent).toContain(SLOW_ANSWER_TEXT);
      expect(host.textContent).toContain("응답 생성 중");
      // A tool round's marker arrived: the next wait is timed from it.
      await draw(log(said("u", "user-instruction", "질문"), said("m", "engine-marker", "")));
      expect(host.textContent).not.toContain(SLOW_ANSWER_TEXT);
      // Streamed text replaces the waiting line.
      await act(async () => vi.advanceTimersByTime(SLOW_ANSWER_MS));
      await draw(first, "첫 조각");
      expect(host.textContent).not.toContain(SLOW_ANSWER_TEXT);
    } finally {
      act(() => root.unmount());
      host.remove();
      vi.useRealTimers();
    }
  });
});
