// A PDF of the work folder drawn page by page, 20 pages at a time and further batches only on
// request, so a long file never puts hundreds of canvases into the window at once.
import { useEffect, useRef, useState } from "react";
import type { PDFDocumentProxy } from "pdfjs-dist";
import { readWorkspaceBytes } from "../api/client";
import { PDF_SETTINGS } from "../pdf/settings";

export const BATCH = 20;

// How many pages the next batch draws; 0 when there is nothing more to draw.
export function nextBatch(drawn: number, pages: number): number {
  return Math.max(0, Math.min(BATCH, pages - drawn));
}

export function pageScale(hostWidth: number, pageWidth: number, dpr: number): { scale: number; pixels: number } {
  const target = Math.max(200, hostWidth || 600);
  const scale = target / pageWidth;
  const ratio = Math.min(2, dpr > 0 && Number.isFinite(dpr) ? dpr : 1);
  return { scale, pixels: scale * ratio };
}

function failedNote(text: string): HTMLElement {
  const el = document.createElement("div");
  el.className = "preview-note failed";
  el.textContent = text;
  return el;
}

export default function PdfViewer({ path, dir }: { path: string; dir?: string }) {
  const host = useRef<HTMLDivElement | null>(null);
  const doc = useRef<PDFDocumentProxy | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [pages, setPages] = useState(0);
  const [drawn, setDrawn] = useState(0);
  const [more, setMore] = useState(0);
  const alive = useRef(0);

  useEffect(() => {
    const n = ++alive.current;
    const live = () => n === alive.current;
    setLoading(true);
    setError("");
    setPages(0);
    setDrawn(0);
    setMore(0);
    if (host.current) host.current.replaceChildren();
    let task: { destroy(): Promise<void> } | null = null;
    (async () => {
      try {
        const lib = await import("pdfjs-dist");
        if (!live()) return;
        lib.GlobalWorkerOptions.workerSrc = PDF_SETTINGS.workerSrc;
        const bytes = await readWorkspaceBytes(path, dir);
        if (!live()) return;
        const t = lib.getDocument({
          data: new Uint8Array(bytes),
          cMapUrl: PDF_SETTINGS.cMapUrl,
          cMapPacked: PDF_SETTINGS.cMapPacked,
          standardFontDataUrl: PDF_SETTINGS.standardFontDataUrl,
          verbosity: 0,
        });
        task = t;
        const d = await t.promise;
        if (!live()) {
          void d.destroy();
          return;
        }
        doc.current = d;
        setPages(d.numPages);
        setLoading(false);
      } catch (e) {
        if (!live()) return;
        setLoading(false);
        const name = (e as { name?: string })?.name;
        setError(
          name === "PasswordException" ? "암호가 걸린 PDF 라 미리보기를 표시할 수 없어요." : e instanceof Error ? e.message : String(e),
        );
      }
    })();
    return () => {
      alive.current++;
      const d = doc.current;
      doc.current = null;
      if (d) void d.destroy();
      else if (task) void task.destroy();
      host.current?.replaceChildren();
    };
  }, [path, dir]);

  // Draws the batch after the pages drawn so far: at once when the document opens, then per press.
  useEffect(() => {
    const d = doc.current;
    const el = host.current;
    if (!d || !el || pages === 0) return;
    const n = alive.current;
    const from = drawn;
    const count = nextBatch(from, pages);
    if (count === 0) return;
    let stopped = false;
    (async () => {
      for (let i = from + 1; i <= from + count; i++) {
        if (stopped || n !== alive.current) return;
        try {
          const page = await d.getPage(i);
          if (stopped || n !== alive.current) return;
          const base = page.getViewport({ scale: 1 });
          const { pixels, scale } = pageScale(el.clientWidth, base.width, window.devicePixelRatio);
          const vp = page.getViewport({ scale: pixels });
          const canvas = document.createElement("canvas");
          canvas.className = "pdf-page";
          canvas.width = Math.floor(vp.width);
          canvas.height = Math.floor(vp.height);
          canvas.style.width = Math.floor(base.width * scale) + "px";
          canvas.setAttribute("aria-label", i + "페이지");
          el.append(canvas);
          const ctx = canvas.getContext("2d");
          if (!ctx) throw new Error("canvas 2d context 없음");
          await page.render({ canvas, canvasContext: ctx, viewport: vp }).promise;
          page.cleanup();
        } catch (e) {
          if (stopped || n !== alive.current) return;
          const last = el.lastElementChild;
          if (last instanceof HTMLCanvasElement && last.getAttribute("aria-label") === i + "페이지") last.remove();
          el.append(failedNote(`${i}페이지를 그리지 못했어요: ${e instanceof Error ? e.message : String(e)}`));
        }
      }
      if (!stopped && n === alive.current) setDrawn(from + count);
    })();
    return () => {
      stopped = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pages, more]);

  const next = nextBatch(drawn, pages);
  return (
    <div className="pdf-viewer">
      {loading ? <div className="preview-note">PDF 를 여는 중…</div> : null}
      {error ? <div className="preview-note failed">{error}</div> : null}
      {pages > 0 ? (
        <div className="preview-note pdf-status">
          {pages}페이지{drawn < pages ? ` · ${drawn}페이지까지 표시` : ""}
        </div>
      ) : null}
      <div className="pdf-host" ref={host} />
      {drawn > 0 && next > 0 ? (
        <button type="button" className="btn sm secondary pdf-more" onClick={() => setMore((m) => m + 1)}>
          다음 {next}페이지 더 보기
        </button>
      ) : null}
    </div>
  );
}
