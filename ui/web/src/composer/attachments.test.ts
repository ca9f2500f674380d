import { describe, expect, it } from "vitest";
import {
  base64ToBytes,
  bytesToBase64,
  chipLabel,
  isTextFile,
  mergeChips,
  pastedImageName,
  savedPathOf,
  toWire,
  tooLargeText,
  type Chip,
} from "./attachments";

describe("attachment reading rules", () => {
  it.each([
    { name: "notes.MD", mime: "", text: true },
    { name: "data.bin", mime: "application/json", text: true },
    { name: "page", mime: "text/html", text: true },
    { name: ".gitignore", mime: "", text: true },
    { name: "Makefile", mime: "", text: false },
    { name: "report.pdf", mime: "application/pdf", text: false },
    { name: "photo.png", mime: "image/png", text: false },
  ])("$name ($mime) is text: $text", ({ name, mime, text }) => {
    expect(isTextFile(name, mime)).toBe(text);
  });

  it("encodes across slice boundaries as standard Base64", () => {
    const bytes = new Uint8Array(100_001);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7919) & 0xff;
    let binary = "";
    for (const b of bytes) binary += String.fromCharCode(b);
    expect(bytesToBase64(bytes)).toBe(btoa(binary));
    expect(bytesToBase64(new Uint8Array())).toBe("");
  });

  it("refuses an oversized file with the server's own words", () => {
    expect(tooLargeText('a"b.pdf', 12.7 * 1024 * 1024)).toBe('첨부 "a\\"b.pdf" 가 10MB 를 넘어요(12MB). 줄여서 보내주세요');
  });
});

describe("pasted image names", () => {
  const at = new Date(2026, 0, 2, 9, 5, 7);
  it("numbers images pasted in one go", () => {
    const taken = new Set<string>();
    const a = pastedImageName("image/png", at, taken);
    taken.add(a);
    const b = pastedImageName("image/png", at, taken);
    expect([a, b]).toEqual(["pasted-090507.png", "pasted-090507-2.png"]);
  });
  it.each([
    { mime: "image/jpeg", want: "pasted-090507.jpg" },
    { mime: "image/", want: "pasted-090507.png" },
    { mime: "image/svg+xml", want: "pasted-090507.svg" },
  ])("$mime becomes $want", ({ mime, want }) => {
    expect(pastedImageName(mime, at, new Set())).toBe(want);
  });
});

describe("chips with the same name", () => {
  const chip = (key: number, name: string, text: string): Chip => ({ key, name, text, is_text: true });

  it("the same file added again replaces its chip", () => {
    const { chips, renamed } = mergeChips([chip(1, "a.txt", "x"), chip(2, "b.txt", "y")], [chip(3, "a.txt", "x")]);
    expect(chips.map((c) => [c.key, c.name])).toEqual([
      [2, "b.txt"],
      [3, "a.txt"],
    ]);
    expect(renamed).toEqual([]);
  });

  it("a different file of that name keeps both", () => {
    const { chips, renamed } = mergeChips([chip(1, "a.txt", "x")], [chip(2, "a.txt", "other"), chip(3, "a.txt", "third")]);
    expect(chips.map((c) => [c.name, c.text])).toEqual([
      ["a.txt", "x"],
      ["a-2.txt", "other"],
      ["a-3.txt", "third"],
    ]);
    expect(renamed).toEqual(["a-2.txt", "a-3.txt"]);
  });
});

describe("chip labels", () => {
  const now = 100_000;
  it.each([
    { chip: { is_text: true }, want: "[txt]" },
    { chip: { name: "deck.PPTX" }, want: "[doc]" },
    { chip: { name: "x.zip" }, want: "[bin]" },
    { chip: { pdf: { kind: "extracting", startedAt: now - 2500 } }, want: "[pdf …]" },
    { chip: { pdf: { kind: "extracting", startedAt: now - 3000 } }, want: "[pdf … 3s]" },
    { chip: { pdf: { kind: "failed" }, extract_note: "failed" }, want: "[pdf 추출 실패]" },
    { chip: { pdf: { kind: "done", pages: 1, chars: 0, note: "encrypted" }, extract_note: "encrypted" }, want: "[pdf 암호]" },
    { chip: { pdf: { kind: "done", pages: 12, chars: 34567 }, extract_note: "" }, want: "[pdf 12p · 텍스트 34,567자]" },
    {
      chip: { pdf: { kind: "done", pages: 300, chars: 5, note: "truncated" }, extract_note: "truncated" },
      want: "[pdf 300p · 텍스트 5자 · 일부]",
    },
  ] as { chip: Partial<Chip>; want: string }[])("$want", ({ chip, want }) => {
    expect(chipLabel({ key: 1, name: "f.pdf", ...chip }, now)).toBe(want);
  });
});

describe("wire form", () => {
  it("leaves the page's own fields behind", () => {
    const w = toWire({
      key: 9,
      name: "r.pdf",
      base64: "AAA=",
      is_text: false,
      image: false,
      mime: "application/pdf",
      bytes: new Uint8Array([1]),
      pdf: { kind: "done", pages: 1, chars: 2 },
      extracted: "--- p.1 ---\nhi",
      extract_note: "",
      pages: 1,
      text_chars: 2,
      pages_without_text: [],
      images: 0,
    });
    expect(w).toEqual({
      name: "r.pdf",
      base64: "AAA=",
      extracted: "--- p.1 ---\nhi",
      extract_note: "",
      pages: 1,
      text_chars: 2,
      pages_without_text: [],
      images: 0,
    });
  });
});

describe("where a sent attachment was saved", () => {
  it.each([
    {
      name: "in order, a PDF's text beside it skipped",
      names: ["a.pdf", "b.docx"],
      paths: ["attachments/a.pdf", "attachments/a.pdf.txt", "attachments/b.docx"],
      i: 1,
      want: "attachments/b.docx",
    },
    {
      name: "a name taken before saved under another",
      names: ["r.docx", "r.docx"],
      paths: ["attachments/r.docx", "attachments/r-2.docx"],
      i: 1,
      want: "attachments/r-2.docx",
    },
    { name: "one not saved: found by its name", names: ["", "r.docx"], paths: ["attachments/r.docx"], i: 1, want: "attachments/r.docx" },
    { name: "nothing stored", names: ["r.docx"], paths: undefined, i: 0, want: "" },
  ])("$name", ({ names, paths, i, want }) => expect(savedPathOf(names, paths, i)).toBe(want));

  it("bytes survive the page's base64", () => {
    const bytes = Uint8Array.from([0, 1, 0x80, 0xff, 0x50, 0x4b]);
    expect(base64ToBytes(bytesToBase64(bytes))).toEqual(bytes);
  });
});
