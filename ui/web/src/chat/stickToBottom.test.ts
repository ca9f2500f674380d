import { describe, expect, it } from "vitest";
import { follows } from "./stickToBottom";

describe("following the bottom of a scroll area", () => {
  it.each([
    { name: "the browser clamps after content shrank, still at the bottom", was: true, before: 900, after: 700, distance: 0, want: true },
    { name: "the user scrolls up", was: true, before: 900, after: 880, distance: 20, want: false },
    { name: "content grew below while following, no scroll of the user's", was: true, before: 900, after: 900, distance: 400, want: true },
    { name: "the user scrolls down near the bottom", was: false, before: 500, after: 860, distance: 40, want: true },
    { name: "the user scrolls down, still far from the bottom", was: false, before: 100, after: 300, distance: 600, want: false },
    { name: "the user scrolls up within the slack", was: false, before: 880, after: 870, distance: 30, want: false },
    { name: "a move that reaches the exact bottom", was: false, before: 900, after: 700, distance: 0.5, want: true },
  ])("$name", ({ was, before, after, distance, want }) => {
    expect(follows(was, before, after, distance)).toBe(want);
  });
});
