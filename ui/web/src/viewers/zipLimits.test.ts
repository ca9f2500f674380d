import { describe, expect, it } from "vitest";
import { checkArchive, PPTX_LIMITS } from "./zipLimits";
import { nextBatch, pageScale } from "./PdfViewer";

// An archive whose central directory declares the given uncompressed sizes; the data itself is
// never there, which is the point: the check must decide from the directory alone.
function archive(entries: { name: string; size: number }[]): ArrayBuffer {
  const enc = new TextEncoder();
  const parts: number[] = [];
  const u16 = (v: number) => parts.push(v & 0xff, (v >> 8) & 0xff);
  const u32 = (v: number) => parts.push(v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, (v >>> 24) & 0xff);
  const cdStart = 0;
  for (const e of entries) {
    const name = enc.encode(e.name);
    u32(0x02014b50);
    u16(20);
    u16(20);
    u16(0);
    u16(8);
    u32(0);
    u32(0);
    u32(16);
    u32(e.size);
    u16(name.length);
    u16(0);
    u16(0);
    u16(0);
    u16(0);
    u32(0);
    u32(0);
    parts.push(...name);
  }
  const cdSize = parts.length - cdStart;
  u32(0x06054b50);
  u16(0);
  u16(0);
  u16(entries.length);
  u16(entries.length);
  u32(cdSize);
  u32(cdStart);
  u16(0);
  return new Uint8Array(parts).buffer;
}

const MiB = 1024 * 1024;
const small = { entries: 3, entryBytes: 100, totalBytes: 250, mediaBytes: 150 };

describe("archive limits", () => {
  it.each([
    { name: "within every limit", entries: [{ name: "ppt/slides/slide1.xml", size: 100 }], want: "" },
    { name: "too many entries", entries: Array.from({ length: 4 }, (_, i) => ({ name: "f" + i, size: 1 })), want: "항목이 3개를 넘어요" },
    { name: "one entry too large", entries: [{ name: "a", size: 101 }], want: "한 항목이" },
    {
      name: "too much in all",
      entries: [
        { name: "a", size: 100 },
        { name: "b", size: 100 },
        { name: "c", size: 51 },
      ],
      want: "압축을 푼 크기가",
    },
    {
      name: "too much media",
      entries: [
        { name: "ppt/media/a.png", size: 100 },
        { name: "ppt/media/b.png", size: 51 },
      ],
      want: "미디어가",
    },
  ])("$name", ({ entries, want }) => {
    const got = checkArchive(archive(entries), small);
    if (want) expect(got).toContain(want);
    else expect(got).toBe("");
  });

  it("the real limits refuse a declared 33 MiB entry and anything that is not an archive", () => {
    expect(checkArchive(archive([{ name: "ppt/media/v.mp4", size: 33 * MiB }]), PPTX_LIMITS)).toContain("32 MiB");
    expect(checkArchive(new TextEncoder().encode("not a zip at all").buffer)).toBe("압축 파일 구조를 읽지 못했어요");
  });
});

describe("pdf paging", () => {
  it("a 45-page file draws 20, then 20, then the last 5", () => {
    expect([nextBatch(0, 45), nextBatch(20, 45), nextBatch(40, 45), nextBatch(45, 45)]).toEqual([20, 20, 5, 0]);
  });
  it.each([
    { host: 100, dpr: 1, want: 200 },
    { host: 0, dpr: undefined, want: 600 },
    { host: 500, dpr: 3, want: 1000 },
  ])("host $host at ratio $dpr draws $want px wide", ({ host, dpr, want }) => {
    const s = pageScale(host, 500, dpr as number);
    expect(Math.round(s.pixels * 500)).toBe(want);
  });
});
