// A module that imports, at run time, a module that imports it back loads in an order that
// depends on which one was reached first: a value used at load time can be undefined. Imports of
// types only vanish from the built page and do not count.
import { readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { filesUnder, isPageModule } from "./testing/sources";

const SRC = import.meta.dirname;
const EXTS = [".ts", ".tsx"];

// The relative modules a source needs at run time: `import type` / `export type` are left out,
// and so is an import whose every name is marked `type`.
export function valueImports(text: string): string[] {
  const out: string[] = [];
  const re = /^\s*(import|export)\s+(type\s+)?([^;]*?)\s*from\s+["'](\.[^"']+)["']/gms;
  for (const m of text.matchAll(re)) {
    if (m[2]) continue;
    const names = /^\{([^}]*)\}$/.exec(m[3].trim());
    if (names && names[1].split(",").every((n) => !n.trim() || /^type\s/.test(n.trim()))) continue;
    out.push(m[4]);
  }
  for (const m of text.matchAll(/^\s*import\s+["'](\.[^"']+)["']/gm)) out.push(m[1]);
  return out;
}

function resolveModule(from: string, spec: string, known: ReadonlySet<string>): string | undefined {
  const base = resolve(dirname(from), spec);
  for (const c of [base, ...EXTS.map((x) => base + x), ...EXTS.map((x) => join(base, "index" + x))]) if (known.has(c)) return c;
  return undefined;
}

function cycles(files: readonly string[]): string[][] {
  const known = new Set(files);
  const edges = new Map(files.map((f) => [f, valueImports(readFileSync(f, "utf8")).flatMap((s) => resolveModule(f, s, known) ?? [])]));
  const found: string[][] = [];
  const state = new Map<string, "open" | "done">();
  const stack: string[] = [];
  const visit = (f: string) => {
    state.set(f, "open");
    stack.push(f);
    for (const g of edges.get(f) ?? []) {
      if (state.get(g) === "open") found.push([...stack.slice(stack.indexOf(g)), g].map((p) => relative(SRC, p)));
      else if (!state.has(g)) visit(g);
    }
    stack.pop();
    state.set(f, "done");
  };
  for (const f of files) if (!state.has(f)) visit(f);
  return found;
}

describe("module imports", () => {
  it.each([
    { text: 'import { a } from "./a";', want: ["./a"] },
    { text: 'import type { a } from "./a";', want: [] },
    { text: 'import { type a, type b } from "./a";', want: [] },
    { text: 'import { a, type b } from "./a";', want: ["./a"] },
    { text: 'export { a } from "./a";', want: ["./a"] },
    { text: 'export type { a } from "./a";', want: [] },
    { text: 'import "./side.css";\nimport {\n  a,\n  b,\n} from "../x";', want: ["../x", "./side.css"] },
    { text: 'import React from "react";', want: [] },
  ])("reads the run-time imports of $text", ({ text, want }) => expect(valueImports(text)).toEqual(want));

  it("form no cycle among the page's modules", () => {
    expect(cycles(filesUnder(SRC, isPageModule))).toEqual([]);
  });
});
