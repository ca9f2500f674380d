// Small pieces the skill views share: a folder shortened from its head, the two-step delete and
// the foot note that carries a request's result.
import { homeShorten } from "../../sidebar/tree";
import { splitPath } from "./rules";

export function PathText({ path, parts }: { path: string; parts: number }) {
  const { head, tail } = splitPath(homeShorten(path), parts);
  return (
    <span className="sk-path" title={path}>
      <span className="sk-path-head">{head}</span>
      <span className="sk-path-tail">{tail}</span>
    </span>
  );
}

export function DeleteControl(p: { label: string; confirming: boolean; onAsk: () => void; onCancel: () => void; onConfirm: () => void }) {
  if (!p.confirming) {
    return (
      <button type="button" className="btn-link sk-delete" onClick={p.onAsk}>
        {p.label}
      </button>
    );
  }
  return (
    <span className="sk-delete-confirm">
      <button type="button" className="btn sm danger" onClick={p.onConfirm}>
        삭제
      </button>{" "}
      <button type="button" className="btn sm secondary" onClick={p.onCancel}>
        취소
      </button>
    </span>
  );
}

// The last request's failure, else its note, else the view's own hint.
export function FootNote({ error, note, fallback = "" }: { error: string; note: string; fallback?: string }) {
  const text = error ? "[!] " + error : note || fallback;
  return text ? <span className={"sk-note" + (error ? " err" : "")}>{text}</span> : null;
}
