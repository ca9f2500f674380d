import { LineListSetting } from "./LineListSetting";

// The folders besides the work folder and the toolchains that the coding agent and its commands
// may read, one a line: from / or from the home (~/). The rest of the home stays hidden.
export function ReadableFolders(p: { folders: string[]; saving: boolean; onSave: (folders: string[]) => void }) {
  return (
    <LineListSetting
      id="agent-readable-folders"
      title="에이전트가 읽을 수 있는 폴더"
      placeholder="한 줄에 하나씩 (예: ~/shared-data)"
      rows={3}
      accepts={(f) => f.startsWith("/") || f.startsWith("~/")}
      refusal="/ 또는 ~/로 시작하는 폴더만 적을 수 있어요"
      note={
        "홈 폴더에서는 빌드 도구 폴더(.cargo, .rustup, go, .nvm, .pyenv, .m2 등)만 읽기 전용으로 보여요. 그 밖에 에이전트와 그 명령이 읽어야 " +
        "하는 폴더를 한 줄에 하나씩 적어 주세요. 적은 폴더는 읽기만 할 수 있어요."
      }
      lines={p.folders}
      saving={p.saving}
      onSave={p.onSave}
    />
  );
}
