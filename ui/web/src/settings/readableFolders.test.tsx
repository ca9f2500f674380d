// @vitest-environment happy-dom
// The folders the coding agent may read besides the toolchains: shown as stored, one a line, and
// saved as that one field; a folder from neither / nor ~/ is refused before it is sent.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ReadableFolders } from "./ReadableFolders";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
});

function draw(folders: string[], onSave: (f: string[]) => void) {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root!.render(<ReadableFolders folders={folders} saving={false} onSave={onSave} />));
  const area = host.querySelector("textarea")!;
  const button = host.querySelector("button")!;
  const type = (text: string) =>
    act(() => {
      const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
      set.call(area, text);
      area.dispatchEvent(new Event("input", { bubbles: true }));
    });
  return { area, button, type };
}

describe("folders the agent may read", () => {
  it("shows the stored folders and saves the typed ones without blanks", () => {
    const onSave = vi.fn();
    const { area, button, type } = draw(["~/shared"], onSave);
    expect(area.value).toBe("~/shared");
    expect(button.disabled).toBe(true);
    type(" ~/shared \n\n/srv/data\n");
    expect(button.disabled).toBe(false);
    act(() => button.click());
    expect(onSave).toHaveBeenCalledWith(["~/shared", "/srv/data"]);
  });

  it.each(["shared", "../x", "~user/x"])("refuses %s before sending", (bad) => {
    const onSave = vi.fn();
    const { button, type } = draw([], onSave);
    type(bad);
    expect(button.disabled).toBe(true);
    expect(host!.querySelector('[role="alert"]')?.textContent).toContain(bad);
  });
});
