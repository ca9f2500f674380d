import { describe, expect, it } from "vitest";
import { BLOCK_ROWS, firstBlocks, lastBlocks, placeToHold, scrollToHold } from "./WindowedRows";

describe("blocks drawn on opening", () => {
  // Whole blocks from the end until they hold the asked rows; a short last block pulls in the one before.
  it.each([
    { rows: 0, want: 8, blocks: [] },
    { rows: 3, want: 8, blocks: [0] },
    { rows: 200, want: BLOCK_ROWS, blocks: [24] },
    { rows: 201, want: BLOCK_ROWS, blocks: [25, 24] },
    { rows: 200, want: 2 * BLOCK_ROWS, blocks: [24, 23] },
    { rows: 17, want: 2 * BLOCK_ROWS, blocks: [2, 1, 0] },
  ])("$rows rows, $want wanted → $blocks", ({ rows, want, blocks }) => {
    expect([...lastBlocks(rows, want)]).toEqual(blocks);
  });
});

describe("blocks drawn on opening a list read from its top", () => {
  it.each([
    { rows: 0, want: 48, blocks: [] },
    { rows: 3, want: 48, blocks: [0] },
    { rows: 2000, want: 48, blocks: [0, 1, 2, 3, 4, 5] },
    { rows: 2000, want: 49, blocks: [0, 1, 2, 3, 4, 5, 6] },
    { rows: 20, want: 48, blocks: [0, 1, 2] },
  ])("$rows rows, $want wanted → $blocks", ({ rows, want, blocks }) => {
    expect([...firstBlocks(rows, want)]).toEqual(blocks);
  });
});

describe("the reader's place while blocks in view change form", () => {
  // A view from 0 to 800; blocks 14 px apart.
  const boxes = [
    { index: 3, top: -1658, bottom: 300 },
    { index: 4, top: 314, bottom: 2099 },
    { index: 5, top: 2113, bottom: 3993 },
  ];
  it.each([
    { name: "the first block starting in view is held at its start", changing: [3, 4], want: { index: 4, share: 0, offset: 314 } },
    { name: "a change above the view alone is left to the browser", changing: [2], want: null },
    { name: "a change below the view alone is left to the browser", changing: [5], want: null },
  ])("$name", ({ changing, want }) => {
    expect(placeToHold(boxes, 0, 800, new Set(changing))).toEqual(want);
  });

  it("one block filling the view keeps the same share of it", () => {
    const place = placeToHold([{ index: 7, top: -1000, bottom: 3000 }], 0, 800, new Set([7]))!;
    expect(place).toEqual({ index: 7, share: 0.25, offset: 0 });
    // Drawn, it is 2000 px tall and starts where it did: the quarter mark is 500 px down.
    expect(scrollToHold(place, { index: 7, top: -1000, bottom: 1000 }, 0)).toBe(-500);
  });

  it("a block above that shrank as it was drawn scrolls the view up by as much", () => {
    const place = placeToHold(boxes, 0, 800, new Set([3, 4]))!;
    expect(scrollToHold(place, { index: 4, top: 314 - 449, bottom: 1594 }, 0)).toBe(-449);
  });
});
