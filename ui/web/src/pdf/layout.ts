// Lays out the text items of one PDF page: a new line where the baseline moves by more than half
// the text height, a space where a gap is wider than a quarter of it.
export interface TextItem {
  str: string;
  transform?: number[];
  width?: number;
  height?: number;
  hasEOL?: boolean;
}

const WS_END = /\s$/;
const WS_START = /^\s/;

export function layoutPage(items: readonly TextItem[]): string {
  let text = "";
  let lastY: number | undefined;
  let lastEndX: number | undefined;
  let lastH = 10;
  let pendingBreak = false;
  for (const it of items) {
    const t = Array.isArray(it.transform) && it.transform.length >= 6 ? it.transform : undefined;
    const x = t ? t[4] : undefined;
    const y = t ? t[5] : undefined;
    const scale = t ? Math.abs(t[3]) : 0;
    const h = scale !== 0 ? scale : it.height ? it.height : lastH;
    const s = typeof it.str === "string" ? it.str : "";
    if (s !== "") {
      if (pendingBreak || (y !== undefined && lastY !== undefined && Math.abs(y - lastY) > lastH / 2)) {
        text += "\n";
      } else if (
        lastEndX !== undefined &&
        x !== undefined &&
        x - lastEndX > h / 4 &&
        text !== "" &&
        !WS_END.test(text) &&
        !WS_START.test(s)
      ) {
        text += " ";
      }
      text += s;
      pendingBreak = false;
    }
    if (y !== undefined) lastY = y;
    if (x !== undefined) lastEndX = x + (typeof it.width === "number" ? it.width : 0);
    if (h > 0) lastH = h;
    if (it.hasEOL) pendingBreak = true;
  }
  return text
    .split("\n")
    .map((l) => l.replace(/[ \t]+$/, ""))
    .join("\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

// Characters that are not white space, by code point.
export function visibleChars(s: string): number {
  let n = 0;
  for (const ch of s) if (!/\s/u.test(ch)) n++;
  return n;
}

export function pageChunk(n: number, text: string): string {
  return `\n\n--- p.${n} ---\n` + text;
}
