// Attachments as the composer holds them: how a file is read, what its chip says, how names stay
// distinct, and the wire form the task routes take.
import type { Attachment } from "../api/types";

export const TEXT_EXTS: ReadonlySet<string> = new Set(
  (
    "txt md markdown json yaml yml toml csv tsv xml html css js jsx ts tsx py go rs java c h cpp hpp rb php " +
    "sh bash sql ini env log diff patch gitignore"
  ).split(" "),
);

// The server refuses a single file above this; the page refuses it first, before reading it.
export const MAX_FILE_BYTES = 10 * 1024 * 1024;
export const BASE64_SLICE = 32768;

export function extOf(name: string): string {
  const lower = name.toLowerCase();
  const dot = lower.lastIndexOf(".");
  return dot < 0 ? lower : lower.slice(dot + 1);
}

export function isTextFile(name: string, mime: string): boolean {
  if (mime.startsWith("text/") || mime === "application/json" || mime === "application/xml") return true;
  return TEXT_EXTS.has(extOf(name));
}

export function isPdfFile(name: string, mime: string): boolean {
  return mime === "application/pdf" || extOf(name) === "pdf";
}

export type PdfState =
  { kind: "extracting"; startedAt: number } | { kind: "done"; pages: number; chars: number; note?: string } | { kind: "failed" };

export interface Chip {
  // Private to the page: which chip an extraction result belongs to, whatever its name.
  key: number;
  name: string;
  text?: string;
  base64?: string;
  is_text?: boolean;
  extracted?: string;
  extract_note?: string;
  pages?: number;
  text_chars?: number;
  pages_without_text?: number[];
  images?: number;
  image?: boolean;
  mime?: string;
  pdf?: PdfState;
  bytes?: Uint8Array;
}

export function toWire(c: Chip): Attachment {
  const out: Attachment = { name: c.name };
  if (c.is_text) {
    out.text = c.text ?? "";
    out.is_text = true;
  } else {
    out.base64 = c.base64 ?? "";
  }
  if (c.extracted) out.extracted = c.extracted;
  if (c.extract_note !== undefined) out.extract_note = c.extract_note;
  if (c.pages !== undefined) out.pages = c.pages;
  if (c.text_chars !== undefined) out.text_chars = c.text_chars;
  if (c.pages_without_text !== undefined) out.pages_without_text = c.pages_without_text;
  if (c.images !== undefined) out.images = c.images;
  return out;
}

export function bytesToBase64(bytes: Uint8Array): string {
  const parts: string[] = [];
  for (let i = 0; i < bytes.length; i += BASE64_SLICE) {
    const slice = bytes.subarray(i, i + BASE64_SLICE);
    parts.push(String.fromCharCode.apply(null, slice as unknown as number[]));
  }
  return btoa(parts.join(""));
}

export function base64ToBytes(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Attachments the side panel can draw as documents before they are sent.
export function opensAsDocument(name: string): boolean {
  return /\.docx$/i.test(name);
}

// Where the i-th attachment of a sent message was saved in the work folder ("" when unknown). The
// saved list holds the files in the message's order, each PDF followed by its text beside it; a
// name taken already was saved under another one, so the order is what tells them apart.
export function savedPathOf(names: readonly unknown[], paths: unknown, i: number): string {
  if (!Array.isArray(paths)) return "";
  const all = paths.filter((p): p is string => typeof p === "string");
  const files = all.filter((p) => !(/\.pdf\.txt$/i.test(p) && all.includes(p.slice(0, -4))));
  if (files.length === names.length) return files[i] ?? "";
  const name = names[i];
  return (typeof name === "string" && files.find((p) => p.split("/").pop() === name)) || "";
}

// Go's %q for the names users give files: quoted, with quotes and backslashes escaped.
function quoted(name: string): string {
  return '"' + name.replace(/\\/g, "\\\\").replace(/"/g, '\\"') + '"';
}

export function tooLargeText(name: string, size: number): string {
  const mib = Math.floor(size / (1024 * 1024));
  return `첨부 ${quoted(name)} 가 10MB 를 넘어요(${mib}MB). 줄여서 보내주세요`;
}

function splitName(name: string): [string, string] {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
}

export function uniqueName(name: string, taken: ReadonlySet<string>): string {
  if (!taken.has(name)) return name;
  const [base, ext] = splitName(name);
  for (let n = 2; ; n++) {
    const candidate = `${base}-${n}${ext}`;
    if (!taken.has(candidate)) return candidate;
  }
}

const pad = (n: number) => String(n).padStart(2, "0");

// Pasted images have no useful name of their own: "pasted-" and the local time, kept distinct.
export function pastedImageName(mime: string, at: Date, taken: ReadonlySet<string>): string {
  let ext = mime.split("/")[1]?.split(/[;+]/)[0]?.toLowerCase() || "png";
  if (ext === "jpeg") ext = "jpg";
  const base = `pasted-${pad(at.getHours())}${pad(at.getMinutes())}${pad(at.getSeconds())}`;
  return uniqueName(`${base}.${ext}`, taken);
}

function sameContent(a: Chip, b: Chip): boolean {
  if (!!a.is_text !== !!b.is_text) return false;
  return a.is_text ? a.text === b.text : a.base64 === b.base64;
}

// New chips replace a chip of the same name only when they hold the same content (the same file
// added again); a different file of that name gets a name of its own instead of silently taking
// the other's place.
export function mergeChips(existing: readonly Chip[], incoming: readonly Chip[]): { chips: Chip[]; renamed: string[] } {
  let chips = existing.slice();
  const renamed: string[] = [];
  for (const raw of incoming) {
    let c = raw;
    const same = chips.find((x) => x.name === c.name);
    if (same && !sameContent(same, c)) {
      const taken = new Set(chips.map((x) => x.name));
      c = { ...c, name: uniqueName(c.name, taken) };
      renamed.push(c.name);
    }
    chips = chips.filter((x) => x.name !== c.name);
    chips.push(c);
  }
  return { chips, renamed };
}

export function pdfLabel(s: PdfState | undefined, note: string | undefined, now: number): string {
  if (s?.kind === "extracting") return extractingLabel(s.startedAt, now);
  if (!s || s.kind === "failed" || note === "failed") return "[pdf 추출 실패]";
  if (note === "encrypted") return "[pdf 암호]";
  const partial = note === "truncated" ? " · 일부" : "";
  return `[pdf ${s.pages}p · 텍스트 ${s.chars.toLocaleString()}자${partial}]`;
}

function extractingLabel(startedAt: number, now: number): string {
  const secs = Math.floor((now - startedAt) / 1000);
  return secs >= 3 ? `[pdf … ${secs}s]` : "[pdf …]";
}

export function chipLabel(c: Chip, now: number): string {
  if (c.is_text) return "[txt]";
  if (c.pdf) return pdfLabel(c.pdf, c.extract_note, now);
  const ext = extOf(c.name);
  if (ext === "docx" || ext === "pptx") return "[doc]";
  return "[bin]";
}

export function extracting(chips: readonly Chip[]): boolean {
  return chips.some((c) => c.pdf?.kind === "extracting");
}
