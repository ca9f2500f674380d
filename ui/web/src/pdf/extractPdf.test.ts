import { describe, expect, it } from "vitest";
// Node has no DOMMatrix; the legacy build brings what it needs.
import * as pdfjs from "pdfjs-dist/legacy/build/pdf.mjs";
import { makePdf } from "../../e2e/make-pdf.mjs";
import { extractPdf, type PdfLib } from "./extractPdf";

const lib = pdfjs as unknown as PdfLib;

describe("extractPdf", () => {
  it("gives one marker line per page, the first one leading", async () => {
    const bytes = makePdf([[{ text: "First page text" }], [{ text: "Second page" }]]);
    const r = await extractPdf(bytes, { lib });
    expect(r.pages).toBe(2);
    expect(r.note).toBeUndefined();
    expect(r.text).toBe("--- p.1 ---\nFirst page text\n\n--- p.2 ---\nSecond page");
    expect(r.textChars).toBe("Firstpagetext".length + "Secondpage".length);
    expect(r.pagesWithoutText).toEqual([]);
  });
});

describe("extractPdf limits and failures", () => {
  it("reads a scanned file as images without text", async () => {
    const r = await extractPdf(makePdf([[{ image: true }], [{ image: true }]]), { lib });
    expect(r).toMatchObject({ pages: 2, text: "", textChars: 0, pagesWithoutText: [1, 2] });
    expect(r.images).toBeGreaterThanOrEqual(2);
  });

  // Parsing 400 pages takes seconds on a loaded machine, longer than the default 5 s allow.
  it("reads at most maxPages pages of a long file", async () => {
    const pages = Array.from({ length: 400 }, (_, i) => [{ text: "page " + (i + 1) }]);
    const r = await extractPdf(makePdf(pages), { lib });
    expect(r.pages).toBe(400);
    expect(r.note).toBe("truncated");
    expect(r.text.match(/--- p\.\d+ ---/g)?.length).toBe(300);
    expect(r.text.endsWith("page 300")).toBe(true);
  }, 60_000);

  it("keeps the chunk that crosses the byte budget and stops there", async () => {
    const pages = [[{ text: "a".repeat(40) }], [{ text: "b".repeat(40) }], [{ text: "c".repeat(40) }]];
    const r = await extractPdf(makePdf(pages), { lib, maxBytes: 60 });
    expect(r.note).toBe("truncated");
    expect(r.text).toContain("b".repeat(40));
    expect(r.text).not.toContain("c".repeat(40));
  });

  it.each([
    { name: "a file with a password", bytes: makePdf([[{ text: "secret" }]], { encrypted: true }), note: "encrypted" },
    { name: "bytes that are no PDF", bytes: new TextEncoder().encode("hello, not a pdf"), note: "failed" },
  ])("gives an empty result for $name", async ({ bytes, note }) => {
    const r = await extractPdf(bytes, { lib });
    expect(r).toMatchObject({ pages: 0, text: "", textChars: 0, pagesWithoutText: [], images: 0, note });
  });

  it("names the open as the stall point when no time is left", async () => {
    const r = await extractPdf(makePdf([[{ text: "x" }]]), { lib, timeBudgetMs: 0 });
    expect(r).toMatchObject({ note: "failed", stalledAt: "open", pages: 0 });
  });

  // A library whose page never arrives and whose destroy never ends must not hold the call.
  it("gives up on a stuck page within the budget and on a stuck destroy after 2 s", async () => {
    const never = new Promise<never>(() => undefined);
    const stuck: PdfLib = {
      GlobalWorkerOptions: { workerSrc: "" },
      OPS: {},
      getDocument: () => ({
        promise: Promise.resolve({ numPages: 3, getPage: () => never, destroy: () => never }),
        destroy: () => never,
      }),
    };
    const began = Date.now();
    const r = await extractPdf(new Uint8Array([1]), { lib: stuck, timeBudgetMs: 50 });
    expect(r).toMatchObject({ pages: 3, note: "truncated", stalledAt: "p1 page", text: "" });
    expect(Date.now() - began).toBeLessThan(15_000);
  });
});
