import { describe, expect, it } from "vitest";
import { INSTRUCTIONS_MAX, instructionsTooLong } from "./profile";

describe("instructions size", () => {
  it.each([
    { name: "at the limit", text: "가".repeat(INSTRUCTIONS_MAX), refused: false },
    { name: "one past it", text: "가".repeat(INSTRUCTIONS_MAX + 1), refused: true },
    // An emoji is two UTF-16 units and one character to the user.
    { name: "emoji counted as characters", text: "😀".repeat(INSTRUCTIONS_MAX), refused: false },
    { name: "spaces around are not counted", text: "  " + "a".repeat(INSTRUCTIONS_MAX) + "\n\n", refused: false },
  ])("$name", ({ text, refused }) => expect(instructionsTooLong(text) !== "").toBe(refused));

  it("says the limit and the size typed", () =>
    expect(instructionsTooLong("x".repeat(200_000))).toBe(
      "[!] 지침은 10,000자까지 쓸 수 있어요 — 지금 200,000자예요. 모든 대화와 작업의 프롬프트에 붙으니 줄여 주세요.",
    ));
});
