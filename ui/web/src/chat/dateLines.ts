// A line that opens with a full date as Korean is written ("2024. 3. 4. 착수 보고") is text,
// never a list numbered from the year, and it starts a paragraph of its own, so that dates
// written one a line stay one a line. The Word and PowerPoint writers read such lines alike.

const QUOTE_MARKS = /^(?: {0,3}> ?)*/;
const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const DATED = /^(\d{4})\.([ \t]+(\d{1,2})\.[ \t]+(\d{1,2})\.)(?=[ \t]|$)/;

function datedRest(body: string): string | null {
  const m = DATED.exec(body);
  if (!m) return null;
  const month = Number(m[3]);
  const day = Number(m[4]);
  if (month < 1 || month > 12 || day < 1 || day > 31) return null;
  return `${m[1]}\\.${body.slice(m[1].length + 1)}`;
}

export function keepDatesAsText(text: string): string {
  if (!/\d{4}\.[ \t]/.test(text)) return text;
  const out: string[] = [];
  let fence = "";
  let changed = false;
  for (const line of text.split("\n")) {
    const marks = QUOTE_MARKS.exec(line)?.[0] ?? "";
    const body = line.slice(marks.length);
    const f = FENCE.exec(body);
    if (fence) {
      if (f && f[1][0] === fence[0] && f[1].length >= fence.length) fence = "";
      out.push(line);
      continue;
    }
    if (f) {
      fence = f[1];
      out.push(line);
      continue;
    }
    const rest = datedRest(body);
    if (rest === null) {
      out.push(line);
      continue;
    }
    changed = true;
    const prev = out.length > 0 ? out[out.length - 1] : "";
    const prevBody = prev.slice((QUOTE_MARKS.exec(prev)?.[0] ?? "").length);
    if (prevBody.trim() !== "") out.push(marks.trimEnd());
    out.push(marks + rest);
  }
  return changed ? out.join("\n") : text;
}
