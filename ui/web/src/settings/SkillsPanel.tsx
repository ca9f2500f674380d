// The skill library: a tree of the user's skills (editable) and of skills found elsewhere on this
// computer (read-only, copied in by import), the form of a skill, its attached files, and the
// import from a folder, a SKILL.md or an archive. Every change goes through the skill routes and
// their answer replaces the copy shown here.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { pickFile, pickFolder } from "../bridge";
import { homeShorten } from "../sidebar/tree";
import { errorText } from "../state/store";
import { OnOffToggle, TextField } from "./Field";
import type { SettingsApi } from "./SettingsModal";
import {
  enabledCount,
  fileManagerName,
  formDirty,
  formError,
  formOfSkill,
  pickedByDefault,
  previewOf,
  skillSize,
  skillsOf,
  splitPath,
  visibleSkills,
  droppedPath,
  type ImportPreview,
  type Skill,
  type SkillForm,
  type SkillGroup,
  type SkillsAnswer,
} from "./skills";

const SKILL_MD = "SKILL.md";
const EMPTY_FORM: SkillForm = { name: "", description: "", alwaysOn: false, content: "" };
const OTHER_GROUP_NOTE = "다른 도구의 폴더에 있는 스킬이라 여기서는 읽기만 해요";

interface Selection {
  dir: string;
  file: string;
}

type Prompt = { purpose: "file" | "import"; text: string };

function findSkill(a: SkillsAnswer | null, dir: string | undefined): Skill | undefined {
  if (!a || !dir) return undefined;
  for (const g of a.groups) for (const s of g.skills) if (s.dir === dir) return s;
  return undefined;
}

function PathText({ path, parts }: { path: string; parts: number }) {
  const { head, tail } = splitPath(homeShorten(path), parts);
  return (
    <span className="sk-path" title={path}>
      <span className="sk-path-head">{head}</span>
      <span className="sk-path-tail">{tail}</span>
    </span>
  );
}

export function SkillsPanel({ api, onCount }: { api: SettingsApi; onCount: (n: number) => void }) {
  const [answer, setAnswer] = useState<SkillsAnswer | null>(null);
  const [sel, setSel] = useState<Selection | null>(null);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const [showAll, setShowAll] = useState<ReadonlySet<string>>(new Set());
  const [form, setForm] = useState<SkillForm>(EMPTY_FORM);
  const [creating, setCreating] = useState(false);
  const [loaded, setLoaded] = useState<string | null>(null);
  const [buffer, setBuffer] = useState("");
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [picks, setPicks] = useState<ReadonlySet<string>>(new Set());
  const [menu, setMenu] = useState(false);
  const [prompt, setPrompt] = useState<Prompt | null>(null);
  const [confirm, setConfirm] = useState<"skill" | "file" | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [note, setNote] = useState("");
  const [over, setOver] = useState(false);
  const alive = useRef(true);
  const onCountRef = useRef(onCount);
  onCountRef.current = onCount;

  const take = useCallback((v: unknown): SkillsAnswer => {
    const a = skillsOf(v);
    setAnswer(a);
    onCountRef.current(enabledCount(a));
    return a;
  }, []);

  // One wrapper for every request: busy while it runs, its failure shown in the foot note.
  const run = useCallback(async (fn: () => Promise<void>) => {
    setBusy(true);
    setError("");
    setNote("");
    try {
      await fn();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  }, []);

  const selectFile = useCallback(
    (s: Skill, file: string) => {
      setCreating(false);
      setPreview(null);
      setConfirm(null);
      setError("");
      setNote("");
      setSel({ dir: s.dir, file });
      setExpanded((x) => new Set(x).add(s.dir));
      if (file === SKILL_MD) {
        setForm(formOfSkill(s));
        return;
      }
      setLoaded(null);
      api.readSkillFile(s.dir, file).then(
        (r) => {
          if (!alive.current) return;
          const content = typeof (r as { content?: unknown })?.content === "string" ? (r as { content: string }).content : "";
          setLoaded(content);
          setBuffer(content);
        },
        (e) => {
          if (!alive.current) return;
          setLoaded("");
          setBuffer("");
          setError(errorText(e));
        },
      );
    },
    [api],
  );

  useEffect(() => {
    alive.current = true;
    api.listSkills().then(
      (v) => {
        if (!alive.current) return;
        const a = take(v);
        const first = a.groups.find((g) => g.source === "library")?.skills[0];
        if (first) selectFile(first, SKILL_MD);
      },
      (e) => {
        if (alive.current) setError(errorText(e));
      },
    );
    return () => {
      alive.current = false;
    };
  }, [api, take, selectFile]);

  const openPreview = useCallback(
    (path: string) => {
      setMenu(false);
      void run(async () => {
        const p = previewOf(await api.previewSkillImport(path));
        if (!alive.current) return;
        setPreview(p);
        setPicks(pickedByDefault(p));
        setCreating(false);
        setSel(null);
      });
    },
    [api, run],
  );

  // A folder, SKILL.md or archive dragged onto the window while this section is shown.
  useEffect(() => {
    const enter = (e: DragEvent) => {
      if (!e.dataTransfer?.types.includes("text/uri-list") && !e.dataTransfer?.types.includes("Files")) return;
      e.preventDefault();
      setOver(true);
    };
    const leave = (e: DragEvent) => {
      if (e.relatedTarget === null) setOver(false);
    };
    const drop = (e: DragEvent) => {
      if (!e.dataTransfer) return;
      e.preventDefault();
      setOver(false);
      const path = droppedPath(e.dataTransfer.getData("text/uri-list"), e.dataTransfer.getData("text/plain"));
      if (path) openPreview(path);
    };
    window.addEventListener("dragenter", enter);
    window.addEventListener("dragover", enter);
    window.addEventListener("dragleave", leave);
    window.addEventListener("drop", drop);
    return () => {
      window.removeEventListener("dragenter", enter);
      window.removeEventListener("dragover", enter);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("drop", drop);
    };
  }, [openPreview]);

  const skill = findSkill(answer, sel?.dir);
  const library = answer?.groups.filter((g) => g.source === "library") ?? [];
  const others = answer?.groups.filter((g) => g.source !== "library") ?? [];
  const editable = creating || !!skill?.folder;
  const fm = fileManagerName();

  const startCreate = () => {
    setCreating(true);
    setSel(null);
    setPreview(null);
    setConfirm(null);
    setError("");
    setNote("");
    setForm(EMPTY_FORM);
  };

  const saveForm = () => {
    const bad = formError(form);
    if (bad) {
      setError(bad);
      setNote("");
      return;
    }
    void run(async () => {
      const r = await api.saveSkill({
        folder: creating ? undefined : skill?.folder,
        name: form.name.trim(),
        description: form.description.trim(),
        content: form.content,
        always_on: form.alwaysOn,
      });
      if (!alive.current) return;
      const a = take(r);
      const saved = findSkill(a, a.dir);
      if (saved) selectFile(saved, SKILL_MD);
      setNote("저장했어요 — 다음 작업부터 쓰여요");
    });
  };

  const setMode = (alwaysOn: boolean) => {
    if (creating || skill?.folder) {
      setForm((f) => ({ ...f, alwaysOn }));
      return;
    }
    if (!skill) return;
    void run(async () => {
      const r = await api.setSkillState(skill.name, undefined, alwaysOn);
      if (alive.current) take(r);
    });
  };

  const toggle = (s: Skill) =>
    void run(async () => {
      const r = await api.setSkillState(s.name, !s.enabled);
      if (alive.current) take(r);
    });

  const deleteSkill = () => {
    if (!skill?.folder) return;
    const folder = skill.folder;
    setConfirm(null);
    void run(async () => {
      const r = await api.deleteSkill(folder);
      if (!alive.current) return;
      take(r);
      setSel(null);
    });
  };

  const deleteFile = () => {
    if (!skill?.folder || !sel) return;
    const folder = skill.folder;
    const path = sel.file;
    setConfirm(null);
    void run(async () => {
      const a = take(await api.deleteSkillFile(folder, path));
      if (!alive.current) return;
      const s = findSkill(a, skill.dir);
      if (s) selectFile(s, SKILL_MD);
    });
  };

  const saveFile = () => {
    if (!skill?.folder || !sel) return;
    const exec = !!skill.files.find((f) => f.path === sel.file)?.exec;
    const content = buffer;
    void run(async () => {
      take(await api.writeSkillFile(skill.folder!, sel.file, content, exec));
      if (!alive.current) return;
      setLoaded(content);
      setNote("저장했어요");
    });
  };

  const addFile = (source: string) => {
    if (!skill?.folder) return;
    const folder = skill.folder;
    void run(async () => {
      take(await api.addSkillFile(folder, source));
      if (alive.current) setNote("파일을 넣었어요");
    });
  };

  const pickAddFile = async () => {
    try {
      const path = await pickFile();
      if (path) addFile(path);
    } catch {
      setPrompt({ purpose: "file", text: "" });
    }
  };

  const pickImport = async (folder: boolean) => {
    setMenu(false);
    try {
      const path = folder ? await pickFolder() : await pickFile(["md", "zip", "skill"]);
      if (path) openPreview(path);
    } catch {
      setPrompt({ purpose: "import", text: "" });
    }
  };

  const doImport = () => {
    if (!preview) return;
    const path = preview.path;
    const chosen = preview.items.filter((i) => picks.has(i.rel)).map((i) => i.rel);
    void run(async () => {
      const a = take(await api.importSkills(path, chosen));
      if (!alive.current) return;
      const names = a.imported ?? [];
      setPreview(null);
      let first: Skill | undefined;
      for (const g of a.groups) for (const s of g.skills) if (!first && s.folder && names.includes(s.name)) first = s;
      if (first) selectFile(first, SKILL_MD);
      setNote(names.length + "개를 가져왔어요");
    });
  };

  const reveal = (dir: string) =>
    void run(async () => {
      await api.revealSkills(dir);
    });

  const footNote = error ? "[!] " + error : note;
  const footNoteView = (fallback = "") => (footNote || fallback ? <span className={"sk-note" + (error ? " err" : "")}>{footNote || fallback}</span> : null);

  // ---- the tree ----
  const skillRow = (s: Skill, inLibrary: boolean) => {
    const open = expanded.has(s.dir);
    const cur = sel?.dir === s.dir && sel.file === SKILL_MD;
    return (
      <li key={s.dir} className="sk-item">
        <div className={"sk-row" + (cur ? " cur" : "") + (s.enabled ? "" : " off")} data-skill={s.name}>
          {inLibrary ? (
            <button
              type="button"
              className="sk-caret"
              aria-label={open ? "접기" : "펼치기"}
              onClick={() =>
                setExpanded((x) => {
                  const n = new Set(x);
                  if (open) n.delete(s.dir);
                  else n.add(s.dir);
                  return n;
                })
              }
            >
              {open ? "▾" : "▸"}
            </button>
          ) : null}
          <OnOffToggle className="sk-toggle" on={s.enabled} disabled={busy} onClick={() => toggle(s)} />
          <button type="button" className="sk-name" title={s.description || s.name} onClick={() => selectFile(s, SKILL_MD)}>
            {s.name}
          </button>
          {inLibrary || s.always_on ? <span className={"sk-mode" + (s.always_on ? " always" : "")}>{s.always_on ? "항상" : "필요할 때"}</span> : null}
        </div>
        {inLibrary && open ? (
          <ul className="sk-files">
            {s.files.map((f) => (
              <li key={f.path}>
                <button
                  type="button"
                  className={"sk-file" + (sel?.dir === s.dir && sel.file === f.path ? " on" : "")}
                  title={f.exec ? "실행 파일" : f.path}
                  onClick={() => selectFile(s, f.path)}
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
  };

  const otherGroup = (g: SkillGroup) => {
    const closed = collapsed.has(g.root);
    const { shown, rest } = visibleSkills(g.skills, showAll.has(g.root), sel?.dir ?? null);
    return (
      <div key={g.root} className="sk-group">
        <button
          type="button"
          className="sk-group-head"
          title={g.root}
          onClick={() =>
            setCollapsed((x) => {
              const n = new Set(x);
              if (closed) n.delete(g.root);
              else n.add(g.root);
              return n;
            })
          }
        >
          {closed ? "▸" : "▾"} <PathText path={g.root} parts={g.source === "project" ? 3 : 2} /> <span className="muted">{g.skills.length}</span>
        </button>
        {closed ? null : (
          <ul className="sk-list">
            {shown.map((s) => skillRow(s, false))}
            {rest > 0 ? (
              <li>
                <button type="button" className="btn-link sk-more" onClick={() => setShowAll((x) => new Set(x).add(g.root))}>
                  … {rest}개 더
                </button>
              </li>
            ) : null}
          </ul>
        )}
      </div>
    );
  };

  // ---- the detail pane ----
  let detail: ReactNode;
  if (preview) {
    const n = [...picks].filter((r) => preview.items.some((i) => i.rel === r)).length;
    detail = (
      <div className="sk-detail im-view">
        <div className="sk-crumb">
          가져오기 <span className="muted">{preview.path}</span>
        </div>
        <p className="settings-note">
          스킬 {preview.items.length}개를 찾았어요. 고른 것만 보관함으로 <b>복사</b>해요(원본은 그대로).
        </p>
        {preview.items.map((it) => {
          const on = picks.has(it.rel);
          return (
            <div key={it.rel} className="im-row">
              <button
                type="button"
                className={"im-pick" + (on ? " on" : "")}
                aria-pressed={on}
                aria-label={it.name + " 고르기"}
                onClick={() =>
                  setPicks((x) => {
                    const nx = new Set(x);
                    if (on) nx.delete(it.rel);
                    else nx.add(it.rel);
                    return nx;
                  })
                }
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
          <button type="button" className="btn sm" disabled={busy || n === 0} onClick={doImport}>
            [↓] {n}개 가져오기
          </button>
          <button type="button" className="btn sm secondary" onClick={() => setPreview(null)}>
            취소
          </button>
          {footNoteView("가져온 스킬은 켜진 채로 들어와요")}
        </div>
      </div>
    );
  } else if (creating || (skill && sel?.file === SKILL_MD)) {
    const dirty = creating || (!!skill && formDirty(form, skill));
    const alwaysShown = creating || skill?.folder ? form.alwaysOn : !!skill?.always_on;
    detail = (
      <div className="sk-detail">
        <div className="sk-crumb">
          <b>{creating ? "새 스킬" : skill?.name}</b>
          {!creating && skill ? (
            <>
              {" / "}
              {SKILL_MD}{" "}
              <button type="button" className="btn-link sk-reveal" title={skill.dir + " — " + fm + " 에서 열기"} onClick={() => reveal(skill.dir)}>
                <PathText path={skill.dir} parts={1} />
              </button>
            </>
          ) : null}
        </div>
        <TextField prefix="sk" label="이름" placeholder="예: 배포 절차" readOnly={!editable} value={form.name} onChange={(name) => setForm({ ...form, name })} />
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
          <button type="button" className={"btn-link sk-usage" + (!alwaysShown ? " on" : "")} aria-pressed={!alwaysShown} disabled={busy} onClick={() => setMode(false)}>
            {(!alwaysShown ? "[x]" : "[ ]") + " 필요할 때"}
          </button>
          <button type="button" className={"btn-link sk-usage" + (alwaysShown ? " on" : "")} aria-pressed={alwaysShown} disabled={busy} onClick={() => setMode(true)}>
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
              <button type="button" className="btn sm" disabled={!dirty || busy} onClick={saveForm}>
                [x] 저장
              </button>
              {creating ? (
                <button type="button" className="btn sm secondary" onClick={() => setCreating(false)}>
                  취소
                </button>
              ) : (
                <button type="button" className="btn sm secondary" disabled={busy} onClick={() => void pickAddFile()}>
                  [+] 파일 추가
                </button>
              )}
              {footNoteView()}
              {!creating ? <DeleteControl label="[-] 스킬 삭제" confirming={confirm === "skill"} onAsk={() => setConfirm("skill")} onCancel={() => setConfirm(null)} onConfirm={deleteSkill} /> : null}
            </>
          ) : (
            <>
              <button type="button" className="btn sm secondary" disabled={busy} onClick={() => skill && openPreview(skill.dir)}>
                [↓] 보관함으로 복사
              </button>
              {footNoteView(OTHER_GROUP_NOTE)}
            </>
          )}
        </div>
      </div>
    );
  } else if (skill && sel) {
    const lib = !!skill.folder;
    detail = (
      <div className="sk-detail">
        <div className="sk-crumb">
          <b>{skill.name}</b> / {sel.file}{" "}
          <button type="button" className="btn-link sk-reveal" title={skill.dir + " — " + fm + " 에서 열기"} onClick={() => reveal(skill.dir)}>
            <PathText path={skill.dir} parts={1} />
          </button>
        </div>
        {loaded === null ? (
          <p className="muted">불러오는 중…</p>
        ) : lib ? (
          <textarea className="sk-editor" spellCheck={false} aria-label={sel.file} value={buffer} onChange={(e) => setBuffer(e.target.value)} />
        ) : (
          <pre className="sk-editor ro">{loaded}</pre>
        )}
        <div className="sk-foot">
          {lib ? (
            <button type="button" className="btn sm" disabled={busy || loaded === null || buffer === loaded} onClick={saveFile}>
              [x] 저장
            </button>
          ) : null}
          {footNoteView()}
          {lib ? <DeleteControl label="[-] 파일 삭제" confirming={confirm === "file"} onAsk={() => setConfirm("file")} onCancel={() => setConfirm(null)} onConfirm={deleteFile} /> : null}
        </div>
      </div>
    );
  } else {
    detail = (
      <div className="sk-detail sk-empty">
        <p className="muted">왼쪽에서 스킬을 고르거나, 새로 만들거나, 가져오세요.</p>
        <div className="sk-foot">{footNoteView()}</div>
      </div>
    );
  }

  const libraryEmpty = library.every((g) => g.skills.length === 0);
  const otherCount = others.reduce((n, g) => n + g.skills.length, 0);

  return (
    <section className="settings-section sk-section">
      <div className="settings-section-title sk-head">
        Skills <span className="muted">— 미렐가 일할 때 꺼내 쓰는 작업 지침</span>
        <span className="sk-head-actions">
          <button type="button" className="btn sm secondary" disabled={busy} onClick={startCreate}>
            [+] 새 스킬
          </button>{" "}
          <span className="sk-menu-wrap">
            <button type="button" className="btn sm secondary" disabled={busy} aria-expanded={menu} onClick={() => setMenu(!menu)}>
              [↓] 가져오기
            </button>
            {menu ? (
              <span className="sk-menu" role="menu">
                <button type="button" role="menuitem" onClick={() => void pickImport(true)}>
                  폴더에서…
                </button>
                <button type="button" role="menuitem" onClick={() => void pickImport(false)}>
                  파일에서… <span className="muted">SKILL.md · zip</span>
                </button>
              </span>
            ) : null}
          </span>{" "}
          <button type="button" className="btn sm secondary" disabled={busy} title={"스킬 보관함을 " + fm + " 에서 열기"} onClick={() => reveal("")}>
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
              if (e.key === "Escape") setPrompt(null);
              if (e.key === "Enter" && prompt.text.trim()) {
                const path = prompt.text.trim();
                setPrompt(null);
                if (prompt.purpose === "import") openPreview(path);
                else addFile(path);
              }
            }}
          />
          <button type="button" className="btn sm secondary" onClick={() => setPrompt(null)}>
            취소
          </button>
        </div>
      ) : null}
      <div className="sk-explorer">
        <div className="sk-tree">
          {library.map((g) => (
            <div key={g.root} className="sk-group">
              <div className="sk-group-title">
                내 스킬 <span className="muted">{g.skills.length}</span>
              </div>
              <ul className="sk-list">{g.skills.map((s) => skillRow(s, true))}</ul>
            </div>
          ))}
          {answer && libraryEmpty ? <p className="muted sk-none">[ ] 아직 스킬이 없어요</p> : null}
          {others.length ? (
            <>
              <div className="sk-group-title sk-others">
                이 컴퓨터에서 찾은 스킬 <span className="muted">{otherCount}</span>
              </div>
              {others.map(otherGroup)}
            </>
          ) : null}
          <div className={"sk-drop" + (over ? " over" : "")}>폴더 · SKILL.md · zip 을 끌어다 놓기</div>
        </div>
        {detail}
      </div>
    </section>
  );
}

function DeleteControl(p: { label: string; confirming: boolean; onAsk: () => void; onCancel: () => void; onConfirm: () => void }) {
  if (!p.confirming) {
    return (
      <button type="button" className="btn-link sk-delete" onClick={p.onAsk}>
        {p.label}
      </button>
    );
  }
  return (
    <span className="sk-delete-confirm">
      <button type="button" className="btn sm danger" onClick={p.onConfirm}>
        삭제
      </button>{" "}
      <button type="button" className="btn sm secondary" onClick={p.onCancel}>
        취소
      </button>
    </span>
  );
}
