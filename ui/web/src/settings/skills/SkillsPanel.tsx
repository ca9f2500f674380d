// The skill library: a tree of the user's skills (editable) and of skills found elsewhere on this
// computer (read-only, copied in by import), the form of a skill, its attached files, and the
// import from a folder, a SKILL.md or an archive. Every change goes through the skill routes and
// their answer replaces the copy shown here.
import { useState } from "react";
import type { SettingsApi } from "../api";
import { ImportView } from "./ImportView";
import { FootNote } from "./parts";
import { fileManagerName } from "./rules";
import { SkillFileView, SkillFormView } from "./SkillDetail";
import { SkillTree } from "./SkillTree";
import { useSkillImport } from "./useSkillImport";
import { SKILL_MD, useSkillLibrary } from "./useSkillLibrary";
import { enterPressed } from "../../components/keys";

// Where the desktop has no picker, the path is typed instead.
type Prompt = { purpose: "file" | "import"; text: string };

export function SkillsPanel({ api, onCount }: { api: SettingsApi; onCount: (n: number) => void }) {
  const lib = useSkillLibrary(api, onCount);
  const [prompt, setPrompt] = useState<Prompt | null>(null);
  const imp = useSkillImport(lib, () => setPrompt({ purpose: "import", text: "" }));
  const { skill, sel, busy } = lib;
  const fm = fileManagerName();

  const addFile = async () => {
    if (!(await lib.pickAddFile())) setPrompt({ purpose: "file", text: "" });
  };

  const submitPrompt = (p: Prompt) => {
    const path = p.text.trim();
    setPrompt(null);
    if (p.purpose === "import") imp.openPreview(path);
    else lib.addFile(path);
  };

  let detail;
  if (lib.preview) detail = <ImportView lib={lib} imp={imp} preview={lib.preview} />;
  else if (lib.creating || (skill && sel?.file === SKILL_MD))
    detail = <SkillFormView lib={lib} onAddFile={() => void addFile()} onCopyIn={imp.openPreview} />;
  else if (skill && sel) detail = <SkillFileView lib={lib} skill={skill} file={sel.file} />;
  else {
    detail = (
      <div className="sk-detail sk-empty">
        <p className="muted">왼쪽에서 스킬을 고르거나, 새로 만들거나, 가져오세요.</p>
        <div className="sk-foot">
          <FootNote error={lib.error} note={lib.note} />
        </div>
      </div>
    );
  }

  return (
    <section className="settings-section sk-section">
      <div className="settings-section-title sk-head">
        Skills <span className="muted">— 미렐가 일할 때 꺼내 쓰는 작업 지침</span>
        <span className="sk-head-actions">
          <button type="button" className="btn sm secondary" disabled={busy} onClick={lib.startCreate}>
            [+] 새 스킬
          </button>{" "}
          <span className="sk-menu-wrap">
            <button
              type="button"
              className="btn sm secondary"
              disabled={busy}
              aria-expanded={imp.menu}
              onClick={() => imp.setMenu(!imp.menu)}
            >
              [↓] 가져오기
            </button>
            {imp.menu ? (
              <span className="sk-menu" role="menu">
                <button type="button" role="menuitem" onClick={() => void imp.pickImport(true)}>
                  폴더에서…
                </button>
                <button type="button" role="menuitem" onClick={() => void imp.pickImport(false)}>
                  파일에서… <span className="muted">SKILL.md · zip</span>
                </button>
              </span>
            ) : null}
          </span>{" "}
          <button
            type="button"
            className="btn sm secondary"
            disabled={busy}
            title={"스킬 보관함을 " + fm + " 에서 열기"}
            onClick={() => lib.reveal("")}
          >
            [/] 폴더 열기
          </button>
        </span>
      </div>
      <p className="settings-note">
        스킬 하나는 폴더 하나예요 — <b>SKILL.md</b> 와 딸린 파일. 켜 둔 스킬은 code · chat 두 레인에서 쓰여요.
      </p>
      {prompt ? (
        <div className="sk-prompt">
          <input
            className="settings-input"
            type="text"
            autoFocus
            placeholder={prompt.purpose === "import" ? "가져올 폴더 · SKILL.md · zip 의 전체 경로" : "넣을 파일의 전체 경로"}
            value={prompt.text}
            onChange={(e) => setPrompt({ ...prompt, text: e.target.value })}
            onKeyDown={(e) => {
              // Closes the prompt only, not the dialog around it.
              if (e.key === "Escape") {
                e.preventDefault();
                setPrompt(null);
              }
              if (enterPressed(e) && prompt.text.trim()) submitPrompt(prompt);
            }}
          />
          <button type="button" className="btn sm secondary" onClick={() => setPrompt(null)}>
            취소
          </button>
        </div>
      ) : null}
      <div className="sk-explorer">
        <SkillTree lib={lib} over={imp.over} />
        {detail}
      </div>
    </section>
  );
}
