// The settings dialog and its eight sections. What it shows of the settings and how it saves them
// is its SettingsSession's (state/settings.ts), made afresh on every opening like the dialog, so
// nothing typed here (keys included) outlives a closing; keys never leave the dialog except in the
// body of the settings route.
import { lazy, Suspense, useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import * as client from "../api/client";
import type { AuthStatus, EngineFacts } from "../api/types";
import { SettingsSession } from "../state/settings";
import { McpSettings } from "./McpSettings";
import { SandboxSwitch } from "./SandboxChoice";
import { ModelsSection, type KeyInput } from "./ModelsSection";
import { SkillsPanel } from "./skills/SkillsPanel";
import { DeviceList, UsageSection } from "./AccountSections";
import { enabledOf, isSection, providersOf, SECTIONS, sectionMarker, webSearchStatus, type SectionId } from "./models";
import { SIGNED_OUT, SubscriptionPanel } from "../subscription/SubscriptionPanel";
import { useSubscription } from "../subscription/useSubscription";
import { Modal } from "../components/Modal";
import type { SettingsApi } from "./api";
import "./settings.css";
import { enterPressed } from "../components/keys";
import { instructionsTooLong } from "./profile";
import { ReachableLocal } from "./ReachableLocal";
import { linesOf } from "./LineListSetting";
import { ReadableFolders } from "./ReadableFolders";

const LicensePanel = lazy(() => import("./LicensePanel"));

export interface SettingsModalProps {
  facts: EngineFacts | null;
  auth: AuthStatus | null;
  initialSection?: string;
  conversations: number;
  // A task holds the run slot: the settings route refuses every save until it ends.
  locked?: boolean;
  onClose: () => void;
  onSaved: (facts: EngineFacts) => void;
  onLogout: () => void;
  onDeleteAll: () => void;
  api?: SettingsApi;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

export const LOCKED_NOTE = "[!] 작업이 실행 중이라 설정을 바꿀 수 없어요. 작업이 끝나면 저장할 수 있어요.";

export function SettingsModal(p: SettingsModalProps) {
  const api = p.api ?? client;
  const [section, setSection] = useState<SectionId>(isSection(p.initialSection) ? p.initialSection : "models");
  const onSaved = useRef(p.onSaved);
  onSaved.current = p.onSaved;
  const [session] = useState(() => new SettingsSession(api, p.facts, (f) => onSaved.current(f)));
  const { facts, copy, callname, instructions, saving, error, checking, skillsOn } = useSyncExternalStore(
    session.subscribe,
    session.getSnapshot,
  );
  const [keyInputs, setKeyInputs] = useState<Record<string, KeyInput>>({});

  useEffect(() => session.open(), [session]);

  const busy = saving > 0;
  const mcpOn = copy.mcp.filter((s) => s.enabled).length;
  const hasKey = !!facts?.has_key;
  const signedIn = !!p.auth?.logged_in;
  const subscription = useSubscription({ signedIn, shown: section === "subscription", api });

  let body: ReactNode;
  switch (section) {
    case "profile":
      body = (
        <ProfileSection
          auth={p.auth}
          api={api}
          callname={callname}
          instructions={instructions}
          onCallname={session.setCallname}
          onInstructions={session.setInstructions}
          saving={busy}
          onSave={() => void session.saveProfile()}
          onLogout={p.onLogout}
        />
      );
      break;
    case "subscription":
      body = (
        <section className="settings-section">
          <SubscriptionPanel {...subscription} />
        </section>
      );
      break;
    case "usage":
      body = <UsageSection signedIn={signedIn} api={api} />;
      break;
    case "models":
      body = (
        <ModelsSection
          catalog={copy.catalog}
          providers={providersOf(copy.settings)}
          enabled={enabledOf(copy.settings)}
          sourcePriority={text(copy.settings.source_priority)}
          discovery={copy.discovery}
          saving={busy}
          checking={checking}
          inputs={keyInputs}
          onInputs={setKeyInputs}
          onError={session.setError}
          onSave={session.save}
          onRecheck={(id) => void session.recheck(id)}
        />
      );
      break;
    case "mcp":
      body = <McpSettings servers={copy.mcp} saving={busy} onSave={session.saveMcp} api={api} />;
      break;
    case "skills":
      body = <SkillsPanel api={api} onCount={session.setSkillsOn} />;
      break;
    case "general":
      body = (
        <GeneralSection
          facts={facts}
          conversations={p.conversations}
          saving={busy}
          onSaveTavily={(key) => session.save({ tavily_api_key: key })}
          credentialsVisible={copy.settings.agent_credentials_visible === true}
          onCredentialsVisible={(on) => void session.save({ agent_credentials_visible: on })}
          unsandboxedAllowed={copy.settings.agent_without_sandbox === true}
          onUnsandboxedAllowed={(on) => void session.save({ agent_without_sandbox: on })}
          readableFolders={linesOf(copy.settings.agent_readable_folders)}
          onReadableFolders={(folders) => void session.save({ agent_readable_folders: folders })}
          reachableLocal={linesOf(copy.settings.agent_reachable_local)}
          onReachableLocal={(entries) => void session.save({ agent_reachable_local: entries })}
          onDeleteAll={p.onDeleteAll}
        />
      );
      break;
    case "licenses":
      body = (
        <Suspense fallback={<LicenseLoading />}>
          <LicensePanel />
        </Suspense>
      );
      break;
  }

  return (
    <Modal label="설정" className="settings-modal" onClose={p.onClose}>
      <div className="modal-head">
        <span className="modal-title">설정</span>
        <button type="button" className="btn-link modal-close" title="닫기" aria-label="[x] 닫기" onClick={p.onClose}>
          [x]
        </button>
      </div>
      <div className="settings-layout">
        <nav className="settings-nav" aria-label="설정 항목">
          {SECTIONS.map((s) => (
            <button
              key={s.id}
              type="button"
              className={"settings-nav-item" + (s.id === section ? " on" : "")}
              aria-current={s.id === section ? "page" : undefined}
              onClick={() => setSection(s.id)}
            >
              <span className="nav-mark">{sectionMarker(s.id, { hasKey, mcpOn, skillsOn })}</span>
              {s.label}
            </button>
          ))}
        </nav>
        <div className="settings-pane" data-section={section}>
          {p.locked ? (
            <div className="warn-banner settings-locked" role="status">
              {LOCKED_NOTE}
            </div>
          ) : null}
          {body}
          {error ? <div className="error-banner settings-error">[!] {error}</div> : null}
        </div>
      </div>
    </Modal>
  );
}

function LicenseLoading() {
  return (
    <section className="settings-section">
      <div className="settings-section-title">오픈소스 라이선스</div>
      <p className="muted">불러오는 중…</p>
    </section>
  );
}

function ProfileSection(p: {
  auth: AuthStatus | null;
  api: SettingsApi;
  callname: string;
  instructions: string;
  onCallname: (v: string) => void;
  onInstructions: (v: string) => void;
  saving: boolean;
  onSave: () => void;
  onLogout: () => void;
}) {
  const signedIn = !!p.auth?.logged_in;
  const logout = () => {
    if (window.confirm("미렐 계정에서 로그아웃할까요?")) p.onLogout();
  };
  const tooLong = instructionsTooLong(p.instructions);
  return (
    <section className="settings-section">
      <div className="card">
        <div className="card-title">미렐 계정</div>
        {signedIn ? (
          <p>
            <span className="badge ok">[@] {p.auth?.nickname || "로그인됨"}</span> <span className="muted">{p.auth?.email}</span>{" "}
            <button type="button" className="btn sm secondary" onClick={logout}>
              [→] 로그아웃
            </button>
          </p>
        ) : (
          <p className="settings-note">{SIGNED_OUT}</p>
        )}
      </div>
      {signedIn ? <DeviceList api={p.api} /> : null}
      <div className="card">
        <div className="card-title">호칭</div>
        <p className="settings-note">
          미렐가 당신을 부를 이름이에요 (예: 대표님, 민수 님). 호칭과 지침은 <b>미렐 계정에 저장돼 모바일 앱과 함께 적용</b>돼요.
          {signedIn ? null : (
            <>
              {" "}
              로그인하지 않았을 때는 <b>이 기기에만 적용</b>돼요.
            </>
          )}
        </p>
        <input
          className="settings-input"
          type="text"
          placeholder="대표님"
          value={p.callname}
          onChange={(e) => p.onCallname(e.target.value)}
        />
      </div>
      <div className="card">
        <div className="card-title">도브릭 지침사항 (전역 프롬프트)</div>
        <p className="settings-note">모든 chat 대화와 code 작업의 생산자 프롬프트에 덧붙여요. 평가자에게는 붙지 않아요.</p>
        <textarea
          className="settings-textarea"
          rows={5}
          aria-label="도브릭 지침사항"
          aria-invalid={!!tooLong}
          aria-describedby={tooLong ? "instructions-too-long" : undefined}
          placeholder={"예: 답은 짧게, 핵심부터 말해 주세요.\n코드에는 주석을 한국어로 달아 주세요."}
          value={p.instructions}
          onChange={(e) => p.onInstructions(e.target.value)}
        />
        {tooLong ? (
          <p className="settings-error" id="instructions-too-long" role="alert">
            {tooLong}
          </p>
        ) : null}
        <div className="settings-actions">
          <button type="button" className="btn sm" disabled={p.saving || !!tooLong} onClick={p.onSave}>
            {p.saving ? "[~]" : "[x] 저장"}
          </button>
        </div>
        <p className="settings-note muted">다음 대화나 작업부터 적용돼요. 모바일 앱에서 바꾼 내용은 앱을 다시 시작하면 들어와요.</p>
      </div>
    </section>
  );
}

function GeneralSection(p: {
  facts: EngineFacts | null;
  conversations: number;
  saving: boolean;
  onSaveTavily: (key: string) => Promise<boolean>;
  credentialsVisible: boolean;
  onCredentialsVisible: (on: boolean) => void;
  unsandboxedAllowed: boolean;
  onUnsandboxedAllowed: (on: boolean) => void;
  readableFolders: string[];
  onReadableFolders: (folders: string[]) => void;
  reachableLocal: string[];
  onReachableLocal: (entries: string[]) => void;
  onDeleteAll: () => void;
}) {
  const [confirming, setConfirming] = useState(false);
  const [key, setKey] = useState("");
  const keySet = !!p.facts?.tavily_key_set;
  const saveKey = async () => {
    const k = key.trim();
    if (!k) return;
    if (await p.onSaveTavily(k)) setKey("");
  };
  return (
    <section className="settings-section">
      <div className="settings-section-title">일반</div>
      <div className="settings-subsection">
        <div className="settings-subtitle">대화 이력</div>
        <p>
          이 기기에 <b>{p.conversations}개</b>의 대화가 있어요.
        </p>
        <p className="settings-note muted">
          지우면 대화의 프롬프트, 읽은 파일 내용, 도구 출력이 이 기기에서 사라져요. 만든 파일은 작업 폴더에 그대로 남아요.{" "}
          <b>서버의 사용량 기록은 지워지지 않습니다.</b>
        </p>
        {confirming ? (
          <div className="settings-confirm" role="alertdialog" aria-label="전체 삭제 확인">
            <p>대화 {p.conversations}개를 전부 지울까요?</p>
            <p className="muted">되돌릴 수 없어요.</p>
            <button
              type="button"
              className="btn sm danger"
              onClick={() => {
                setConfirming(false);
                p.onDeleteAll();
              }}
            >
              전부 지우기
            </button>{" "}
            <button type="button" className="btn sm secondary" onClick={() => setConfirming(false)}>
              취소
            </button>
          </div>
        ) : (
          <button type="button" className="btn sm secondary" disabled={p.conversations === 0} onClick={() => setConfirming(true)}>
            전체 지우기…
          </button>
        )}
      </div>
      <div className="settings-subsection">
        <div className="settings-subtitle">웹 검색</div>
        <p className="settings-note">{webSearchStatus(p.facts)}</p>
        <div className="key-add-row">
          <input
            className="settings-input"
            type="password"
            autoComplete="off"
            spellCheck={false}
            aria-label="Tavily API 키"
            placeholder="tvly-…"
            value={key}
            onChange={(e) => setKey(e.target.value)}
            onKeyDown={(e) => {
              if (enterPressed(e)) void saveKey();
            }}
          />
          <button type="button" className="btn sm" disabled={p.saving || !key.trim()} onClick={() => void saveKey()}>
            {p.saving ? "[~]" : keySet ? "[x] 교체" : "[x] 저장"}
          </button>
        </div>
        <p className="settings-note muted">
          이 키는 chat·code 두 레인의 web_search 도구에 쓰여요. 미렐 계정으로 로그인하면 요금제로도 검색할 수 있어요. 내 키는 Tavily
          사이트(tavily.com)에서 무료 한도와 함께 받을 수 있어요. 키는 오케스트레이터 안에만 두고, 화면이나 로그에는 보이지 않아요.
        </p>
      </div>
      <div className="settings-subsection">
        <div className="settings-subtitle">코딩 에이전트</div>
        <label className="radio-row">
          <input
            type="checkbox"
            checked={p.credentialsVisible}
            disabled={p.saving}
            onChange={(e) => p.onCredentialsVisible(e.target.checked)}
          />{" "}
          작업 폴더의 자격 증명 파일을 에이전트에게 보여 주기
        </label>
        <p className="settings-note muted">
          꺼 두면 .env, id_rsa 같은 키·자격 증명 파일은 코딩 에이전트와 그 명령에게 보이지 않아요. 에이전트가 그 파일을 써야 할 때만 켜
          주세요.
        </p>
        <SandboxSwitch
          allowed={p.unsandboxedAllowed}
          saving={p.saving}
          unavailable={typeof p.facts?.sandbox_unavailable === "string" ? p.facts.sandbox_unavailable : ""}
          unsandboxed={p.facts?.agent_unsandboxed === true}
          onAllowed={p.onUnsandboxedAllowed}
        />
        <ReadableFolders folders={p.readableFolders} saving={p.saving} onSave={p.onReadableFolders} />
        <ReachableLocal entries={p.reachableLocal} saving={p.saving} onSave={p.onReachableLocal} />
      </div>
    </section>
  );
}
