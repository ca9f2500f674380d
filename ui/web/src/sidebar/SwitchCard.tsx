// What the transcript area shows while the engine moves to another work folder for a new task.
import type { FolderSwitch } from "../state/settings";
import { homeShorten, lastPathPart } from "./tree";

export function SwitchCard({ sw, queued }: { sw: FolderSwitch; queued: boolean }) {
  return (
    <div className="switch-card" role="status" aria-live="polite">
      <div className="switch-title">{lastPathPart(sw.to)} 에서 새 작업</div>
      <div className="switch-path" title={sw.to}>
        {homeShorten(sw.to)}
      </div>
      <div className="switch-step done">
        <span className="switch-mark">[#]</span> <span className="switch-text">폴더 선택</span>
      </div>
      <div className="switch-step run">
        <span className="switch-mark">[~]</span>{" "}
        <span className="switch-text">
          엔진 준비{" "}
          <span className="switch-note">
            {sw.from ? `${lastPathPart(sw.from)} 에서 쓰던 엔진을 닫고 이 폴더로 새로 띄우는 중` : "이 폴더로 엔진을 띄우는 중"}
          </span>
        </span>
      </div>
      <div className={"switch-step " + (queued ? "queued" : "wait")}>
        <span className="switch-mark">{queued ? "[>]" : "[ ]"}</span>{" "}
        <span className="switch-text">
          지시 시작{" "}
          <span className="switch-note">
            {queued ? "보낸 지시가 대기 중이에요 — 준비가 끝나면 바로 시작해요" : "먼저 적어 두면 준비가 끝나는 대로 바로 시작해요"}
          </span>
        </span>
      </div>
    </div>
  );
}
