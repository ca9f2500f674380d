// Bringing skills in: a folder, SKILL.md or archive (picked, typed or dropped on the window) is
// previewed first, and only the picked skills are copied into the library.
import { useCallback, useEffect, useState } from "react";
import { pickFile, pickFolder } from "../../bridge";
import { droppedPath, pickedByDefault, previewOf, type Skill } from "./rules";
import { SKILL_MD, type SkillLibrary } from "./useSkillLibrary";

export function useSkillImport(lib: SkillLibrary, askPath: () => void) {
  const [picks, setPicks] = useState<ReadonlySet<string>>(new Set());
  const [menu, setMenu] = useState(false);
  const [over, setOver] = useState(false);
  const { api, alive, run, showPreview } = lib;

  const openPreview = useCallback(
    (path: string) => {
      setMenu(false);
      void run(async () => {
        const p = previewOf(await api.previewSkillImport(path));
        if (!alive.current) return;
        showPreview(p);
        setPicks(pickedByDefault(p));
      });
    },
    [api, alive, run, showPreview],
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

  const pickImport = async (folder: boolean) => {
    setMenu(false);
    try {
      const path = folder ? await pickFolder("가져올 스킬 폴더 고르기") : await pickFile("가져올 스킬 파일 고르기", ["md", "zip", "skill"]);
      if (path) openPreview(path);
    } catch {
      askPath();
    }
  };

  const togglePick = (rel: string) =>
    setPicks((x) => {
      const n = new Set(x);
      if (n.has(rel)) n.delete(rel);
      else n.add(rel);
      return n;
    });

  const doImport = () => {
    const preview = lib.preview;
    if (!preview) return;
    const path = preview.path;
    const chosen = preview.items.filter((i) => picks.has(i.rel)).map((i) => i.rel);
    void run(async () => {
      const a = lib.take(await api.importSkills(path, chosen));
      if (!alive.current) return;
      const names = a.imported ?? [];
      lib.setPreview(null);
      let first: Skill | undefined;
      for (const g of a.groups) for (const s of g.skills) if (!first && s.folder && names.includes(s.name)) first = s;
      if (first) lib.selectFile(first, SKILL_MD);
      lib.setNote(names.length + "개를 가져왔어요");
    });
  };

  return { picks, togglePick, menu, setMenu, over, openPreview, pickImport, doImport };
}

export type SkillImport = ReturnType<typeof useSkillImport>;
