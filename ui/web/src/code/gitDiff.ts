// A git diff read into the two sides of each file, for the side-by-side view and the file rows.
// Malformed input is read as far as it goes: a line that fits no rule is left out.

// One hunk as git wrote it: where it sits on either side and its lines with their signs.
export interface Hunk {
  oldStart: number;
  oldCount: number;
  newStart: number;
  newCount: number;
  lines: string[];
}

export interface DiffFile {
  file: string;
  original: string;
  modified: string;
  added: number;
  removed: number;
  isNew: boolean;
  binary: boolean;
  hunks: Hunk[];
}

const ESCAPES: Readonly<Record<string, number>> = { a: 7, b: 8, f: 12, n: 10, r: 13, t: 9, v: 11, '"': 34, "\\": 92 };

// git writes a name with unusual bytes in C quoting, each byte of UTF-8 as an octal escape.
// Text that does not decode to valid UTF-8 is kept as git wrote it.
export function unquoteName(quoted: string): string {
  const bytes: number[] = [];
  const enc = new TextEncoder();
  for (let i = 0; i < quoted.length; i++) {
    const c = quoted[i];
    if (c === "\\" && i + 1 < quoted.length) {
      const oct = /^[0-7]{3}/.exec(quoted.slice(i + 1, i + 4));
      if (oct) {
        bytes.push(parseInt(oct[0], 8) & 0xff);
        i += 3;
        continue;
      }
      const n = quoted[i + 1];
      if (Object.hasOwn(ESCAPES, n)) {
        bytes.push(ESCAPES[n]);
        i += 1;
        continue;
      }
      bytes.push(92);
      continue;
    }
    const cp = quoted.codePointAt(i)!;
    const ch = String.fromCodePoint(cp);
    for (const b of enc.encode(ch)) bytes.push(b);
    i += ch.length - 1;
  }
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(new Uint8Array(bytes));
  } catch {
    return quoted;
  }
}

function nameOf(header: string): string {
  const q = / "b\/((?:[^"\\]|\\.)*)"$/.exec(header);
  if (q) return unquoteName(q[1]);
  const at = header.indexOf(" b/");
  return at >= 0 ? header.slice(at + 3) : header;
}

interface Building {
  file: string;
  orig: string[];
  mod: string[];
  added: number;
  removed: number;
  isNew: boolean;
  binary: boolean;
  hunks: Hunk[];
}

const HUNK_HEAD = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/;

export function parseGitDiff(text: string): DiffFile[] {
  const out: DiffFile[] = [];
  let cur: Building | null = null;
  const finish = () => {
    if (!cur) return;
    out.push({
      file: cur.file,
      original: cur.orig.join("\n"),
      modified: cur.mod.join("\n"),
      added: cur.added,
      removed: cur.removed,
      isNew: cur.isNew,
      binary: cur.binary,
      hunks: cur.hunks,
    });
  };
  for (const line of text.split("\n")) {
    if (line.startsWith("diff --git ")) {
      finish();
      cur = { file: nameOf(line), orig: [], mod: [], added: 0, removed: 0, isNew: false, binary: false, hunks: [] };
      continue;
    }
    if (!cur) continue;
    if (line.startsWith("Binary files ") || line === "GIT binary patch") {
      cur.binary = true;
      continue;
    }
    if (line.startsWith("new file mode ")) {
      cur.isNew = true;
      continue;
    }
    if (line.startsWith("@@")) {
      if (cur.hunks.length > 0) {
        cur.orig.push("⋯");
        cur.mod.push("⋯");
      }
      const m = HUNK_HEAD.exec(line);
      const n = (v: string | undefined, dflt: number) => (v === undefined ? dflt : Number(v));
      cur.hunks.push(
        m
          ? { oldStart: n(m[1], 0), oldCount: n(m[2], 1), newStart: n(m[3], 0), newCount: n(m[4], 1), lines: [] }
          : { oldStart: -1, oldCount: 0, newStart: -1, newCount: 0, lines: [] },
      );
      continue;
    }
    const hunk = cur.hunks.at(-1);
    if (!hunk) continue;
    if (/^[-+ ]/.test(line) || line === "") hunk.lines.push(line);
    if (line.startsWith("+")) {
      cur.mod.push(line.slice(1));
      cur.added++;
    } else if (line.startsWith("-")) {
      cur.orig.push(line.slice(1));
      cur.removed++;
    } else if (line === "" || line.startsWith(" ")) {
      cur.orig.push(line.slice(1));
      cur.mod.push(line.slice(1));
    }
  }
  finish();
  return out;
}

// The file as it was before a change, from its text after the change and the change's hunks: each
// hunk's new side is checked against the text and replaced by its old side. Undefined when the text
// no longer matches (the file changed since) or the hunks cannot be read.
export function textBefore(after: string, hunks: readonly Hunk[]): string | undefined {
  const now = after.split("\n");
  const out: string[] = [];
  let pos = 0;
  for (const h of hunks) {
    if (h.newStart < 0) return undefined;
    const oldSide: string[] = [];
    const newSide: string[] = [];
    for (const l of h.lines) {
      if (oldSide.length === h.oldCount && newSide.length === h.newCount) break;
      const sign = l[0] ?? " ";
      const text = l.slice(1);
      if (sign !== "+") oldSide.push(text);
      if (sign !== "-") newSide.push(text);
    }
    if (oldSide.length !== h.oldCount || newSide.length !== h.newCount) return undefined;
    // An empty new side names the line after which the removed lines stood.
    const start = h.newCount === 0 ? h.newStart : h.newStart - 1;
    if (start < pos || start + newSide.length > now.length) return undefined;
    for (let i = 0; i < newSide.length; i++) if (now[start + i] !== newSide[i]) return undefined;
    out.push(...now.slice(pos, start), ...oldSide);
    pos = start + newSide.length;
  }
  out.push(...now.slice(pos));
  return out.join("\n");
}
