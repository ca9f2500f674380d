// A settings change the assistant asks to make, shown line by line with the files it would write.
import { useState } from "react";
import type { ChangeFile, ChangeRequest } from "../api/types";
import { homeShorten } from "../sidebar/tree";
import { cardLines, cardTexts } from "./changeRequest";
import { fileRows } from "./diff";
import { Counter, type Decide } from "./GateCounter";

function fileSummary(f: ChangeFile): string {
  const parts = [f.status === "new" ? "새 파일" : f.status === "deleted" ? "삭제" : "수정"];
  if (typeof f.lines === "number") parts.push(f.lines + "줄");
  if (f.exec) parts.push("실행 파일");
  return parts.join(" · ");
}

function FileBlock({ file, first }: { file: ChangeFile; first: boolean }) {
  const [open, setOpen] = useState(first);
  const [all, setAll] = useState(false);
  const rows = open ? fileRows(file, all) : [];
  return (
    <div className="rq-file">
      <button type="button" className="rq-file-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? "[-]" : "[+]"} {file.path ?? ""} <span className="rq-file-sum">{fileSummary(file)}</span>
      </button>
      {open ? (
        <div className="rq-diff">
          {rows.map((r, k) =>
            r.more ? (
              <button type="button" key={k} className="rq-line more" onClick={() => setAll(true)}>
                {"  … " + r.text}
              </button>
            ) : (
              <div key={k} className={"rq-line" + (r.sign === "+" ? " add" : r.sign === "-" ? " del" : "")}>
                {r.sign === "…" ? "  … " + r.text : r.sign + " " + r.text}
              </div>
            ),
          )}
        </div>
      ) : null}
    </div>
  );
}

export function ChangeRequestCard({ change, waiting, onDecide }: { change: ChangeRequest; waiting?: number; onDecide: Decide }) {
  const t = cardTexts(change);
  const target = typeof change.target === "string" ? change.target : "";
  const files = Array.isArray(change.files) ? change.files.filter((f) => f && typeof f === "object") : [];
  return (
    <section className="gate-banner rq" role="region" aria-label={t.title}>
      <div className="gb-head">
        <span className="gb-badge">[!]</span>
        <span className="gb-title">{t.title}</span>
        <Counter waiting={waiting} />
      </div>
      <div className="rq-name">
        <span className="gb-kind">{t.badge}</span> <strong>{change.name ?? ""}</strong>{" "}
        {target ? (
          <span className="rq-target" title={target}>
            {homeShorten(target)}
          </span>
        ) : null}
      </div>
      <div className="rq-body">
        {cardLines(change).map((l, k) => (
          <div key={k} className="rq-line-field">
            <span className="rq-label">{l.label ?? ""}</span> {l.code ? <code>{l.value ?? ""}</code> : <span>{l.value ?? ""}</span>}
            {l.masked ? (
              <>
                {" = "}
                <span className="rq-masked" title="값은 가려져 있어요">
                  ••••••••
                </span>
              </>
            ) : null}
          </div>
        ))}
        {files.map((f, k) => (
          <FileBlock key={(f.path ?? "") + ":" + k} file={f} first={k === 0} />
        ))}
        {change.warning ? <div className="rq-warn">{change.warning}</div> : null}
      </div>
      <div className="gb-actions">
        <span className="gb-question">{t.question}</span>
        <button type="button" className="btn" onClick={() => onDecide("once", "")}>
          {t.confirm}
        </button>
        <button type="button" className="btn secondary end" onClick={() => onDecide("reject", "")}>
          거부
        </button>
      </div>
    </section>
  );
}
