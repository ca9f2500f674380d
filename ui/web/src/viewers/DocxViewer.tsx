// A Word document of the work folder drawn as pages, headers, footers and footnotes included.
import { useEffect, useRef, useState } from "react";
import { readWorkspaceBytes } from "../api/client";

// bytes: a document the page holds itself (an attachment not sent yet), read from nowhere.
export default function DocxViewer({ path, dir, bytes: held }: { path: string; dir?: string; bytes?: Uint8Array }) {
  const host = useRef<HTMLDivElement | null>(null);
  const [state, setState] = useState<{ busy: boolean; error: string }>({ busy: true, error: "" });
  useEffect(() => {
    let live = true;
    const el = host.current;
    setState({ busy: true, error: "" });
    el?.replaceChildren();
    (async () => {
      try {
        const [{ renderAsync }, bytes] = await Promise.all([import("docx-preview"), held ?? readWorkspaceBytes(path, dir)]);
        if (!live || !el) return;
        await renderAsync(bytes, el, el, {
          inWrapper: true,
          ignoreWidth: true,
          ignoreHeight: true,
          ignoreFonts: true,
          breakPages: true,
          renderHeaders: true,
          renderFooters: true,
          renderFootnotes: true,
          useBase64URL: false,
        });
        if (live) setState({ busy: false, error: "" });
      } catch (e) {
        if (live) setState({ busy: false, error: e instanceof Error ? e.message : String(e) });
      }
    })();
    return () => {
      live = false;
      el?.replaceChildren();
    };
  }, [path, dir, held]);
  return (
    <>
      {state.busy ? <div className="preview-note">문서를 그리는 중…</div> : null}
      {state.error ? <div className="preview-note failed">{state.error}</div> : null}
      {/* Links inside a document never take the window elsewhere. */}
      <div className="docx-host" ref={host} onClickCapture={(ev) => (ev.target as Element).closest?.("a") && ev.preventDefault()} />
    </>
  );
}
