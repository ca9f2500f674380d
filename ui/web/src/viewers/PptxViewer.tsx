// A PowerPoint document of the work folder drawn as slides. The archive's limits are checked
// before anything is inflated; slides are built a few at a time as the list scrolls near them.
// The previewer writes a slide's text into the page as markup, so the slides live in a frame that
// runs no script and cannot navigate the window: markup hidden in a slide reaches nothing.
import { useEffect, useRef, useState } from "react";
import { readWorkspaceBytes } from "../api/client";
import { checkArchive } from "./zipLimits";

const SLIDES_PER_BATCH = 4;
const FRAME_DOC = '<!doctype html><html><body style="margin:0;overflow:hidden"></body></html>';

interface Previewer {
  load(file: ArrayBuffer): Promise<{ slides: unknown[] }>;
  htmlRender: { renderSlide(i: number): void };
  destroy(): void;
}

export default function PptxViewer({ path, dir }: { path: string; dir?: string }) {
  const sentinel = useRef<HTMLDivElement | null>(null);
  const [state, setState] = useState<{ busy: boolean; error: string; slides: number; built: number }>({
    busy: true,
    error: "",
    slides: 0,
    built: 0,
  });
  const frame = useRef<HTMLIFrameElement | null>(null);
  const [frameReady, setFrameReady] = useState(false);
  useEffect(() => {
    if (!frameReady) return;
    let live = true;
    const doc = frame.current?.contentDocument;
    const el = doc ? doc.body.appendChild(doc.createElement("div")) : null;
    if (doc) doc.addEventListener("click", (ev) => (ev.target as Element).closest?.("a") && ev.preventDefault(), true);
    const fit = () => {
      if (frame.current && doc) frame.current.style.height = doc.documentElement.scrollHeight + "px";
    };
    let previewer: Previewer | null = null;
    let observer: IntersectionObserver | null = null;
    setState({ busy: true, error: "", slides: 0, built: 0 });
    (async () => {
      try {
        const bytes = await readWorkspaceBytes(path, dir);
        if (!live || !el) return;
        const refused = checkArchive(bytes);
        if (refused) {
          setState({ busy: false, error: "파일이 너무 커서 슬라이드를 그리지 않았어요: " + refused, slides: 0, built: 0 });
          return;
        }
        const { init } = await import("pptx-preview");
        if (!live) return;
        const width = Math.max(200, el.clientWidth || 600);
        previewer = init(el, { width, height: Math.round((width * 9) / 16), mode: "list" }) as unknown as Previewer;
        const pptx = await previewer.load(bytes);
        if (!live) return;
        const total = pptx.slides.length;
        let built = 0;
        const buildMore = () => {
          if (!live || !previewer) return;
          const upto = Math.min(total, built + SLIDES_PER_BATCH);
          for (; built < upto; built++) previewer.htmlRender.renderSlide(built);
          setState({ busy: false, error: "", slides: total, built });
          fit();
          if (built >= total) observer?.disconnect();
        };
        buildMore();
        if (built < total && sentinel.current && typeof IntersectionObserver !== "undefined") {
          observer = new IntersectionObserver((es) => es.some((e) => e.isIntersecting) && buildMore(), { rootMargin: "100% 0px" });
          observer.observe(sentinel.current);
        }
      } catch (e) {
        if (live) setState({ busy: false, error: e instanceof Error ? e.message : String(e), slides: 0, built: 0 });
      }
    })();
    return () => {
      live = false;
      observer?.disconnect();
      try {
        previewer?.destroy();
      } catch {
        // a half-built previewer has nothing to release
      }
      el?.remove();
    };
  }, [path, dir, frameReady]);
  return (
    <>
      {state.busy ? <div className="preview-note">슬라이드를 그리는 중…</div> : null}
      {state.error ? <div className="preview-note failed">{state.error}</div> : null}
      <iframe
        ref={frame}
        className="pptx-host"
        title={path + " 슬라이드"}
        sandbox="allow-same-origin"
        srcDoc={FRAME_DOC}
        onLoad={() => setFrameReady(true)}
      />
      <div ref={sentinel} className="pptx-more" aria-hidden="true" data-built={state.built} data-slides={state.slides} />
    </>
  );
}
