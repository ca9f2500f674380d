import { useEffect, useState, type ReactNode } from "react";

// A setting that is a list of lines the user types one a line (folders the agent may read, services
// of this machine it may reach): shown as stored, saved as the typed lines without blanks, and a
// line the setting cannot take refused before anything is sent.
export function LineListSetting(p: {
  id: string;
  title: string;
  placeholder: string;
  rows: number;
  accepts: (line: string) => boolean;
  refusal: string;
  note: ReactNode;
  lines: string[];
  saving: boolean;
  onSave: (lines: string[]) => void;
}) {
  const stored = p.lines.join("\n");
  const [text, setText] = useState(stored);
  useEffect(() => setText(stored), [stored]);
  const lines = typedLines(text);
  const bad = lines.filter((l) => !p.accepts(l));
  const changed = lines.join("\n") !== stored;
  return (
    <div className="readable-folders">
      <label className="settings-subtitle" htmlFor={p.id}>
        {p.title}
      </label>
      <textarea
        id={p.id}
        className="settings-textarea"
        rows={p.rows}
        spellCheck={false}
        placeholder={p.placeholder}
        value={text}
        onChange={(e) => setText(e.target.value)}
      />
      {bad.length > 0 && (
        <p className="settings-note error" role="alert">
          {p.refusal}: {bad.join(", ")}
        </p>
      )}
      <button type="button" className="btn sm" disabled={p.saving || !changed || bad.length > 0} onClick={() => p.onSave(lines)}>
        {p.saving ? "[~]" : "[x] 저장"}
      </button>
      <p className="settings-note muted">{p.note}</p>
    </div>
  );
}

export function linesOf(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((f): f is string => typeof f === "string") : [];
}

export function typedLines(text: string): string[] {
  return text
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "");
}
