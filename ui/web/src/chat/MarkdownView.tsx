// Every Markdown text of the page. Model output is untrusted: raw HTML stays literal text, images
// show their alt text (nothing is fetched), and links are never navigable.
import { memo, useRef, type ComponentProps, type ReactNode } from "react";
import Markdown, { defaultUrlTransform, type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import rehypeHighlight from "rehype-highlight";
import { keepDatesAsText } from "./dateLines";
import { useCopiedFlag } from "./useCopiedFlag";

const COPIED_MS = 1200;

// Clipboard first; a refused one falls back to a hidden field and the copy command.
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // fall through
  }
  try {
    const field = document.createElement("textarea");
    field.value = text;
    field.setAttribute("readonly", "");
    field.style.position = "fixed";
    field.style.top = "0";
    field.style.left = "0";
    field.style.opacity = "0";
    document.body.appendChild(field);
    field.select();
    const ok = document.execCommand("copy");
    field.remove();
    return ok;
  } catch {
    return false;
  }
}

function CodeBlock({ children, ...rest }: ComponentProps<"pre">) {
  const pre = useRef<HTMLPreElement>(null);
  const [copied, setCopied] = useCopiedFlag(COPIED_MS);
  const copy = async () => {
    const text = pre.current?.innerText ?? pre.current?.textContent ?? "";
    if (await copyText(text)) setCopied(true);
  };
  const { node: _node, ...props } = rest as typeof rest & { node?: unknown };
  return (
    <div className="code-block">
      <button type="button" className="code-copy btn-link" title="코드 복사" onClick={() => void copy()}>
        {copied ? "복사됨" : "복사"}
      </button>
      {/* Focusable: a long line scrolls sideways, and the keyboard has to reach that too. */}
      <pre ref={pre} tabIndex={0} {...props}>
        {children}
      </pre>
    </div>
  );
}

function strip<P extends { node?: unknown }>(p: P): Omit<P, "node"> {
  const { node: _node, ...rest } = p;
  return rest;
}

const baseComponents: Components = {
  a: ({ href, children }) => (
    <span className="md-link" title={href ?? ""}>
      {children}
    </span>
  ),
  img: ({ alt }) => <span className="md-img-alt">{alt ?? ""}</span>,
  table: (p) => (
    <div className="markdown-table-scroll" tabIndex={0} role="region" aria-label="표">
      <table {...strip(p)} />
    </div>
  ),
};

const richComponents: Components = { ...baseComponents, pre: CodeBlock };

// Setting the highlighter up registers every grammar it knows; a message is drawn with a new
// Markdown processor each time, so the set-up is done once and its transform serves them all.
let highlightTransform: ReturnType<typeof rehypeHighlight> | undefined;
function highlight(): ReturnType<typeof rehypeHighlight> {
  return (highlightTransform ??= rehypeHighlight({ detect: true, plainText: ["no-highlight", "nohighlight"] }));
}

function markdownProps(text: string, plain: boolean): ComponentProps<typeof Markdown> {
  return {
    children: keepDatesAsText(text),
    // Strikethrough takes two tildes: one is a range, as in "3~5일".
    remarkPlugins: [[remarkGfm, { singleTilde: false }]],
    rehypePlugins: plain ? [] : [highlight],
    components: plain ? baseComponents : richComponents,
    urlTransform: defaultUrlTransform,
  };
}

function MarkdownViewImpl({ text, plain = false }: { text: string; plain?: boolean }): ReactNode {
  return (
    <div className="markdown-body">
      <Markdown {...markdownProps(text, plain)} />
    </div>
  );
}

export const MarkdownView = memo(MarkdownViewImpl);

// A short text with what answers hold: a heading, a list, a table and a highlighted code block.
const WARM_TEXT = "## a\n\n- b *c* `d`\n\n| e | f |\n|---|---|\n| 1 | 2 |\n\n```ts\nconst g = [1, 2].map((h) => h * 2);\n```\n";

// The first messages drawn would pay for compiling the parser and setting up the highlighter's
// grammars, which opening a long conversation multiplies; a quiet moment once the main screen is
// shown pays it instead. The result is thrown away.
let warmed = false;
export function warmMarkdown(): void {
  if (warmed) return;
  warmed = true;
  const run = () => {
    for (const plain of [false, true]) Markdown(markdownProps(WARM_TEXT, plain));
  };
  if (typeof window === "undefined") return;
  if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(run, { timeout: 2000 });
  else window.setTimeout(run, 500);
}
