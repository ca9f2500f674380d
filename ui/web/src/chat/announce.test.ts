import { describe, expect, it } from "vitest";
import type { Entry } from "../api/types";
import { endAnnouncement } from "./announce";

let n = 0;
const e = (type: string, payload: Record<string, unknown>): Entry => ({
  id: "e" + ++n,
  task_id: "t",
  turn: 1,
  lane: "assistant",
  type,
  at: "",
  payload,
});

describe("what the end of a run tells a screen reader", () => {
  const ask = e("user-instruction", { text: "질문" });
  it.each([
    {
      name: "the answer's first words, plain",
      turn: [ask, e("assistant-message", { text: "## 제목\n\n**굵게** 답입니다." })],
      want: "답변 끝: 제목 굵게 답입니다.",
    },
    {
      name: "a long answer is cut",
      turn: [ask, e("assistant-message", { text: "가".repeat(200) })],
      want: "답변 끝: " + "가".repeat(80) + "…",
    },
    {
      name: "code blocks are not read out",
      turn: [ask, e("assistant-message", { text: "보세요\n```ts\nlet x = 1;\n```\n끝" })],
      want: "답변 끝: 보세요 끝",
    },
    {
      name: "an error after the answer wins",
      turn: [ask, e("assistant-message", { text: "반쯤" }), e("engine-marker", { kind: "chat-error", detail: "status 401" })],
      want: /^오류: .+/,
    },
    {
      name: "markers that are not errors are passed over",
      turn: [ask, e("assistant-message", { text: "네" }), e("engine-marker", { kind: "checkpoint" })],
      want: "답변 끝: 네",
    },
    { name: "no answer in this turn", turn: [ask], want: "답변 끝" },
    { name: "an earlier turn's answer is not this one's", turn: [e("assistant-message", { text: "옛 답" }), ask], want: "답변 끝" },
  ])("$name", ({ turn, want }) => {
    if (typeof want === "string") expect(endAnnouncement(turn)).toBe(want);
    else expect(endAnnouncement(turn)).toMatch(want);
  });
});
