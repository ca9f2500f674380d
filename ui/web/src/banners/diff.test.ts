import { describe, expect, it } from "vitest";
import { fileRows, lineDiff, splitLines } from "./diff";

const lines = (n: number, tag = "l") => Array.from({ length: n }, (_, k) => `${tag}${k + 1}`);
const text = (ls: string[]) => ls.join("\n") + "\n";
const shown = (rows: { sign: string; text: string; more?: boolean }[]) => rows.map((r) => (r.more ? "more " : "") + r.sign + r.text);

describe("splitting lines", () => {
  it.each([
    ["", []],
    ["a\r\nb\r\n", ["a", "b"]],
    ["a\n\n", ["a", ""]],
    ["a", ["a"]],
  ])("%j", (input, want) => expect(splitLines(input)).toEqual(want));
});

describe("diff rows of a file", () => {
  it("one changed line in the middle of 100 keeps two rows of context and no elision", () => {
    const before = lines(100);
    const after = [...before];
    after[49] = "changed";
    expect(shown(fileRows({ before: text(before), after: text(after) }, false))).toEqual([
      " l48",
      " l49",
      "-l50",
      "+changed",
      " l51",
      " l52",
    ]);
  });

  it("two changes 20 lines apart are joined by an elision row, then cut behind the show-more row", () => {
    const before = lines(60);
    const after = [...before];
    after[10] = "x";
    after[30] = "y";
    const all = fileRows({ before: text(before), after: text(after) }, true);
    expect(shown(all)).toEqual([
      " l9",
      " l10",
      "-l11",
      "+x",
      " l12",
      " l13",
      "…같은 줄 15줄",
      " l29",
      " l30",
      "-l31",
      "+y",
      " l32",
      " l33",
    ]);
    const first = fileRows({ before: text(before), after: text(after) }, false);
    expect(first).toHaveLength(9);
    expect(first[8]).toEqual({ sign: "…", text: "5줄 더", more: true });
  });

  it("a new file shows three added rows and the rest behind show-more", () => {
    expect(shown(fileRows({ status: "new", after: text(lines(5)) }, false))).toEqual(["+l1", "+l2", "+l3", "more …2줄 더"]);
    expect(fileRows({ after: text(lines(5)) }, true)).toHaveLength(5);
  });

  it("beyond the cell cap the old text is removed whole and the new added whole", () => {
    const rows = lineDiff(
      lines(600, "a"),
      lines(600, "b").map((l, k) => (k === 0 ? "a1" : l)),
    );
    expect(rows.slice(0, 600).every((r) => r.sign === "-")).toBe(true);
    expect(rows.slice(600).every((r) => r.sign === "+")).toBe(true);
    const cut = fileRows({ before: text(lines(600, "a")), after: text(lines(600, "b")) }, false);
    expect(cut).toHaveLength(9);
  });

  it("a truncated file that fits ends with the elision row", () => {
    expect(shown(fileRows({ status: "new", after: "a\nb\n", truncated: true }, false))).toEqual(["+a", "+b", "…뒤는 생략됨"]);
  });

  it("the walk prefers removing when both sides keep the same common length", () => {
    expect(shown(lineDiff(["a", "b"], ["b", "a"]))).toEqual(["-a", " b", "+a"]);
    expect(shown(lineDiff(["x"], ["y"]))).toEqual(["-x", "+y"]);
  });
});
