// The tree on the left: the user's own skills with their files, then the groups found elsewhere on
// this computer, each foldable and cut to a few rows while long.
import { useState } from "react";
import { OnOffToggle } from "../Field";
import { PathText } from "./parts";
import { skillSize, visibleSkills, type Skill, type SkillGroup } from "./rules";
import { SKILL_MD, type SkillLibrary } from "./useSkillLibrary";

function SkillRow({ lib, s, inLibrary }: { lib: SkillLibrary; s: Skill; inLibrary: boolean }) {
  const { sel } = lib;
  const open = lib.expanded.has(s.dir);
  const cur = sel?.dir === s.dir && sel.file === SKILL_MD;
  return (
    <li className="sk-item">
      <div className={"sk-row" + (cur ? " cur" : "") + (s.enabled ? "" : " off")} data-skill={s.name}>
        {inLibrary ? (
          <button type="button" className="sk-caret" aria-label={open ? "접기" : "펼치기"} onClick={() => lib.toggleOpen(s.dir)}>
            {open ? "▾" : "▸"}
          </button>
        ) : null}
        <OnOffToggle className="sk-toggle" on={s.enabled} disabled={lib.busy} onClick={() => lib.toggle(s)} />
        <button type="button" className="sk-name" title={s.description || s.name} onClick={() => lib.selectFile(s, SKILL_MD)}>
          {s.name}
        </button>
        {inLibrary || s.always_on ? (
          <span className={"sk-mode" + (s.always_on ? " always" : "")}>{s.always_on ? "항상" : "필요할 때"}</span>
        ) : null}
      </div>
      {inLibrary && open ? (
        <ul className="sk-files">
          {s.files.map((f) => (
            <li key={f.path}>
              <button
                type="button"
                className={"sk-file" + (sel?.dir === s.dir && sel.file === f.path ? " on" : "")}
                title={f.exec ? "실행 파일" : f.path}
                onClick={() => lib.selectFile(s, f.path)}
              >
                <span className="sk-file-path">{f.path}</span> <span className="muted">{skillSize(f.size)}</span>
              </button>
            </li>
          ))}
          {s.files_truncated ? <li className="muted sk-more">… 더 있음</li> : null}
        </ul>
      ) : null}
    </li>
  );
}

function OtherGroup({ lib, g }: { lib: SkillLibrary; g: SkillGroup }) {
  const [closed, setClosed] = useState(false);
  const [showAll, setShowAll] = useState(false);
  const { shown, rest } = visibleSkills(g.skills, showAll, lib.sel?.dir ?? null);
  return (
    <div className="sk-group">
      <button type="button" className="sk-group-head" title={g.root} onClick={() => setClosed(!closed)}>
        {closed ? "▸" : "▾"} <PathText path={g.root} parts={g.source === "project" ? 3 : 2} />{" "}
        <span className="muted">{g.skills.length}</span>
      </button>
      {closed ? null : (
        <ul className="sk-list">
          {shown.map((s) => (
            <SkillRow key={s.dir} lib={lib} s={s} inLibrary={false} />
          ))}
          {rest > 0 ? (
            <li>
              <button type="button" className="btn-link sk-more" onClick={() => setShowAll(true)}>
                … {rest}개 더
              </button>
            </li>
          ) : null}
        </ul>
      )}
    </div>
  );
}

export function SkillTree({ lib, over }: { lib: SkillLibrary; over: boolean }) {
  const groups = lib.answer?.groups ?? [];
  const library = groups.filter((g) => g.source === "library");
  const others = groups.filter((g) => g.source !== "library");
  const libraryEmpty = library.every((g) => g.skills.length === 0);
  const otherCount = others.reduce((n, g) => n + g.skills.length, 0);
  return (
    <div className="sk-tree">
      {library.map((g) => (
        <div key={g.root} className="sk-group">
          <div className="sk-group-title">
            내 스킬 <span className="muted">{g.skills.length}</span>
          </div>
          <ul className="sk-list">
            {g.skills.map((s) => (
              <SkillRow key={s.dir} lib={lib} s={s} inLibrary />
            ))}
          </ul>
        </div>
      ))}
      {lib.answer && libraryEmpty ? <p className="muted sk-none">[ ] 아직 스킬이 없어요</p> : null}
      {others.length ? (
        <>
          <div className="sk-group-title sk-others">
            이 컴퓨터에서 찾은 스킬 <span className="muted">{otherCount}</span>
          </div>
          {others.map((g) => (
            <OtherGroup key={g.root} lib={lib} g={g} />
          ))}
        </>
      ) : null}
      <div className={"sk-drop" + (over ? " over" : "")}>폴더 · SKILL.md · zip 을 끌어다 놓기</div>
    </div>
  );
}
