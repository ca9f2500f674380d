// The rows a change-request card shows for one file: a line diff with a little context, cut to a
// few rows until the user asks for all of them.
import type { ChangeFile } from "../api/types";

export interface DiffRow {
  sign: "+" | "-" | " " | "…";
  text: string;
  // The elision row that, pressed, shows every row of the file.
  more?: boolean;
}

// Old × new line counts above this are shown as a whole removal and addition, so a large file
// never fills a table big enough to stall the page.
export const MAX_CELLS = 250_000;
export const CONTEXT = 2;
export const FIRST_ROWS_NEW = 3;
export const FIRST_ROWS_CHANGED = 8;

export function splitLines(text: string | undefined): string[] {
  if (!text) return [];
  const lines = text.replace(/\r\n/g, "\n").split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  return lines;
}

export function lineDiff(before: string[], after: string[]): DiffRow[] {
  const n = before.length;
  const m = after.length;
  if (n * m > MAX_CELLS) {
    return [...before.map((text) => ({ sign: "-" as const, text })), ...after.map((text) => ({ sign: "+" as const, text }))];
  }
  // lcs[i * (m + 1) + j]: the longest common subsequence of before[i..] and after[j..].
  const w = m + 1;
  const lcs = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      lcs[i * w + j] = before[i] === after[j] ? lcs[(i + 1) * w + j + 1] + 1 : Math.max(lcs[(i + 1) * w + j], lcs[i * w + j + 1]);
    }
  }
  const rows: DiffRow[] = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (before[i] === after[j]) {
      rows.push({ sign: " ", text: before[i] });
      i++;
      j++;
    } else if (lcs[(i + 1) * w + j] >= lcs[i * w + j + 1]) {
      rows.push({ sign: "-", text: before[i++] });
    } else {
      rows.push({ sign: "+", text: after[j++] });
    }
  }
  while (i < n) rows.push({ sign: "-", text: before[i++] });
  while (j < m) rows.push({ sign: "+", text: after[j++] });
  return rows;
}

// Keeps the rows near a change; a gap between kept rows becomes one elision row.
export function withContext(rows: DiffRow[]): DiffRow[] {
  const keep = new Array<boolean>(rows.length).fill(false);
  rows.forEach((r, k) => {
    if (r.sign === " ") return;
    for (let d = Math.max(0, k - CONTEXT); d <= Math.min(rows.length - 1, k + CONTEXT); d++) keep[d] = true;
  });
  const out: DiffRow[] = [];
  let dropped = 0;
  rows.forEach((r, k) => {
    if (!keep[k]) {
      dropped++;
      return;
    }
    if (dropped > 0 && out.length > 0) out.push({ sign: "…", text: `같은 줄 ${dropped}줄` });
    dropped = 0;
    out.push(r);
  });
  return out;
}

export function fileRows(f: ChangeFile, showAll: boolean): DiffRow[] {
  const fresh = f.status === "new" || typeof f.before !== "string";
  const rows: DiffRow[] = fresh
    ? splitLines(f.after).map((text) => ({ sign: "+" as const, text }))
    : withContext(lineDiff(splitLines(f.before), splitLines(f.after)));
  const limit = fresh ? FIRST_ROWS_NEW : FIRST_ROWS_CHANGED;
  if (!showAll && rows.length > limit) {
    return [...rows.slice(0, limit), { sign: "…", text: `${rows.length - limit}줄 더`, more: true }];
  }
  if (f.truncated) rows.push({ sign: "…", text: "뒤는 생략됨" });
  return rows;
}
