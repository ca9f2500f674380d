// The code editor's views, in a module of their own that the page loads only when one is first
// shown: a read-only source view, the side-by-side change of a diff card and the inline change of a
// file preview. The editor is the one bundled into the page; nothing is fetched from elsewhere.
import { useEffect, useRef } from "react";
import * as monaco from "monaco-editor";

const FONT = "JetBrains Mono, ui-monospace, monospace";
const ORIGINAL_LABEL = "바뀌기 전 내용";
const MODIFIED_LABEL = "바뀐 뒤 내용";

const COMMON: monaco.editor.IEditorOptions = {
  readOnly: true,
  minimap: { enabled: false },
  scrollBeyondLastLine: false,
  fontSize: 12,
  fontFamily: FONT,
  automaticLayout: true,
  // The text area input keeps the names given below; the newer edit context drops them.
  editContext: false,
};

export function SourceView({ text, language }: { text: string; language: string }) {
  const host = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (!host.current) return;
    const model = monaco.editor.createModel(text, language);
    const ed = monaco.editor.create(host.current, {
      ...COMMON,
      model,
      theme: "vs",
      ariaLabel: "파일 원문",
      overviewRulerLanes: 0,
      overviewRulerBorder: false,
    });
    return () => {
      ed.dispose();
      model.dispose();
    };
  }, [text, language]);
  return <div className="preview-editor" ref={host} />;
}

function DiffView({
  original,
  modified,
  language,
  sideBySide,
  className,
  height,
}: {
  original: string;
  modified: string;
  language: string;
  sideBySide: boolean;
  className: string;
  height?: number;
}) {
  const host = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (!host.current) return;
    const a = monaco.editor.createModel(original, language);
    const b = monaco.editor.createModel(modified, language);
    const ed = monaco.editor.createDiffEditor(host.current, {
      ...COMMON,
      theme: "vs",
      renderSideBySide: sideBySide,
      useInlineViewWhenSpaceIsLimited: false,
      renderOverviewRuler: sideBySide,
      originalEditable: false,
      originalAriaLabel: ORIGINAL_LABEL,
      modifiedAriaLabel: MODIFIED_LABEL,
    });
    ed.setModel({ original: a, modified: b });
    // Each side's input is named; the diff editor does not hand its two names on to them.
    ed.getOriginalEditor().updateOptions({ ariaLabel: ORIGINAL_LABEL });
    ed.getModifiedEditor().updateOptions({ ariaLabel: MODIFIED_LABEL });
    for (const [side, label] of [
      [".original-in-monaco-diff-editor", ORIGINAL_LABEL],
      [".modified-in-monaco-diff-editor", MODIFIED_LABEL],
    ])
      for (const input of host.current.querySelectorAll(`${side} textarea, ${side} .native-edit-context`))
        if (!input.getAttribute("aria-label")) input.setAttribute("aria-label", label);
    return () => {
      ed.dispose();
      a.dispose();
      b.dispose();
    };
  }, [original, modified, language, sideBySide]);
  return <div className={className} ref={host} style={height ? { height } : undefined} />;
}

export function SideBySideDiff(p: { original: string; modified: string; language: string; height: number }) {
  return <DiffView {...p} sideBySide className="diff-editor" />;
}

export function InlineDiff(p: { original: string; modified: string; language: string }) {
  return <DiffView {...p} sideBySide={false} className="preview-diff" />;
}
