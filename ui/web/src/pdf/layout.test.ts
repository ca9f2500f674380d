import { describe, expect, it } from "vitest";
import { layoutPage, visibleChars, type TextItem } from "./layout";

// An item at (x, y) with a 10-unit font.
const at = (str: string, x: number, y: number, width = str.length * 5, extra: Partial<TextItem> = {}): TextItem => ({
  str,
  transform: [10, 0, 0, 10, x, y],
  width,
  height: 10,
  ...extra,
});

describe("layoutPage", () => {
  it.each([
    {
      name: "a gap wider than a quarter of the height adds a space",
      items: [at("Hello", 0, 700), at("World", 28, 700)],
      want: "Hello World",
    },
    { name: "a narrow gap adds nothing", items: [at("Hel", 0, 700), at("lo", 16, 700)], want: "Hello" },
    { name: "no space before text that starts with one", items: [at("Hello", 0, 700), at(" World", 40, 700)], want: "Hello World" },
    { name: "a baseline moved by over half the height starts a line", items: [at("one", 0, 700), at("two", 0, 694)], want: "one\ntwo" },
    { name: "a small baseline shift stays on the line", items: [at("x", 0, 700), at("2", 5, 703)], want: "x2" },
    {
      name: "an end-of-line flag breaks before the next text",
      items: [at("one", 0, 700, 15, { hasEOL: true }), at("", 0, 700), at("two", 15, 700)],
      want: "one\ntwo",
    },
    {
      name: "trailing blanks go and long runs of breaks shrink to one blank line",
      items: [at("a  ", 0, 700, 5, { hasEOL: true }), at("\n\n\n", 0, 700), at("b", 0, 600)],
      want: "a\n\nb",
    },
    { name: "items without a transform still join", items: [{ str: "plain" }, { str: " text" }], want: "plain text" },
  ])("$name", ({ items, want }) => {
    expect(layoutPage(items)).toBe(want);
  });

  it("counts characters that are not white space by code point", () => {
    expect(visibleChars(" 가 나\n😀\t")).toBe(3);
  });
});
