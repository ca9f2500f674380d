import { useEffect, useState } from "react";
import { readableFolders } from "./ReadableFolders";

// The services of this machine that the agent's commands and dev servers may reach through their
// web proxy, one "host:port" a line (a database or registry on localhost). The rest of the machine
// stays closed to them; other machines on the network need no line.
export function ReachableLocal(p: { entries: string[]; saving: boolean; onSave: (entries: string[]) => void }) {
  const stored = p.entries.join("\n");
  const [text, setText] = useState(stored);
  useEffect(() => setText(stored), [stored]);
  const entries = readableFolders(text);
  const bad = entries.filter((e) => !isHostPort(e));
  const changed = entries.join("\n") !== stored;
  return (
    <div className="readable-folders">
      <label className="settings-subtitle" htmlFor="agent-reachable-local">
        에이전트가 연결할 수 있는 이 컴퓨터의 서비스
      </label>
      <textarea
        id="agent-reachable-local"
        className="settings-input"
        rows={2}
        spellCheck={false}
        placeholder={"localhost:5432\n192.168.1.20:8081"}
        value={text}
        onChange={(e) => setText(e.target.value)}
      />
      {bad.length > 0 && (
        <p className="settings-note error" role="alert">
          호스트:포트 꼴로만 적을 수 있어요: {bad.join(", ")}
        </p>
      )}
      <button type="button" className="btn sm" disabled={p.saving || !changed || bad.length > 0} onClick={() => p.onSave(entries)}>
        {p.saving ? "[~]" : "[x] 저장"}
      </button>
      <p className="settings-note muted">
        에이전트의 명령과 개발 서버는 이 컴퓨터 자신(localhost와 이 컴퓨터의 주소)에 연결할 수 없어요. 꼭 필요한 서비스만 한 줄에 하나씩
        호스트:포트로 적어 주세요. 다른 컴퓨터는 적지 않아도 돼요.
      </p>
    </div>
  );
}

export function isHostPort(text: string): boolean {
  const m = /^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+):(\d{1,5})$/.exec(text);
  if (!m) return false;
  const port = Number(m[2]);
  return port > 0 && port <= 65535;
}
