// The detail pane for a skill: its form (SKILL.md: name, description, when it is used, content),
// or one of its attached files. Another tool's skill is shown read-only with a copy-in offer.
import { TextField } from "../Field";
import { DeleteControl, FootNote, PathText } from "./parts";
import { fileManagerName, formDirty, type Skill } from "./rules";
import { SKILL_MD, type SkillLibrary } from "./useSkillLibrary";

const OTHER_GROUP_NOTE = "다른 도구의 폴더에 있는 스킬이라 여기서는 읽기만 해요";

function RevealButton({ lib, skill }: { lib: SkillLibrary; skill: Skill }) {
  return (
    <button
      type="button"
      className="btn-link sk-reveal"
      title={skill.dir + " — " + fileManagerName() + " 에서 열기"}
      onClick={() => lib.reveal(skill.dir)}
    >
      <PathText path={skill.dir} parts={1} />
    </button>
  );
}

export function SkillFormView({ lib, onAddFile, onCopyIn }: { lib: SkillLibrary; onAddFile: () => void; onCopyIn: (dir: string) => void }) {
  const { creating, skill, form, setForm, busy } = lib;
  const editable = creating || !!skill?.folder;
  const dirty = creating || (!!skill && formDirty(form, skill));
  const alwaysShown = creating || skill?.folder ? form.alwaysOn : !!skill?.always_on;
  return (
    <div className="sk-detail">
      <div className="sk-crumb">
        <b>{creating ? "새 스킬" : skill?.name}</b>
        {!creating && skill ? (
          <>
            {" / "}
            {SKILL_MD} <RevealButton lib={lib} skill={skill} />
          </>
        ) : null}
      </div>
      <TextField
        prefix="sk"
        label="이름"
        placeholder="예: 배포 절차"
        readOnly={!editable}
        value={form.name}
        onChange={(name) => setForm({ ...form, name })}
      />
      <TextField
        prefix="sk"
        label="설명"
        placeholder="무엇을 하는 스킬인지, 언제 쓰는지 — 미렐가 이 글을 보고 고릅니다"
        readOnly={!editable}
        title={editable ? undefined : form.description}
        value={form.description}
        onChange={(description) => setForm({ ...form, description })}
      />
      <div className="sk-field">
        <span className="sk-label">쓰임</span>
        <button
          type="button"
          className={"btn-link sk-usage" + (!alwaysShown ? " on" : "")}
          aria-pressed={!alwaysShown}
          disabled={busy}
          onClick={() => lib.setMode(false)}
        >
          {(!alwaysShown ? "[x]" : "[ ]") + " 필요할 때"}
        </button>
        <button
          type="button"
          className={"btn-link sk-usage" + (alwaysShown ? " on" : "")}
          aria-pressed={alwaysShown}
          disabled={busy}
          onClick={() => lib.setMode(true)}
        >
          {(alwaysShown ? "[x]" : "[ ]") + " 항상"}
        </button>
        <span className="muted sk-hint">{alwaysShown ? "매 작업에 이 스킬의 내용이 붙어요" : "설명을 보고 맞는 작업에서 꺼내 써요"}</span>
      </div>
      {editable ? (
        <textarea
          className="sk-editor"
          spellCheck={false}
          aria-label="스킬 내용"
          placeholder={"# 배포 절차\n\n미렐가 따를 지침을 적어요 — 언제 쓰는지, 순서, 주의할 점."}
          value={form.content}
          onChange={(e) => setForm({ ...form, content: e.target.value })}
        />
      ) : (
        <pre className="sk-editor ro">{form.content}</pre>
      )}
      <div className="sk-foot">
        {editable ? (
          <>
            <button type="button" className="btn sm" disabled={!dirty || busy} onClick={lib.saveForm}>
              [x] 저장
            </button>
            {creating ? (
              <button type="button" className="btn sm secondary" onClick={lib.cancelCreate}>
                취소
              </button>
            ) : (
              <>
                {dirty ? (
                  <button type="button" className="btn sm secondary" disabled={busy} onClick={lib.revert}>
                    되돌리기
                  </button>
                ) : null}
                <button type="button" className="btn sm secondary" disabled={busy} onClick={onAddFile}>
                  [+] 파일 추가
                </button>
              </>
            )}
            <FootNote error={lib.error} note={lib.note} />
            {!creating ? (
              <DeleteControl
                label="[-] 스킬 삭제"
                confirming={lib.confirm === "skill"}
                onAsk={() => lib.setConfirm("skill")}
                onCancel={() => lib.setConfirm(null)}
                onConfirm={lib.deleteSkill}
              />
            ) : null}
          </>
        ) : (
          <>
            <button type="button" className="btn sm secondary" disabled={busy} onClick={() => skill && onCopyIn(skill.dir)}>
              [↓] 보관함으로 복사
            </button>
            <FootNote error={lib.error} note={lib.note} fallback={OTHER_GROUP_NOTE} />
          </>
        )}
      </div>
    </div>
  );
}

export function SkillFileView({ lib, skill, file }: { lib: SkillLibrary; skill: Skill; file: string }) {
  const own = !!skill.folder;
  const { loaded, buffer, busy } = lib;
  return (
    <div className="sk-detail">
      <div className="sk-crumb">
        <b>{skill.name}</b> / {file} <RevealButton lib={lib} skill={skill} />
      </div>
      {loaded === null ? (
        <p className="muted">불러오는 중…</p>
      ) : own ? (
        <textarea
          className="sk-editor"
          spellCheck={false}
          aria-label={file}
          value={buffer}
          onChange={(e) => lib.setBuffer(e.target.value)}
        />
      ) : (
        <pre className="sk-editor ro">{loaded}</pre>
      )}
      <div className="sk-foot">
        {own ? (
          <button type="button" className="btn sm" disabled={busy || loaded === null || buffer === loaded} onClick={lib.saveFile}>
            [x] 저장
          </button>
        ) : null}
        {own && loaded !== null && buffer !== loaded ? (
          <button type="button" className="btn sm secondary" disabled={busy} onClick={lib.revert}>
            되돌리기
          </button>
        ) : null}
        <FootNote error={lib.error} note={lib.note} />
        {own ? (
          <DeleteControl
            label="[-] 파일 삭제"
            confirming={lib.confirm === "file"}
            onAsk={() => lib.setConfirm("file")}
            onCancel={() => lib.setConfirm(null)}
            onConfirm={lib.deleteFile}
          />
        ) : null}
      </div>
    </div>
  );
}
