// The skill library's state: the last answer of the skill routes, which skill and file are shown,
// the form and file being edited, and the requests that change them. Every answer replaces the
// copy shown, and every request's failure lands in the one foot note.
import { useCallback, useEffect, useRef, useState } from "react";
import { pickFile } from "../../bridge";
import { errorText } from "../../state/store";
import type { SettingsApi } from "../api";
import {
  enabledCount,
  formDirty,
  formError,
  formOfSkill,
  skillsOf,
  type ImportPreview,
  type Skill,
  type SkillForm,
  type SkillsAnswer,
} from "./rules";

export const SKILL_MD = "SKILL.md";
const EMPTY_FORM: SkillForm = { name: "", description: "", alwaysOn: false, content: "" };

export interface Selection {
  dir: string;
  file: string;
}

export type Confirming = "skill" | "file" | null;

// Edits not saved yet, by skill folder and file, for the life of the page: opening another skill or
// file, starting a new one, or closing the dialog keeps them, and coming back shows them again.
const NEW_DRAFT = "\u0000new";
const drafts = new Map<string, SkillForm | string>();
const draftKey = (dir: string, file: string) => dir + "\u0000" + file;
export const DRAFT_NOTE = "저장하지 않은 편집을 이어서 보여줘요";

export function findSkill(a: SkillsAnswer | null, dir: string | undefined): Skill | undefined {
  if (!a || !dir) return undefined;
  for (const g of a.groups) for (const s of g.skills) if (s.dir === dir) return s;
  return undefined;
}

export function useSkillLibrary(api: SettingsApi, onCount: (n: number) => void) {
  const [answer, setAnswer] = useState<SkillsAnswer | null>(null);
  const [sel, setSel] = useState<Selection | null>(null);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const [form, setForm] = useState<SkillForm>(EMPTY_FORM);
  const [creating, setCreating] = useState(false);
  const [loaded, setLoaded] = useState<string | null>(null);
  const [buffer, setBuffer] = useState("");
  // An import preview takes the detail pane until it is done or cancelled.
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [confirm, setConfirm] = useState<Confirming>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [note, setNote] = useState("");
  const alive = useRef(true);
  const onCountRef = useRef(onCount);
  onCountRef.current = onCount;
  const answerRef = useRef(answer);
  answerRef.current = answer;
  // What is being edited now, for keeping it as a draft when the pane shows something else.
  const editing = useRef({ sel, creating, form, loaded, buffer });
  editing.current = { sel, creating, form, loaded, buffer };
  const keepEdit = useCallback(() => {
    const e = editing.current;
    if (e.creating) {
      if (e.form.name || e.form.description || e.form.content) drafts.set(NEW_DRAFT, e.form);
      else drafts.delete(NEW_DRAFT);
      return;
    }
    if (!e.sel) return;
    const key = draftKey(e.sel.dir, e.sel.file);
    if (e.sel.file === SKILL_MD) {
      const s = findSkill(answerRef.current, e.sel.dir);
      if (s && s.folder && formDirty(e.form, s)) drafts.set(key, e.form);
      else drafts.delete(key);
    } else if (e.loaded !== null) {
      if (e.buffer !== e.loaded) drafts.set(key, e.buffer);
      else drafts.delete(key);
    }
  }, []);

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

  // fresh: the pane shows the stored text, as after a save (no edit of the one left is kept).
  const selectFile = useCallback(
    (s: Skill, file: string, fresh = false) => {
      if (fresh) drafts.delete(draftKey(s.dir, file));
      else keepEdit();
      const draft = drafts.get(draftKey(s.dir, file));
      setCreating(false);
      setPreview(null);
      setConfirm(null);
      setError("");
      setNote("");
      setSel({ dir: s.dir, file });
      setExpanded((x) => new Set(x).add(s.dir));
      if (draft !== undefined) setNote(DRAFT_NOTE);
      if (file === SKILL_MD) {
        setForm(typeof draft === "object" ? draft : formOfSkill(s));
        return;
      }
      setLoaded(null);
      api.readSkillFile(s.dir, file).then(
        (r) => {
          if (!alive.current) return;
          const content = typeof (r as { content?: unknown })?.content === "string" ? (r as { content: string }).content : "";
          setLoaded(content);
          setBuffer(typeof draft === "string" ? draft : content);
        },
        (e) => {
          if (!alive.current) return;
          setLoaded("");
          setBuffer("");
          setError(errorText(e));
        },
      );
    },
    [api, keepEdit],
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
      keepEdit();
    };
  }, [api, take, selectFile, keepEdit]);

  const skill = findSkill(answer, sel?.dir);

  const toggleOpen = (dir: string) =>
    setExpanded((x) => {
      const n = new Set(x);
      if (n.has(dir)) n.delete(dir);
      else n.add(dir);
      return n;
    });

  const startCreate = () => {
    keepEdit();
    const draft = drafts.get(NEW_DRAFT);
    setCreating(true);
    setSel(null);
    setPreview(null);
    setConfirm(null);
    setError("");
    setNote(typeof draft === "object" ? DRAFT_NOTE : "");
    setForm(typeof draft === "object" ? draft : EMPTY_FORM);
  };

  // The new skill's cancel drops what was typed into it.
  const cancelCreate = () => {
    drafts.delete(NEW_DRAFT);
    setForm(EMPTY_FORM);
    setCreating(false);
    setNote("");
  };

  // Back to the stored text of the shown form or file.
  const revert = () => {
    if (sel) drafts.delete(draftKey(sel.dir, sel.file));
    if (sel?.file === SKILL_MD && skill) setForm(formOfSkill(skill));
    else if (loaded !== null) setBuffer(loaded);
    setNote("");
  };

  const showPreview = useCallback(
    (p: ImportPreview) => {
      keepEdit();
      setPreview(p);
      setCreating(false);
      setSel(null);
    },
    [keepEdit],
  );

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
      if (creating) drafts.delete(NEW_DRAFT);
      if (!alive.current) return;
      const a = take(r);
      const saved = findSkill(a, a.dir);
      if (saved) selectFile(saved, SKILL_MD, true);
      setNote("저장했어요 — 다음 작업부터 쓰여요");
    });
  };

  // A library skill's mode waits for its save; another tool's skill switches at once.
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
      drafts.delete(draftKey(skill.dir, path));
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
      drafts.delete(draftKey(skill.dir, sel.file));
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

  // Without the desktop picker the caller asks for a typed path instead.
  const pickAddFile = async (): Promise<boolean> => {
    try {
      const path = await pickFile("스킬에 넣을 파일 고르기");
      if (path) addFile(path);
      return true;
    } catch {
      return false;
    }
  };

  const reveal = (dir: string) =>
    void run(async () => {
      await api.revealSkills(dir);
    });

  return {
    api,
    alive,
    answer,
    sel,
    skill,
    expanded,
    form,
    setForm,
    creating,
    setCreating,
    loaded,
    buffer,
    setBuffer,
    confirm,
    setConfirm,
    busy,
    error,
    note,
    setNote,
    take,
    run,
    selectFile,
    toggleOpen,
    startCreate,
    cancelCreate,
    revert,
    preview,
    setPreview,
    showPreview,
    saveForm,
    setMode,
    toggle,
    deleteSkill,
    deleteFile,
    saveFile,
    addFile,
    pickAddFile,
    reveal,
  };
}

export type SkillLibrary = ReturnType<typeof useSkillLibrary>;
