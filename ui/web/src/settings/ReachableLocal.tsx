import { LineListSetting } from "./LineListSetting";

// The services of this machine that the agent's commands and dev servers may reach through their
// web proxy, one "host:port" a line (a database or registry on localhost). The rest of the machine
// stays closed to them; other machines on the network need no line.
export function ReachableLocal(p: { entries: string[]; saving: boolean; onSave: (entries: string[]) => void }) {
  return (
    <LineListSetting
      id="agent-reachable-local"
      title="에이전트가 연결할 수 있는 이 컴퓨터의 서비스"
      placeholder={"localhost:5432\n192.168.1.20:8081"}
      rows={2}
      accepts={isHostPort}
      refusal="호스트:포트 꼴로만 적을 수 있어요"
      note={
        "에이전트의 명령과 개발 서버는 이 컴퓨터 자신(localhost와 이 컴퓨터의 주소)에 연결할 수 없어요. 꼭 필요한 서비스만 한 줄에 하나씩 " +
        "호스트:포트로 적어 주세요. 다른 컴퓨터는 적지 않아도 돼요."
      }
      lines={p.entries}
      saving={p.saving}
      onSave={p.onSave}
    />
  );
}

export function isHostPort(text: string): boolean {
  const m = /^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+):(\d{1,5})$/.exec(text);
  if (!m) return false;
  const port = Number(m[2]);
  return port > 0 && port <= 65535;
}
