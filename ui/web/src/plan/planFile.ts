// Names of the plan file, of documents and of files under a work folder, shared by the plan view,
// the transcripts and the activity panel.
export const PLAN_FILE = ".dovrik/plan.json";

export function isPlanFile(path: string): boolean {
  return path.replace(/\\/g, "/").replace(/^(\.\/)+/, "") === PLAN_FILE;
}

// A path under the folder, relative to it; any other path as it is.
export function relativePath(path: string, folder: string | undefined): string {
  const base = (folder ?? "").replace(/\/+$/, "");
  if (!base) return path;
  const at = path.indexOf(base + "/");
  return at < 0 ? path : path.slice(at + base.length + 1);
}

export function documentKind(path: string): { kind: string; name: string } {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1) || path;
  const dot = name.lastIndexOf(".");
  const ext = dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toLowerCase() : "";
  return { kind: ext && ext.length <= 5 ? ext : "file", name };
}
