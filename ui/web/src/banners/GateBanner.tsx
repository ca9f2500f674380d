// The question a running task waits on, drawn above the composer: a permission question of the
// coding agent, a settings change to review, or the evaluator's request.
import type { PermissionRequest } from "../api/types";
import { isChangeRequest } from "./changeRequest";
import { ChangeRequestCard } from "./ChangeRequestCard";
import { Counter, type Decide } from "./GateCounter";

interface Props {
  reason: string;
  permission?: PermissionRequest;
  waiting?: number;
  onDecide: Decide;
}

export function GateBanner({ reason, permission, waiting, onDecide }: Props) {
  if (reason === "permission") {
    if (isChangeRequest(permission)) return <ChangeRequestCard change={permission.change} waiting={waiting} onDecide={onDecide} />;
    return <PermissionBanner permission={permission ?? {}} waiting={waiting} onDecide={onDecide} />;
  }
  const cap = reason === "cap-fallback";
  return (
    <section className={"gate-banner" + (cap ? " cap" : "")} role="region" aria-label={cap ? "자동 진행 한도 도달" : "평가자 · 수정 요청"}>
      <div className="gb-head">
        <span className="gb-badge warn">[!]</span>
        <span className="gb-title">{cap ? "자동 진행 한도 도달" : "평가자 · 수정 요청"}</span>
      </div>
      <div className="gb-actions">
        <span className="gb-question">{cap ? "자동으로는 여기까지입니다. 이대로 수락할까요?" : "이대로 수정시킬까요?"}</span>
        <button type="button" className="btn" onClick={() => onDecide("accept", "")}>
          수락
        </button>
        <button type="button" className="btn secondary end" onClick={() => onDecide("end", "")}>
          종료
        </button>
      </div>
    </section>
  );
}

function PermissionBanner({ permission: p, waiting, onDecide }: { permission: PermissionRequest; waiting?: number; onDecide: Decide }) {
  const assemble = p.permission === "assemble_write";
  const patterns = Array.isArray(p.patterns) ? p.patterns.filter((x) => typeof x === "string") : [];
  return (
    <section className="gate-banner perm" role="region" aria-label="권한 확인">
      <div className="gb-head">
        <span className="gb-badge">[!]</span>
        <span className="gb-title">권한 확인</span>
        <Counter waiting={waiting} />
      </div>
      <div className="gb-perm-target">
        <span className="gb-kind">{assemble ? "어셈블 파일 반영" : (p.permission ?? "")}</span>
        {patterns.length > 0 ? <code>{patterns.join(", ")}</code> : null}
      </div>
      {typeof p.actor === "string" && p.actor ? <div className="gb-summary">{p.actor}</div> : null}
      {typeof p.diff === "string" && p.diff ? (
        <details className="gb-more">
          <summary>작성된 변경 확인</summary>
          <pre>{p.diff}</pre>
        </details>
      ) : null}
      <div className="gb-actions">
        <span className="gb-question">
          {assemble ? "참여 모델의 변경을 원본에 반영할까요?" : "생산자가 이 작업을 하려 합니다. 허용할까요?"}
        </span>
        <button type="button" className="btn" onClick={() => onDecide("once", "")}>
          이번만
        </button>
        <button type="button" className="btn secondary" onClick={() => onDecide("always", "")}>
          항상
        </button>
        <button type="button" className="btn secondary end" onClick={() => onDecide("reject", "")}>
          거부
        </button>
      </div>
    </section>
  );
}
