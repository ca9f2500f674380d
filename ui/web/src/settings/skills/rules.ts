// The rules of the skills section: the skills answer read defensively, the form's checks, sizes,
// folder paths split for shortening and which rows a long group shows.
export interface SkillFile {
  path: string;
  size: number;
  exec?: boolean;
}

export interface Skill {
  name: string;
  description: string;
  dir: string;
  source: string;
  root: string;
  enabled: boolean;
  always_on: boolean;
  folder?: string;
  body: string;
  files: SkillFile[];
  files_truncated?: boolean;
}

export interface SkillGroup {
  root: string;
  source: string;
  skills: Skill[];
}

export interface SkillsAnswer {
  library_dir: string;
  groups: SkillGroup[];
  dir?: string;
  imported?: string[];
}

export interface ImportItem {
  rel: string;
  name: string;
  description: string;
  files: number;
  bytes: number;
  execs: string[];
  exists: boolean;
}

export interface ImportPreview {
  path: string;
  items: ImportItem[];
  skipped: { path: string; reason: string }[];
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const strs = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const count = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);

function skillOf(v: Record<string, unknown>): Skill {
  const files: SkillFile[] = [];
  for (const f of Array.isArray(v.files) ? v.files : []) {
    if (isObj(f) && str(f.path)) files.push({ path: str(f.path), size: count(f.size), exec: f.exec === true || undefined });
  }
  return {
    name: str(v.name),
    description: str(v.description),
    dir: str(v.dir),
    source: str(v.source),
    root: str(v.root),
    enabled: v.enabled === true,
    always_on: v.always_on === true,
    folder: str(v.folder) || undefined,
    body: str(v.body),
    files,
    files_truncated: v.files_truncated === true || undefined,
  };
}

export function skillsOf(v: unknown): SkillsAnswer {
  const out: SkillsAnswer = { library_dir: "", groups: [] };
  if (!isObj(v)) return out;
  out.library_dir = str(v.library_dir);
  for (const g of Array.isArray(v.groups) ? v.groups : []) {
    if (!isObj(g)) continue;
    const skills = (Array.isArray(g.skills) ? g.skills : []).filter(isObj).map(skillOf);
    out.groups.push({ root: str(g.root), source: str(g.source), skills });
  }
  if (typeof v.dir === "string") out.dir = v.dir;
  if (Array.isArray(v.imported)) out.imported = strs(v.imported);
  return out;
}

export function previewOf(v: unknown): ImportPreview {
  const out: ImportPreview = { path: "", items: [], skipped: [] };
  if (!isObj(v)) return out;
  out.path = str(v.path);
  for (const it of Array.isArray(v.items) ? v.items : []) {
    if (!isObj(it)) continue;
    out.items.push({
      rel: str(it.rel),
      name: str(it.name),
      description: str(it.description),
      files: count(it.files),
      bytes: count(it.bytes),
      execs: strs(it.execs),
      exists: it.exists === true,
    });
  }
  for (const s of Array.isArray(v.skipped) ? v.skipped : []) if (isObj(s)) out.skipped.push({ path: str(s.path), reason: str(s.reason) });
  return out;
}

export function enabledCount(a: SkillsAnswer): number {
  let n = 0;
  for (const g of a.groups) for (const s of g.skills) if (s.enabled) n++;
  return n;
}

export const NAME_REQUIRED = "스킬 이름이 필요해요";
export const NAME_TOO_LONG = "스킬 이름은 64자까지예요";
export const NAME_CHARS = '스킬 이름에 쓸 수 없는 글자가 있어요 ( / \\ * ? [ ] { } < > | " · 맨 앞의 점 )';
export const CONTENT_EMPTY = "스킬 내용이 비어 있어요";
export const NEED_DESCRIPTION = "「필요할 때」로 쓰려면 설명이 필요해요 — 미렐가 설명을 보고 언제 쓸지 정해요";

export interface SkillForm {
  name: string;
  description: string;
  alwaysOn: boolean;
  content: string;
}

export function formError(f: SkillForm): string | null {
  const name = f.name.trim();
  if (!name) return NAME_REQUIRED;
  if ([...name].length > 64) return NAME_TOO_LONG;
  if (/[/\\*?[\]{}<>|"]/.test(name) || name.startsWith(".")) return NAME_CHARS;
  if (!f.content.trim()) return CONTENT_EMPTY;
  if (!f.alwaysOn && !f.description.trim()) return NEED_DESCRIPTION;
  return null;
}

export function formOfSkill(s: Skill): SkillForm {
  return { name: s.name, description: s.description, alwaysOn: s.always_on, content: s.body };
}

export function formDirty(f: SkillForm, s: Skill): boolean {
  const o = formOfSkill(s);
  return f.name !== o.name || f.description !== o.description || f.alwaysOn !== o.alwaysOn || f.content !== o.content;
}

function oneDecimal(v: number): string {
  return v < 9.95 ? v.toFixed(1) : String(Math.round(v));
}

export function skillSize(n: unknown): string {
  if (typeof n !== "number" || !Number.isFinite(n) || n < 0) return "";
  if (n < 1024) return Math.round(n) + "B";
  const k = n / 1024;
  if (k < 1023.5) return oneDecimal(k) + "KB";
  return oneDecimal(k / 1024) + "MB";
}

// Splits a folder into a head and a tail of its last `parts` components, so that only the head
// is shortened on screen.
export function splitPath(path: string, parts: number): { head: string; tail: string } {
  let end = path.length;
  let cut = -1;
  for (let n = 0; n < parts; n++) {
    let i = end - 1;
    // A trailing separator does not end a component on the first step.
    if (n === 0 && i >= 0 && (path[i] === "/" || path[i] === "\\")) i--;
    while (i >= 0 && path[i] !== "/" && path[i] !== "\\") i--;
    if (i < 0) {
      cut = -1;
      break;
    }
    cut = i;
    end = i;
  }
  if (cut < 0) return { head: "", tail: path };
  return { head: path.slice(0, cut), tail: path.slice(cut) };
}

// The rows a group of skills found elsewhere shows: all when short, expanded, or when the
// selected skill would be hidden; else the first 3.
export function visibleSkills(
  skills: readonly Skill[],
  showAll: boolean,
  selectedDir: string | null,
): { shown: readonly Skill[]; rest: number } {
  if (skills.length <= 4 || showAll) return { shown: skills, rest: 0 };
  if (selectedDir && skills.slice(3).some((s) => s.dir === selectedDir)) return { shown: skills, rest: 0 };
  return { shown: skills.slice(0, 3), rest: skills.length - 3 };
}

export function pickedByDefault(p: ImportPreview): Set<string> {
  return new Set(p.items.filter((i) => !i.exists).map((i) => i.rel));
}

// What the user's file manager is called, for tooltips naming where a folder opens.
export function fileManagerName(ua: string = typeof navigator !== "undefined" ? navigator.userAgent : ""): string {
  if (/Windows/i.test(ua)) return "탐색기";
  if (/Mac OS X|Macintosh/i.test(ua)) return "Finder";
  return "파일 관리자";
}

// The local path of a file or folder dropped on the page: the web view hands it over as a file
// URI (the first of a URI list), or as a plain absolute path.
export function droppedPath(uriList: string, plain: string): string {
  const first = uriList
    .split(/\r?\n/)
    .map((l) => l.trim())
    .find((l) => l && !l.startsWith("#"));
  if (first?.startsWith("file://")) {
    try {
      const u = new URL(first);
      const path = decodeURIComponent(u.pathname);
      // file:///C:/x is the Windows path C:/x.
      return /^\/[A-Za-z]:\//.test(path) ? path.slice(1) : path;
    } catch {
      return "";
    }
  }
  const p = plain.trim();
  if (p && !p.includes("\n") && (p.startsWith("/") || /^[A-Za-z]:[\\/]/.test(p))) return p;
  return "";
}
