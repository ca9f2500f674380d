// Pulls the text out of an attached PDF inside the page, within budgets of pages, bytes and time,
// so a huge or hostile file cannot hang the composer. It never throws for a bad file.
import { layoutPage, pageChunk, visibleChars, type TextItem } from "./layout";

export interface ExtractOptions {
  maxPages?: number;
  maxBytes?: number;
  timeBudgetMs?: number;
  workerSrc?: string;
  cMapUrl?: string;
  cMapPacked?: boolean;
  standardFontDataUrl?: string;
  // The PDF library; loaded on first use when not given.
  lib?: PdfLib;
}

export interface ExtractResult {
  pages: number;
  text: string;
  textChars: number;
  pagesWithoutText: number[];
  images: number;
  note?: "encrypted" | "failed" | "truncated";
  stalledAt?: string;
}

// The part of the PDF library this module uses.
export interface PdfLib {
  getDocument(src: Record<string, unknown>): LoadingTask;
  GlobalWorkerOptions: { workerSrc: string };
  OPS: Record<string, number>;
}
interface LoadingTask {
  promise: Promise<PdfDoc>;
  destroy(): Promise<void>;
}
interface PdfDoc {
  numPages: number;
  getPage(n: number): Promise<PdfPage>;
  destroy(): Promise<void>;
}
interface PdfPage {
  streamTextContent(): ReadableStream<{ items: unknown[] }>;
  getOperatorList(): Promise<{ fnArray: number[] }>;
  cleanup(): unknown;
}

export class DeadlineError extends Error {
  constructor() {
    super("pdf extraction deadline");
    this.name = "DeadlineError";
  }
}

const isDeadline = (e: unknown) => e instanceof DeadlineError;

function race<T>(p: Promise<T>, deadline: number): Promise<T> {
  const left = deadline - Date.now();
  if (left <= 0) {
    p.catch(() => undefined);
    return Promise.reject(new DeadlineError());
  }
  let timer: ReturnType<typeof setTimeout> | undefined;
  const t = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new DeadlineError()), left);
  });
  return Promise.race([p, t]).finally(() => clearTimeout(timer));
}

const IMAGE_OPS = [
  "paintImageXObject",
  "paintInlineImageXObject",
  "paintImageMaskXObject",
  "paintImageXObjectRepeat",
  "paintImageMaskXObjectRepeat",
  "paintInlineImageXObjectGroup",
  "paintImageMaskXObjectGroup",
];

const DESTROY_WAIT_MS = 2000;

async function loadLib(): Promise<PdfLib> {
  return (await import("pdfjs-dist")) as unknown as PdfLib;
}

function empty(note: ExtractResult["note"], stalledAt?: string): ExtractResult {
  const r: ExtractResult = { pages: 0, text: "", textChars: 0, pagesWithoutText: [], images: 0, note };
  if (stalledAt) r.stalledAt = stalledAt;
  return r;
}

async function readText(page: PdfPage, deadline: number): Promise<{ items: TextItem[]; timedOut: boolean }> {
  const items: TextItem[] = [];
  let reader: ReadableStreamDefaultReader<{ items: unknown[] }> | undefined;
  try {
    reader = page.streamTextContent().getReader();
    for (;;) {
      const { done, value } = await race(reader.read(), deadline);
      if (done) break;
      for (const it of value?.items ?? []) {
        if (it && typeof (it as TextItem).str === "string") items.push(it as TextItem);
      }
    }
    return { items, timedOut: false };
  } catch (e) {
    if (isDeadline(e)) {
      reader?.cancel().catch(() => undefined);
      return { items: [], timedOut: true };
    }
    // A page whose text cannot be read counts as a page without text.
    return { items: [], timedOut: false };
  }
}

export async function extractPdf(bytes: Uint8Array, options: ExtractOptions = {}): Promise<ExtractResult> {
  const maxPages = options.maxPages ?? 300;
  const maxBytes = options.maxBytes ?? 1_900_000;
  const deadline = Date.now() + (options.timeBudgetMs ?? 20_000);
  let lib: PdfLib;
  let task: LoadingTask;
  try {
    lib = options.lib ?? (await loadLib());
    if (options.workerSrc) lib.GlobalWorkerOptions.workerSrc = options.workerSrc;
    // The library takes ownership of the buffer it is given.
    task = lib.getDocument({
      data: bytes.slice(),
      cMapUrl: options.cMapUrl,
      cMapPacked: options.cMapPacked ?? true,
      standardFontDataUrl: options.standardFontDataUrl,
      isEvalSupported: false,
      verbosity: 0,
    });
  } catch {
    return empty("failed");
  }
  let doc: PdfDoc;
  try {
    doc = await race(task.promise, deadline);
  } catch (e) {
    task.destroy().catch(() => undefined);
    const name = (e as { name?: unknown })?.name;
    if (isDeadline(e)) return empty("failed", "open");
    return empty(name === "PasswordException" ? "encrypted" : "failed");
  }

  const result: ExtractResult = { pages: doc.numPages, text: "", textChars: 0, pagesWithoutText: [], images: 0 };
  const imageOps = new Set(IMAGE_OPS.map((k) => lib.OPS[k]).filter((v) => typeof v === "number"));
  const encoder = new TextEncoder();
  const chunks: string[] = [];
  let byteCount = 0;
  const stall = (where: string) => {
    if (!result.stalledAt) result.stalledAt = where;
  };
  const allowed = Math.min(doc.numPages, maxPages);
  for (let i = 1; i <= allowed; i++) {
    if (Date.now() >= deadline) {
      result.note = "truncated";
      stall(`p${i} budget`);
      break;
    }
    let page: PdfPage;
    try {
      page = await race(doc.getPage(i), deadline);
    } catch (e) {
      result.note = "truncated";
      if (isDeadline(e)) stall(`p${i} page`);
      break;
    }
    const { items, timedOut } = await readText(page, deadline);
    if (timedOut) {
      result.note = "truncated";
      stall(`p${i} text`);
      try {
        page.cleanup();
      } catch {
        // released with the document
      }
      break;
    }
    const pageText = layoutPage(items);
    try {
      const ops = await race(page.getOperatorList(), deadline);
      for (const fn of ops.fnArray) if (imageOps.has(fn)) result.images++;
    } catch (e) {
      if (isDeadline(e)) {
        result.note = "truncated";
        stall(`p${i} ops`);
      }
    }
    try {
      page.cleanup();
    } catch {
      // released with the document
    }
    const n = visibleChars(pageText);
    if (n === 0) result.pagesWithoutText.push(i);
    result.textChars += n;
    const chunk = pageChunk(i, pageText);
    chunks.push(chunk);
    byteCount += encoder.encode(chunk).length;
    if (byteCount > maxBytes) {
      result.note = "truncated";
      break;
    }
    // The operator list ran out of time: keep this page, read no further.
    if (result.stalledAt) break;
  }
  if (doc.numPages > maxPages && !result.note) result.note = "truncated";

  let destroyTimer: ReturnType<typeof setTimeout> | undefined;
  const destroyed = await Promise.race([
    task.destroy().then(
      () => true,
      () => true,
    ),
    new Promise<boolean>((r) => {
      destroyTimer = setTimeout(() => r(false), DESTROY_WAIT_MS);
    }),
  ]);
  clearTimeout(destroyTimer);
  if (!destroyed) stall("destroy");

  result.text = result.textChars === 0 ? "" : chunks.join("").trim();
  return result;
}
