// The code lane's status banners above the composer.
export function GitMissingBanner({ busy, onInstall }: { busy: boolean; onInstall: () => void }) {
  return (
    <div className="gate-banner git-missing" role="status">
      <span>
        [!] git 이 없어 <strong>검증 루프가 꺼져 있습니다</strong> — 되돌리기 · 턴 diff · 평가자를 쓸 수 없어요. 생산자는 그대로 돌고, chat
        레인은 영향이 없습니다.
      </span>
      <button type="button" className="btn secondary sm" disabled={busy} onClick={onInstall}>
        {busy ? "[~] 여는 중…" : "[↓] git 설치하기"}
      </button>
    </div>
  );
}

export function LaneStatusBanner({ text }: { text: string }) {
  return text ? <div className="warn-banner lane-status">[!] {text}</div> : null;
}

export function UnsandboxedBanner({ text, onSettings }: { text: string; onSettings: () => void }) {
  if (!text) return null;
  return (
    <div className="gate-banner unsandboxed" role="status">
      <span>[!] {text}</span>
      <button type="button" className="btn secondary sm" onClick={onSettings}>
        [→] 설정 &gt; 일반
      </button>
    </div>
  );
}

export function SkippedFolderBanner({ lines }: { lines: string[] }) {
  if (lines.length === 0) return null;
  return (
    <div className="warn-banner skipped-folder">
      {lines.map((l, k) => (
        <div key={k}>{l}</div>
      ))}
    </div>
  );
}
