// One preview: a local web page in a frame, with the probe that says why it may stay blank, or a
// file of the work folder in its views (rendered, framed HTML, source, change), as an image or as
// a document. Each load takes a request number; only the newest answer is applied.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { openWorkspaceFile, probePreview, readWorkspaceBytes, readWorkspaceFile, revealWorkspaceFile } from "../api/client";
import { isApiError } from "../api/errors";
import { formatBytes } from "../chat/format";
import { MarkdownView } from "../chat/MarkdownView";
import { useCopiedFlag } from "../chat/useCopiedFlag";
import { InlineDiff, SourceView } from "../editor/lazy";
import { extensionOf, languageOf } from "../editor/languages";
import { textBefore } from "../code/gitDiff";
import { fileManagerName, imageMime, isImage, type PreviewTarget } from "./tabs";

const PdfViewer = lazy(() => import("../viewers/PdfViewer"));
const DocxViewer = lazy(() => import("../viewers/DocxViewer"));
const PptxViewer = lazy(() => import("../viewers/PptxViewer"));

const COPIED_MS = 1200;
const REPROBE_MS = 30_000;

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// A file that is not there (a work-plan document not written yet, a file moved since) is told in
// the user's words and by the path they know, not by the system's message with its absolute path.
export function readErrorText(e: unknown, path: string): string {
  if (isApiError(e) && e.status === 404) return `[!] 파일이 없어요 — 아직 만들어지지 않았거나 옮겨졌을 수 있어요: ${path}`;
  return errorText(e);
}

async function copyText(text: string, done: () => void): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    done();
  } catch {
    // a refused clipboard changes nothing
  }
}

// Escape anywhere while this panel is the active one closes its tab, unless something else took it.
function useEscapeCloses(active: boolean, onClose: () => void) {
  useEffect(() => {
    if (!active) return;
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key === "Escape" && !ev.defaultPrevented) {
        ev.preventDefault();
        onClose();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [active, onClose]);
}

// What either kind of preview is drawn with.
interface PaneProps {
  target: PreviewTarget;
  active: boolean;
  embedded: boolean;
  onClose: () => void;
}

interface Probe {
  reachable: boolean;
  refusal?: string;
}

function WebPreview({ target, active, embedded, onClose }: PaneProps) {
  const url = target.url ?? target.path;
  const [probe, setProbe] = useState<Probe | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [frameKey, setFrameKey] = useState(0);
  const [reload, setReload] = useState(0);
  const seq = useRef(0);
  const [copied, setCopied] = useCopiedFlag(COPIED_MS);

  useEffect(() => {
    const n = ++seq.current;
    setProbe(null);
    setLoaded(false);
    setFrameKey((k) => k + 1);
    probePreview(url).then(
      (r) => n === seq.current && setProbe({ reachable: r.reachable === true, refusal: r.refusal || undefined }),
      () => undefined,
    );
    return () => {
      seq.current++;
    };
  }, [url, target.path, target.openedAt, reload]);

  // Re-probes only update the notice; a page that comes back after a failed probe gets a new frame
  // because the frame was not drawn while the notice showed.
  useEffect(() => {
    if (!active) return;
    let timer: number | undefined;
    const again = () => {
      const n = seq.current;
      probePreview(url).then(
        (r) => n === seq.current && setProbe({ reachable: r.reachable === true, refusal: r.refusal || undefined }),
        () => undefined,
      );
    };
    const start = () => {
      window.clearInterval(timer);
      timer = window.setInterval(again, REPROBE_MS);
    };
    const onVisible = () => {
      if (document.visibilityState === "hidden") window.clearInterval(timer);
      else {
        again();
        start();
      }
    };
    if (document.visibilityState !== "hidden") start();
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [active, url]);

  useEscapeCloses(active, onClose);

  let body: ReactNode;
  if (probe?.reachable && probe.refusal) {
    body = (
      <div className="preview-blocked" role="status">
        <div className="preview-blocked-title">이 페이지는 앱 안에 표시할 수 없어요</div>
        <p>
          개발 서버가 <code>{probe.refusal}</code> 헤더를 보내고 있어서, 서버는 정상이지만 다른 프로그램 안에는 페이지를 그릴 수 없어요.
          서버 설정에서 이 헤더를 끄면 여기에 나타나요. 아니면 브라우저에서 주소를 열어 확인해 주세요.
        </p>
        <div className="preview-blocked-url">
          <code>{url}</code>{" "}
          <button type="button" className="preview-copy clickable" onClick={() => void copyText(url, () => setCopied(true))}>
            {copied ? "복사됨" : "주소 복사"}
          </button>
        </div>
      </div>
    );
  } else if (probe && !probe.reachable) {
    body = (
      <div className="preview-blocked" role="status">
        <div className="preview-blocked-title">서버가 응답하지 않아요</div>
        <div className="preview-blocked-url">
          <code>{url}</code>
        </div>
        <p>개발 서버가 멈췄을 수 있어요. 서버를 다시 시작한 뒤 ↻ 를 눌러 주세요.</p>
      </div>
    );
  } else {
    body = (
      <>
        <iframe
          key={frameKey}
          className="preview-web"
          src={url}
          title={target.title || url}
          sandbox="allow-scripts allow-same-origin allow-forms"
          referrerPolicy="no-referrer"
          onLoad={() => setLoaded(true)}
        />
        {loaded ? null : (
          <div className="preview-frame-hint muted">
            페이지가 비어 있으면 개발 서버가 꺼졌거나 이 주소가 iframe 임베드를 막고 있을 수 있어요. ↻로 다시 시도해 보세요.
          </div>
        )}
      </>
    );
  }
  return (
    <div className="preview-panel web">
      <div className="preview-head">
        <span className="preview-path" title={url}>
          {target.title || url}
        </span>
        <span className="preview-head-spacer" />
        <button
          type="button"
          className="preview-icon clickable"
          title="새로고침"
          aria-label="새로고침"
          onClick={() => setReload((r) => r + 1)}
        >
          <Icon name="reload" />
        </button>
        {embedded ? null : (
          <button type="button" className="preview-icon clickable" title="닫기 (Esc)" aria-label="닫기" onClick={onClose}>
            ✕
          </button>
        )}
      </div>
      <div className="preview-body web">{body}</div>
    </div>
  );
}

type FileReply = Awaited<ReturnType<typeof readWorkspaceFile>>;
type View = "render" | "web" | "source" | "diff";
const VIEW_LABELS: Readonly<Record<View, string>> = { render: "렌더", web: "웹", source: "원문", diff: "diff" };

const MARKDOWN = new Set([".md", ".markdown", ".mdx"]);
const HTML = new Set([".html", ".htm"]);
const DOC_LABELS: Readonly<Record<string, string>> = {
  ".docx": "Word 문서",
  ".pptx": "PowerPoint 문서",
  ".xlsx": "Excel 문서",
  ".pdf": "PDF 문서",
};

// The header's icons are drawn: the faces the page ships have no copy or reload sign, and a sign
// left to the machine's own fonts draws as an empty box where none has it.
const ICONS = {
  reload: <path d="M11 6.5a4.5 4.5 0 1 1-1.3-3.2M10 .8v2.7H7.3" fill="none" stroke="currentColor" />,
  copy: (
    <>
      <rect x="4.5" y="0.5" width="8" height="8" rx="1" fill="none" stroke="currentColor" />
      <path d="M2.5 4.5h-1a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h6a1 1 0 0 0 1-1v-1" fill="none" stroke="currentColor" />
    </>
  ),
  done: <path d="M1.5 7l3.5 3.5 6.5-8" fill="none" stroke="currentColor" />,
};

function Icon({ name }: { name: keyof typeof ICONS }) {
  return (
    <svg width="13" height="13" viewBox="0 0 13 13" aria-hidden="true">
      {ICONS[name]}
    </svg>
  );
}

export function viewsOf(path: string, before: unknown): View[] {
  const ext = extensionOf(path);
  const out: View[] = [];
  if (MARKDOWN.has(ext) || ext === ".svg") out.push("render");
  if (HTML.has(ext)) out.push("web");
  out.push("source");
  if (typeof before === "string" && before !== "") out.push("diff");
  return out;
}

// The text the change view compares from: given with the target, or recovered from a code turn's
// change to the file and the text just read (none when the file changed again since).
function earlierText(target: PreviewTarget, data: FileReply | undefined): string | undefined {
  if (target.before !== undefined || !target.change) return target.before;
  if (!data || data.binary === true || data.truncated) return undefined;
  return textBefore(data.content ?? "", target.change);
}

// A PDF is known by its signature: one of plain ASCII bytes comes back from the route as text.
function isPdf(data: FileReply, ext: string): boolean {
  return data.binary === true ? ext === ".pdf" : (data.content ?? "").startsWith("%PDF-");
}

function ImageView({ path, dir, openedAt }: { path: string; dir?: string; openedAt: number }) {
  const [state, setState] = useState<{ url?: string; size?: number; error?: string }>({});
  useEffect(() => {
    let live = true;
    let url: string | undefined;
    setState({});
    readWorkspaceBytes(path, dir).then(
      (buf) => {
        if (!live) return;
        url = URL.createObjectURL(new Blob([buf], { type: imageMime(path) }));
        setState({ url, size: buf.byteLength });
      },
      (e) => live && setState({ error: readErrorText(e, path) }),
    );
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [path, dir, openedAt]);
  if (state.error) return <div className="preview-note failed">{state.error}</div>;
  if (!state.url) return <div className="preview-note">그림을 불러오는 중…</div>;
  return (
    <div className="preview-image">
      <img src={state.url} alt={path} />
      <div className="preview-image-meta muted">{formatBytes(state.size ?? 0)}</div>
    </div>
  );
}

// The open route takes no folder: a file of another plan folder is not offered to it.
function OpenButton({ path, dir, onError }: { path: string; dir?: string; onError: (m: string) => void }) {
  if (dir) return null;
  return (
    <button
      type="button"
      className="preview-open-btn clickable"
      onClick={() => openWorkspaceFile(path).catch((e) => onError(errorText(e)))}
    >
      [↗] 열기
    </button>
  );
}

function FolderIcon() {
  return (
    <svg className="preview-reveal-icon" width="14" height="14" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M1.5 3.5h4l1.5 1.5h7.5v8h-13z" fill="none" stroke="currentColor" strokeWidth="1.2" />
    </svg>
  );
}

function FilePreview({ target, active, embedded, onClose }: PaneProps) {
  const { path, dir } = target;
  const ext = extensionOf(path);
  const [reply, setReply] = useState<{ data?: FileReply; error?: string; loading: boolean }>({ loading: true });
  const before = useMemo(() => earlierText(target, reply.data), [target, reply.data]);
  const views = useMemo(() => viewsOf(path, before), [path, before]);
  const viewKey = views.join(",");
  const [view, setView] = useState<View>(views[0]);
  useEffect(() => setView(views[0]), [path, viewKey]); // eslint-disable-line react-hooks/exhaustive-deps
  const [reload, setReload] = useState(0);
  const [note, setNote] = useState("");
  const [revealError, setRevealError] = useState("");
  const [copied, setCopied] = useCopiedFlag(COPIED_MS);
  const [pathCopied, setPathCopied] = useCopiedFlag(COPIED_MS);
  const seq = useRef(0);

  useEffect(() => {
    const n = ++seq.current;
    setReply({ loading: true });
    setNote("");
    readWorkspaceFile(path, dir).then(
      (data) => n === seq.current && setReply({ data, loading: false }),
      (e) => n === seq.current && setReply({ error: readErrorText(e, path), loading: false }),
    );
    return () => {
      seq.current++;
    };
  }, [path, dir, target.url, target.openedAt, reload]);

  useEscapeCloses(active, onClose);

  const data = reply.data;
  const label = DOC_LABELS[ext];
  const image = isImage(path);
  const parts: ReactNode[] = [];
  if (reply.loading)
    parts.push(
      <div key="loading" className="preview-note">
        불러오는 중…
      </div>,
    );
  else if (reply.error)
    parts.push(
      <div key="error" className="preview-note failed">
        {reply.error}
      </div>,
    );
  else if (data) {
    const binary = data.binary === true;
    const pdf = isPdf(data, ext);
    if (binary && !label && !image)
      parts.push(
        <div key="nb" className="preview-note">
          텍스트 파일이 아니라 미리보기를 표시할 수 없어요.
        </div>,
      );
    if (image && (binary || view === "render")) parts.push(<ImageView key="img" path={path} dir={dir} openedAt={target.openedAt} />);
    if (data.document) {
      const kind =
        ext === ".pptx"
          ? " · 슬라이드 미리보기"
          : ext === ".docx"
            ? " · 문서 미리보기"
            : " · 내용 미리보기 (서식은 실제 파일과 다를 수 있어요)";
      parts.push(
        <section key="doc" className="preview-document">
          <div className="preview-doc-bar">
            <span className="preview-doc-label">
              {label ?? "문서"}
              {kind}
            </span>
            <OpenButton path={path} dir={dir} onError={setNote} />
          </div>
          {ext === ".pptx" ? (
            <Suspense fallback={<div className="preview-note">슬라이드를 그리는 중…</div>}>
              <PptxViewer path={path} dir={dir} />
            </Suspense>
          ) : ext === ".docx" ? (
            <Suspense fallback={<div className="preview-note">문서를 그리는 중…</div>}>
              <DocxViewer path={path} dir={dir} />
            </Suspense>
          ) : (
            <MarkdownView text={data.content ?? ""} />
          )}
        </section>,
      );
    } else if (pdf) {
      parts.push(
        <section key="pdf" className="preview-document">
          <div className="preview-doc-bar">
            <span className="preview-doc-label">PDF 문서 · 페이지 미리보기 · {formatBytes(data.size)}</span>
            <OpenButton path={path} dir={dir} onError={setNote} />
          </div>
          <Suspense fallback={<div className="preview-note">PDF 를 여는 중…</div>}>
            <PdfViewer path={path} dir={dir} />
          </Suspense>
        </section>,
      );
    } else if (binary && label) {
      parts.push(
        <div key="made" className="preview-blocked" role="status">
          <div className="preview-blocked-title">{label}가 만들어졌어요</div>
          <p>내용을 읽지 못해 미리보기를 표시할 수 없지만, 아래 버튼으로 열어 확인할 수 있어요. ({formatBytes(data.size)})</p>
          {data.document_error ? <p className="preview-blocked-reason muted">{data.document_error}</p> : null}
          <div className="preview-blocked-actions">
            <OpenButton path={path} dir={dir} onError={setNote} />{" "}
            <button type="button" className="preview-copy clickable" onClick={() => void copyText(path, () => setPathCopied(true))}>
              {pathCopied ? "복사됨" : "경로 복사"}
            </button>
          </div>
          <div className="preview-blocked-url">
            <code>{path}</code>
          </div>
        </div>,
      );
    }
    if (!binary && !pdf) {
      const text = data.content ?? "";
      if (data.truncated)
        parts.push(
          <div key="cut" className="preview-note">
            파일이 커서 앞부분만 표시합니다.
          </div>,
        );
      if (view === "render" && MARKDOWN.has(ext)) parts.push(<MarkdownView key="md" text={text} />);
      else if (view === "source") parts.push(<SourceView key="src" text={text} language={languageOf(path)} />);
      else if (view === "web") {
        // The file's own scripts never run, and it gets no origin: nothing in it reaches the page.
        parts.push(<iframe key="web" className="preview-web" sandbox="" srcDoc={text} title={path + " 미리보기"} />);
      } else if (view === "diff") {
        if (target.beforeTruncated)
          parts.push(
            <div key="bcut" className="preview-note">
              이전 내용이 커서 일부만 비교합니다.
            </div>,
          );
        parts.push(<InlineDiff key="diff" original={before ?? ""} modified={text} language={languageOf(path)} />);
      }
    }
    if (note)
      parts.push(
        <div key="note" className="preview-note failed">
          {note}
        </div>,
      );
  }
  const manager = fileManagerName(navigator.userAgent);
  const textSize = data && data.binary !== true && !isPdf(data, ext) ? formatBytes(data.size) : "";
  return (
    <div className="preview-panel file">
      <div className="preview-head">
        {views.length > 1 ? (
          <div className="preview-tabs" role="tablist" aria-label="보기">
            {views.map((v) => (
              <button
                key={v}
                type="button"
                role="tab"
                aria-selected={v === view}
                className={"preview-tab clickable" + (v === view ? " on" : "")}
                onClick={() => setView(v)}
              >
                {VIEW_LABELS[v]}
              </button>
            ))}
          </div>
        ) : null}
        {embedded ? null : (
          <span className="preview-path" title={path}>
            {path}
          </span>
        )}
        <span className="preview-head-spacer" />
        {textSize ? <span className="preview-size">{textSize}</span> : null}
        <button
          type="button"
          className="preview-icon clickable"
          title="새로고침"
          aria-label="새로고침"
          onClick={() => setReload((r) => r + 1)}
        >
          <Icon name="reload" />
        </button>
        <button
          type="button"
          className={"preview-icon clickable" + (copied ? " copied" : "")}
          title="본문 복사"
          aria-label="본문 복사"
          onClick={() => void copyText(data?.content ?? "", () => setCopied(true))}
        >
          <Icon name={copied ? "done" : "copy"} />
        </button>
        {dir ? null : (
          <button
            type="button"
            className="preview-icon clickable"
            title={manager + "에서 위치 열기"}
            aria-label={manager + "에서 위치 열기"}
            onClick={() => {
              setRevealError("");
              revealWorkspaceFile(path).catch((e) => setRevealError(errorText(e)));
            }}
          >
            <FolderIcon />
          </button>
        )}
        {embedded ? null : (
          <button type="button" className="preview-icon clickable" title="닫기 (Esc)" aria-label="닫기" onClick={onClose}>
            ✕
          </button>
        )}
      </div>
      {revealError ? <div className="preview-note failed preview-reveal-error">{revealError}</div> : null}
      <div
        className={
          "preview-body" +
          (!reply.loading && data && data.binary !== true && !isPdf(data, ext) && (view === "source" || view === "diff") ? " editor" : "")
        }
      >
        {parts}
      </div>
    </div>
  );
}

// A document the page holds itself, an attachment not sent yet: drawn from its bytes, with none
// of the work folder's actions (it is in no folder yet).
function HeldPreview({ target, active, embedded, onClose }: PaneProps) {
  useEscapeCloses(active, onClose);
  const ext = extensionOf(target.path);
  return (
    <div className="preview-panel file">
      <div className="preview-head">
        {embedded ? null : (
          <span className="preview-path" title={target.path}>
            {target.path}
          </span>
        )}
        <span className="preview-head-spacer" />
        {embedded ? null : (
          <button type="button" className="preview-icon clickable" title="닫기 (Esc)" aria-label="닫기" onClick={onClose}>
            ✕
          </button>
        )}
      </div>
      <div className="preview-body">
        <section className="preview-document">
          <div className="preview-doc-bar">
            <span className="preview-doc-label">{(DOC_LABELS[ext] ?? "문서") + " · 문서 미리보기 · 첨부"}</span>
          </div>
          {ext === ".docx" ? (
            <Suspense fallback={<div className="preview-note">문서를 그리는 중…</div>}>
              <DocxViewer path={target.path} bytes={target.local} />
            </Suspense>
          ) : (
            <div className="preview-note">텍스트 파일이 아니라 미리보기를 표시할 수 없어요.</div>
          )}
        </section>
      </div>
    </div>
  );
}

export function PreviewPanel({
  target,
  onClose,
  active = true,
  embedded = false,
}: {
  target: PreviewTarget;
  onClose: () => void;
  active?: boolean;
  embedded?: boolean;
}) {
  const close = useCallback(() => onClose(), [onClose]);
  return target.url !== undefined ? (
    <WebPreview target={target} active={active} embedded={embedded} onClose={close} />
  ) : target.local ? (
    <HeldPreview target={target} active={active} embedded={embedded} onClose={close} />
  ) : (
    <FilePreview target={target} active={active} embedded={embedded} onClose={close} />
  );
}
