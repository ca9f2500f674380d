// Names of the plan file and of documents, shared by the plan view, the transcripts and the
// activity panel.
export const PLAN_FILE = ".dovrik/plan.json";

export function isPlanFile(path: string): boolean {
  let p = path.replace(/\\/g, "/");
  if (p.startsWith("./")) p = p.slice(2);
  return p === PLAN_FILE;
}

export function documentKind(path: string): { kind: string; name: string } {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1) || path;
  const dot = name.lastIndexOf(".");
  const ext = dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toLowerCase() : "";
  return { kind: ext && ext.length <= 5 ? ext : "file", name };
}
