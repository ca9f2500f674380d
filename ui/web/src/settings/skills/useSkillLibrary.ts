// The skill library's state: the last answer of the skill routes, which skill and file are shown,
// the form and file being edited, and the requests that change them. Every answer replaces the
// copy shown, and every request's failure lands in the one foot note.
import { useCallback, useEffect, useRef, useState } from "react";
import { pickFile } from "../../bridge";
import { errorText } from "../../state/store";
import type { SettingsApi } from "../api";
import { enabledCount, formError, formOfSkill, skillsOf, type ImportPreview, type Skill, type SkillForm, type SkillsAnswer } from "./rules";

export const SKILL_MD = "SKILL.md";
const EMPTY_FORM: SkillForm = { name: "", description: "", alwaysOn: false, content: "" };

export interface Selection {
  dir: string;
  file: string;
}

export type Confirming = "skill" | "file" | null;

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

  const skill = findSkill(answer, sel?.dir);

  const toggleOpen = (dir: string) =>
    setExpanded((x) => {
      const n = new Set(x);
      if (n.has(dir)) n.delete(dir);
      else n.add(dir);
      return n;
    });

  const startCreate = () => {
    setCreating(true);
    setSel(null);
    setPreview(null);
    setConfirm(null);
    setError("");
    setNote("");
    setForm(EMPTY_FORM);
  };

  const showPreview = useCallback((p: ImportPreview) => {
    setPreview(p);
    setCreating(false);
    setSel(null);
  }, []);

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
