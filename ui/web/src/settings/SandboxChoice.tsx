// The choice to run the coding agent without its sandbox on a machine that cannot make one. It is
// off until the user turns it on, and turning it on is always asked first with the plain warning
// of what it opens to the agent's commands, wherever the choice is offered (the settings and the
// card of a code task that was refused).
import { useState } from "react";

export const UNSANDBOXED_WARNING =
  "샌드박스 없이 실행하면 에이전트가 돌리는 명령이 내가 읽을 수 있는 모든 것을 읽을 수 있어요 — SSH 키, API 키, 도브릭 설정, 다른 폴더의 파일까지요.";
export const ALLOW_UNSANDBOXED = "샌드박스 없이 실행 허용";
export const SANDBOX_SWITCH_LABEL = "샌드박스를 만들 수 없는 컴퓨터에서 샌드박스 없이 에이전트 실행하기";

export function AllowUnsandboxedConfirm({ onAllow, onCancel }: { onAllow: () => void; onCancel: () => void }) {
  return (
    <div className="settings-confirm sandbox-confirm" role="alertdialog" aria-label="샌드박스 없이 실행 확인">
      <p>코딩 에이전트를 샌드박스 없이 실행할까요?</p>
      <p>{UNSANDBOXED_WARNING}</p>
      <p className="muted">믿을 수 있는 작업에만 허용하고, 설정 &gt; 일반에서 언제든 끌 수 있어요.</p>
      <button type="button" className="btn sm danger" onClick={onAllow}>
        {ALLOW_UNSANDBOXED}
      </button>{" "}
      <button type="button" className="btn sm secondary" onClick={onCancel}>
        취소
      </button>
    </div>
  );
}

// What the settings say of the sandbox on this machine now.
function sandboxState(p: { unavailable: string; unsandboxed: boolean }): string {
  if (p.unsandboxed) return "[!] 지금 코딩 에이전트가 샌드박스 없이 돌고 있어요.";
  if (p.unavailable) return "[!] 이 컴퓨터에서는 샌드박스를 만들 수 없어 코딩 에이전트를 띄우지 않았어요.";
  return "";
}

export function SandboxSwitch(p: {
  allowed: boolean;
  saving: boolean;
  // Why the sandbox cannot be made here; "" when it can.
  unavailable: string;
  unsandboxed: boolean;
  onAllowed: (on: boolean) => void;
}) {
  const [confirming, setConfirming] = useState(false);
  const state = sandboxState(p);
  return (
    <>
      <label className="radio-row">
        <input
          type="checkbox"
          checked={p.allowed}
          disabled={p.saving || confirming}
          onChange={(e) => (e.target.checked ? setConfirming(true) : p.onAllowed(false))}
        />{" "}
        {SANDBOX_SWITCH_LABEL}
      </label>
      {confirming ? (
        <AllowUnsandboxedConfirm
          onAllow={() => {
            setConfirming(false);
            p.onAllowed(true);
          }}
          onCancel={() => setConfirming(false)}
        />
      ) : null}
      {state ? (
        <p className="settings-note sandbox-state" role="status">
          {state}
          {p.unavailable ? <span className="muted"> 원인: {p.unavailable}</span> : null}
        </p>
      ) : null}
      <p className="settings-note muted">
        코딩 에이전트와 그 명령은 샌드박스 안에서 돌아 내 키와 설정, 작업 폴더 밖의 파일에 닿지 못해요. 샌드박스를 만들 수 있는 컴퓨터에서는
        이 설정과 상관없이 늘 샌드박스 안에서 돌아요.
      </p>
    </>
  );
}
