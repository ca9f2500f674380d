import { describe, expect, it } from "vitest";
import { BLOCK_ROWS, lastBlocks } from "./WindowedRows";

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
