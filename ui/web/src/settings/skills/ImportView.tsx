// The import preview: every skill found at the path, picked or not, with what to look at before
// copying it in (files it may run, a name already in the library).
import { FootNote } from "./parts";
import { skillSize, type ImportPreview } from "./rules";
import type { SkillImport } from "./useSkillImport";
import type { SkillLibrary } from "./useSkillLibrary";

export function ImportView({ lib, imp, preview }: { lib: SkillLibrary; imp: SkillImport; preview: ImportPreview }) {
  const n = [...imp.picks].filter((r) => preview.items.some((i) => i.rel === r)).length;
  return (
    <div className="sk-detail im-view">
      <div className="sk-crumb">
        가져오기 <span className="muted">{preview.path}</span>
      </div>
      <p className="settings-note">
        스킬 {preview.items.length}개를 찾았어요. 고른 것만 보관함으로 <b>복사</b>해요(원본은 그대로).
      </p>
      {preview.items.map((it) => {
        const on = imp.picks.has(it.rel);
        return (
          <div key={it.rel} className="im-row">
            <button
              type="button"
              className={"im-pick" + (on ? " on" : "")}
              aria-pressed={on}
              aria-label={it.name + " 고르기"}
              onClick={() => imp.togglePick(it.rel)}
            >
              {on ? "[x]" : "[ ]"}
            </button>
            <span className="im-name">{it.name}</span>
            <span className="im-desc">
              <span className="muted">
                파일 {it.files}
                {it.bytes > 0 ? " · " + skillSize(it.bytes) : ""}
              </span>{" "}
              {it.description || "설명 없음"}
              {it.execs.length ? (
                <span className="im-warn">
                  [!] 실행 파일 {it.execs.length}개({it.execs.slice(0, 3).join(" · ")}
                  {it.execs.length > 3 ? " …" : ""}) — 미렐가 이 스킬을 쓰며 실행할 수 있어요. 내용을 확인한 뒤 가져오세요.
                </span>
              ) : null}
              {it.exists ? <span className="im-warn">같은 이름의 스킬이 이미 있어요 — 고르면 지금 것을 덮어써요.</span> : null}
            </span>
          </div>
        );
      })}
      {preview.skipped.map((s) => (
        <p key={s.path} className="muted im-skipped">
          건너뜀 — {s.path} : {s.reason}
        </p>
      ))}
      <div className="sk-foot">
        <button type="button" className="btn sm" disabled={lib.busy || n === 0} onClick={imp.doImport}>
          [↓] {n}개 가져오기
        </button>
        <button type="button" className="btn sm secondary" onClick={() => lib.setPreview(null)}>
          취소
        </button>
        <FootNote error={lib.error} note={lib.note} fallback="가져온 스킬은 켜진 채로 들어와요" />
      </div>
    </div>
  );
}
