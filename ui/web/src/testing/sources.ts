// For tests that read the page's own files: every file under a folder whose name passes `keep`.
import { readdirSync } from "node:fs";
import { join } from "node:path";

export function filesUnder(dir: string, keep: (name: string) => boolean): string[] {
  const out: string[] = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...filesUnder(p, keep));
    else if (keep(e.name)) out.push(p);
  }
  return out;
}

// A module of the page itself: TypeScript source that is neither a test nor a declaration.
export const isPageModule = (name: string): boolean => /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !name.endsWith(".d.ts");
