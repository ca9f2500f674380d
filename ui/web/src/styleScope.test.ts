// Every stylesheet applies to the whole page, whichever component imports it. A class a
// component's own stylesheet styles by itself (`.x`, `.x dt`) must therefore be that component's:
// not styled by itself in another stylesheet, and not written on elements of other components.
import { readFileSync } from "node:fs";
import { dirname, relative, sep } from "node:path";
import { describe, expect, it } from "vitest";
import { filesUnder, isPageModule } from "./testing/sources";

const SRC = import.meta.dirname;
const SHARED = "styles";
// Components drawn inside another's view, so they may use its classes.
const DRAWN_INSIDE: Record<string, string[]> = { subscription: ["settings"] };

// The classes a stylesheet styles on their own: the first class of a selector whose first
// compound holds no other class (`.a`, `.a:hover`, `.a b`), not `.a.b` or `x.a`.
export function bareClasses(css: string): Set<string> {
  const out = new Set<string>();
  const text = css.replace(/\/\*[\s\S]*?\*\//g, "");
  for (const m of text.matchAll(/([^{}]+)\{/g)) {
    const sel = m[1].trim();
    if (sel.startsWith("@") || /^(from|to|[\d.]+%)$/.test(sel)) continue;
    for (const part of sel.split(",")) {
      const first = part
        .trim()
        .split(/\s*[\s>+~]\s*/)[0]
        .replace(/::?[\w-]+(\([^)]*\))?/g, "");
      const classes = [...first.matchAll(/\.([\w-]+)/g)].map((c) => c[1]);
      if (classes.length === 1 && first.startsWith(".")) out.add(classes[0]);
    }
  }
  return out;
}

// The words of a module's string literals, outside its import lines: the class names it writes.
export function classWords(source: string): Set<string> {
  const out = new Set<string>();
  const text = source.replace(/^\s*(import|export)\b[^;]*?from\s+["'][^"']*["'];?/gms, "").replace(/^\s*import\s+["'][^"']*["'];?/gm, "");
  for (const m of text.matchAll(/"([^"\n]*)"|'([^'\n]*)'|`([^`]*)`/g))
    for (const w of (m[1] ?? m[2] ?? m[3]).split(/\s+/)) if (w) out.add(w);
  return out;
}

// The component folder a file belongs to: the first folder under src.
const area = (file: string) => relative(SRC, file).split(sep)[0];

describe("stylesheets stay with their component", () => {
  it.each([
    { css: ".a { x: 1 } .b.c { x: 1 } .d dt, .e:hover > p { x: 1 }", want: ["a", "d", "e"] },
    { css: "/* .z */ div.f { } @media (x) { .g { } } @keyframes k { from { } 50% { } }", want: ["g"] },
  ])("reads the classes styled on their own in $css", ({ css, want }) => expect([...bareClasses(css)].sort()).toEqual(want));

  it("finds class words outside imports", () => {
    expect([...classWords('import x from "./sub-row";\nconst c = "sub-row" + (on ? " live" : "");')].sort()).toEqual(["live", "sub-row"]);
  });

  it("has no class of a component's stylesheet styled elsewhere or written by another component", () => {
    const sheets = filesUnder(SRC, (n) => n.endsWith(".css"));
    const modules = filesUnder(SRC, isPageModule);
    const bare = new Map(sheets.map((f) => [f, bareClasses(readFileSync(f, "utf8"))]));
    const words = new Map(modules.map((f) => [f, classWords(readFileSync(f, "utf8"))]));
    const clashes: string[] = [];
    for (const [sheet, classes] of bare) {
      const own = area(sheet);
      if (dirname(relative(SRC, sheet)) === SHARED) continue;
      for (const c of classes) {
        for (const [other, theirs] of bare)
          if (other !== sheet && theirs.has(c)) clashes.push(`.${c}: ${relative(SRC, sheet)} and ${relative(SRC, other)}`);
        for (const [m, w] of words) {
          const a = area(m);
          if (w.has(c) && a !== own && !DRAWN_INSIDE[a]?.includes(own))
            clashes.push(`.${c}: ${relative(SRC, sheet)} styles it, ${relative(SRC, m)} writes it`);
        }
      }
    }
    expect(clashes).toEqual([]);
  });
});
