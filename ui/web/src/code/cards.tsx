// The cards of the three code-lane entries: a turn's diff, the agent's completion report and the
// hard checks run after a turn.
import { memo, useMemo, useState } from "react";
import { MarkdownView } from "../chat/MarkdownView";
import { SideBySideDiff } from "../editor/lazy";
import { languageOf } from "../editor/languages";
import { parseGitDiff } from "./gitDiff";

const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function diffHeight(original: string, modified: string): number {
  const lines = Math.max(original.split("\n").length, modified.split("\n").length);
  return Math.min(360, 40 + 18 * lines);
}

export const DiffCard = memo(function DiffCard({ payload, only }: { payload: Record<string, unknown> | null | undefined; only?: string }) {
  const [open, setOpen] = useState(true);
  const diff = str(payload?.diff);
  const files = useMemo(() => {
    const all = parseGitDiff(diff);
    if (!only) return all;
    const mine = all.filter((f) => f.file === only);
    return mine.length ? mine : all;
  }, [diff, only]);
  if (!diff || files.length === 0) {
    return (
      <div className="entry diff-card">
        <div className="card-title">산출물 diff</div>
        <div className="muted">[ ] 빈 diff — 변경 없음</div>
      </div>
    );
  }
  const label = files.length === 1 ? files[0].file : files.length + "개 파일";
  return (
    <div className="entry diff-card">
      <button type="button" className="card-title clickable" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? "[-]" : "[+]"} 산출물 diff · {label}
      </button>
      {open
        ? files.map((f, i) => (
            <div className="diff-file" key={i}>
              <div className="diff-file-name">{f.file}</div>
              {f.binary ? (
                <div className="muted diff-binary">바이너리 파일</div>
              ) : (
                <SideBySideDiff
                  original={f.original}
                  modified={f.modified}
                  language={languageOf(f.file)}
                  height={diffHeight(f.original, f.modified)}
                />
              )}
            </div>
          ))
        : null}
    </div>
  );
});

export function ReportCard({ report }: { report: Record<string, unknown> | null | undefined }) {
  const done = report?.done === true;
  const changed = Array.isArray(report?.changed_files) ? report.changed_files.filter((f): f is string => typeof f === "string") : [];
  const assumptions = Array.isArray(report?.assumptions) ? report.assumptions.filter((a): a is string => typeof a === "string") : [];
  return (
    <div className="entry report-card">
      <div className="card-title">
        생산 완료 보고 <span className={"badge " + (done ? "ok" : "warn")}>{done ? "[done]" : "[미완]"}</span>
      </div>
      <MarkdownView text={str(report?.summary)} />
      {changed.length ? <div className="report-changed">변경: {changed.join(", ")}</div> : null}
      {assumptions.length ? (
        <div className="assumptions">
          {assumptions.map((a, i) => (
            <div key={i}>[-] 가정: {a}</div>
          ))}
        </div>
      ) : null}
    </div>
  );
}

interface Check {
  name: string;
  cmd: string;
  pass: boolean;
  output: string;
}

export function CheckCard({ result }: { result: Record<string, unknown> | null | undefined }) {
  const checks: Check[] = Array.isArray(result?.checks)
    ? result.checks.map((c) => {
        const o = (c ?? {}) as Record<string, unknown>;
        return { name: str(o.name), cmd: str(o.cmd), pass: o.pass === true, output: str(o.output) };
      })
    : [];
  if (checks.length === 0) return null;
  const pass = result?.pass === true;
  return (
    <div className="entry check-card">
      <div className="card-title">
        실행 검증 <span className={"badge " + (pass ? "ok" : "fail")}>{pass ? "[pass]" : "[fail]"}</span>
        {result?.regression === true ? <span className="badge fail"> [REGRESSION]</span> : null}
      </div>
      {checks.map((c, i) => (
        <details key={i} className={"check " + (c.pass ? "pass" : "fail")}>
          <summary>
            {c.pass ? "[#]" : "[!]"} {c.name} <code className="check-cmd">{c.cmd}</code>
          </summary>
          {c.output ? <pre className="check-output">{c.output}</pre> : null}
        </details>
      ))}
    </div>
  );
}
