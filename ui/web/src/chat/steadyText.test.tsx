// @vitest-environment happy-dom
import { act, useLayoutEffect } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import { drawWait, useSteadyText } from "./steadyText";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("how long a growing streamed text waits for its next drawing", () => {
  it.each([
    { name: "the same text", shown: "abc", text: "abc", since: 0, cost: 5, want: 0 },
    { name: "a new answer, however costly the last drawing", shown: "old answer", text: "new", since: 0, cost: 30, want: 0 },
    { name: "a cheap drawing: the next one at once", shown: "ab", text: "abc", since: 16, cost: 1, want: 0 },
    { name: "a costly drawing: ten times its cost apart", shown: "ab", text: "abc", since: 0, cost: 4, want: 40 },
    { name: "part of the wait already passed", shown: "ab", text: "abc", since: 25, cost: 4, want: 15 },
    { name: "at most 250 ms", shown: "ab", text: "abc", since: 0, cost: 90, want: 250 },
  ])("$name", ({ shown, text, since, cost, want }) => expect(drawWait(shown, text, since, cost)).toBeCloseTo(want, 6));
});

function busy(ms: number) {
  const end = performance.now() + ms;
  while (performance.now() < end);
}

// Stands for the browser's style, layout and paint, which follow a drawing in the same task.
function Reply({ text, after }: { text: string; after: number }) {
  const shown = useSteadyText(text);
  useLayoutEffect(() => busy(after));
  return <p>{shown}</p>;
}

describe("a streamed text's drawing", () => {
  it("counts what follows it in its task, so a costly one holds the next back", async () => {
    const host = document.createElement("div");
    const root = createRoot(host);
    const render = (text: string, after = 0) => act(() => root.render(<Reply text={text} after={after} />));
    await render("a");
    await render("ab", 40);
    await act(() => new Promise((r) => setTimeout(r, 5)));
    await render("abc");
    expect(host.textContent).toBe("ab");
    await act(() => new Promise((r) => setTimeout(r, 300)));
    expect(host.textContent).toBe("abc");
    await act(() => root.unmount());
  });
});
