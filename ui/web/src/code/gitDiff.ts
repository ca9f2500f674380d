// A git diff read into the two sides of each file, for the side-by-side view and the file rows.
// Malformed input is read as far as it goes: a line that fits no rule is left out.

export interface DiffFile {
  file: string;
  original: string;
  modified: string;
  added: number;
  removed: number;
  isNew: boolean;
  binary: boolean;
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
  hunks: number;
}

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
    });
  };
  for (const line of text.split("\n")) {
    if (line.startsWith("diff --git ")) {
      finish();
      cur = { file: nameOf(line), orig: [], mod: [], added: 0, removed: 0, isNew: false, binary: false, hunks: 0 };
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
      if (cur.hunks > 0) {
        cur.orig.push("⋯");
        cur.mod.push("⋯");
      }
      cur.hunks++;
      continue;
    }
    if (cur.hunks === 0) continue;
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
