import { describe, expect, it } from "vitest";
import { drawWait } from "./steadyText";

describe("how long a growing streamed text waits for its next drawing", () => {
  it.each([
    { name: "the same text", shown: "abc", text: "abc", since: 0, cost: 5, want: 0 },
    { name: "a new answer, however costly the last drawing", shown: "old answer", text: "new", since: 0, cost: 30, want: 0 },
    { name: "a cheap drawing: the next one at once", shown: "ab", text: "abc", since: 16, cost: 1, want: 0 },
    { name: "a costly drawing: ten times its cost apart", shown: "ab", text: "abc", since: 0, cost: 4, want: 40 },
    { name: "part of the wait already passed", shown: "ab", text: "abc", since: 25, cost: 4, want: 15 },
    { name: "at most 250 ms", shown: "ab", text: "abc", since: 0, cost: 90, want: 250 },
  ])("$name", ({ shown, text, since, cost, want }) => expect(drawWait(shown, text, since, cost)).toBeCloseTo(want, 6));
});
