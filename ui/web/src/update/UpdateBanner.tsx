// The update notice at the foot of the sidebar: progress, install, restart, failure, and the
// warning when this version is no longer supported for plan models.
import { memo, useState } from "react";
import { openVersionDownload } from "../api/client";
import type { VersionInfo } from "../api/types";
import { KEYS, readStored, writeStored } from "../state/storage";
import { amountText, progressPercent, type UpdateState } from "./updateFlow";

export interface UpdateBannerProps {
  info: VersionInfo | null;
  update: UpdateState;
  onStart: () => void;
  onCancel: () => void;
  onRestart: () => void;
}

type Tone = "info" | "ok" | "fail" | "warn";

function Frame(p: { cls: string; tone: Tone; badge: string; title: string; children?: React.ReactNode }) {
  return (
    <div className={p.cls} role="status">
      <div className="update-banner-head">
        <span className={"badge " + p.tone}>{p.badge}</span> <span className="update-banner-title">{p.title}</span>
      </div>
      {p.children}
    </div>
  );
}

export const UpdateBanner = memo(function UpdateBanner({ info, update, onStart, onCancel, onRestart }: UpdateBannerProps) {
  const [dismissed, setDismissed] = useState<string | null>(() => readStored(KEYS.updateDismissed));
  const dismiss = (version: string) => {
    writeStored(KEYS.updateDismissed, version);
    setDismissed(version);
  };
  const web = () => void openVersionDownload();

  switch (update.kind) {
    case "downloading": {
      const pct = progressPercent(update.received, update.total);
      return (
        <Frame cls="update-banner busy" tone="info" badge="[↓]" title={"받는 중 " + update.version}>
          {pct !== null ? (
            <div className="update-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
              <div className="update-progress-fill" style={{ width: pct + "%" }} />
            </div>
          ) : null}
          <div className="update-banner-summary">{amountText(update.received, update.total)}</div>
          <div className="update-banner-actions">
            <button type="button" className="btn-link" onClick={onCancel}>
              취소
            </button>
          </div>
        </Frame>
      );
    }
    case "held":
      return (
        <Frame cls="update-banner busy" tone="info" badge="[~]" title="작업이 끝나면 설치해요">
          <div className="update-banner-summary">{update.version + " 을 받아 뒀어요. 실행 중인 작업은 끊지 않아요."}</div>
          <div className="update-banner-actions">
            <button type="button" className="btn-link" onClick={onCancel}>
              취소
            </button>
          </div>
        </Frame>
      );
    case "installing":
      return (
        <Frame cls="update-banner busy" tone="info" badge="[~]" title="설치 중">
          <div className="update-banner-summary">잠시만 기다려 주세요.</div>
        </Frame>
      );
    case "ready":
      return (
        <Frame cls="update-banner done" tone="ok" badge="[#]" title={update.version + " 준비됨"}>
          <div className="update-banner-summary">다시 시작하면 적용돼요.</div>
          <div className="update-banner-actions">
            <button type="button" className="btn sm" onClick={onRestart}>
              다시 시작
            </button>
            <button type="button" className="btn-link" onClick={() => dismiss(update.version)}>
              나중에
            </button>
          </div>
        </Frame>
      );
    case "failed":
      return (
        <Frame cls="update-banner blocking" tone="fail" badge="[!]" title="받지 못했어요">
          <div className="update-banner-summary">연결을 확인하고 다시 시도해 주세요.</div>
          <div className="update-banner-actions">
            <button type="button" className="btn sm" onClick={onStart}>
              다시 시도
            </button>
            {info?.download_url ? (
              <button type="button" className="btn-link" onClick={web}>
                웹에서 받기
              </button>
            ) : null}
          </div>
        </Frame>
      );
    case "notInstalled":
      return (
        <Frame cls="update-banner blocking" tone="fail" badge="[!]" title="설치하지 못했어요 — 지금 버전으로 계속 써요">
          <div className="update-banner-summary">{update.version + " 은 설치되지 않았어요. 다시 받아도 같을 수 있어요."}</div>
          <div className="update-banner-actions">
            {info?.download_url ? (
              <button type="button" className="btn-link" onClick={web}>
                웹에서 받기
              </button>
            ) : null}
            <button type="button" className="btn-link" onClick={onCancel}>
              닫기
            </button>
          </div>
        </Frame>
      );
    default:
      break;
  }
  if (info?.status === "unsupported") {
    const action = update.kind === "available" ? onStart : info.download_url ? web : null;
    return (
      <Frame cls="update-banner blocking" tone="fail" badge="[!]" title="업데이트 필요">
        <div className="update-banner-summary">{(info.current ?? "") + " 은 지원이 끝나 요금제 모델을 쓸 수 없어요."}</div>
        {action ? (
          <div className="update-banner-actions">
            <button type="button" className="btn sm" onClick={action}>
              업데이트
            </button>
          </div>
        ) : null}
      </Frame>
    );
  }
  if (update.kind === "available" && update.version !== dismissed) {
    return (
      <Frame cls="update-banner" tone="warn" badge="[!]" title={"새 버전 " + update.version}>
        <div className="update-banner-summary">지금 버전도 계속 쓸 수 있어요.</div>
        <div className="update-banner-actions">
          <button type="button" className="btn sm secondary" onClick={onStart}>
            업데이트
          </button>
          <button type="button" className="btn-link" onClick={() => dismiss(update.version)}>
            나중에
          </button>
        </div>
      </Frame>
    );
  }
  return null;
});
