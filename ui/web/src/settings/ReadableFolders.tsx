import { useEffect, useState } from "react";

// The folders besides the work folder and the toolchains that the coding agent and its commands
// may read, one a line: from / or from the home (~/). The rest of the home stays hidden.
export function ReadableFolders(p: { folders: string[]; saving: boolean; onSave: (folders: string[]) => void }) {
  const stored = p.folders.join("\n");
  const [text, setText] = useState(stored);
  useEffect(() => setText(stored), [stored]);
  const folders = readableFolders(text);
  const bad = folders.filter((f) => !f.startsWith("/") && !f.startsWith("~/"));
  const changed = folders.join("\n") !== stored;
  return (
    <div className="readable-folders">
      <label className="settings-subtitle" htmlFor="agent-readable-folders">
        에이전트가 읽을 수 있는 폴더
      </label>
      <textarea
        id="agent-readable-folders"
        className="settings-textarea"
        rows={3}
        spellCheck={false}
        placeholder={"한 줄에 하나씩 (예: ~/shared-data)"}
        value={text}
        onChange={(e) => setText(e.target.value)}
      />
      {bad.length > 0 && (
        <p className="settings-note error" role="alert">
          / 또는 ~/로 시작하는 폴더만 적을 수 있어요: {bad.join(", ")}
        </p>
      )}
      <button type="button" className="btn sm" disabled={p.saving || !changed || bad.length > 0} onClick={() => p.onSave(folders)}>
        {p.saving ? "[~]" : "[x] 저장"}
      </button>
      <p className="settings-note muted">
        홈 폴더에서는 빌드 도구 폴더(.cargo, .rustup, go, .nvm, .pyenv, .m2 등)만 읽기 전용으로 보여요. 그 밖에 에이전트와 그 명령이 읽어야
        하는 폴더를 한 줄에 하나씩 적어 주세요. 적은 폴더는 읽기만 할 수 있어요.
      </p>
    </div>
  );
}

export function foldersOf(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((f): f is string => typeof f === "string") : [];
}

export function readableFolders(text: string): string[] {
  return text
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "");
}
