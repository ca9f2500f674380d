// @vitest-environment happy-dom
// The services of this machine the agent's box may reach: shown as stored, one a line, and saved
// as that one field; a line that is not host:port is refused before it is sent.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ReachableLocal } from "./ReachableLocal";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
});

function draw(entries: string[], onSave: (e: string[]) => void) {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root!.render(<ReachableLocal entries={entries} saving={false} onSave={onSave} />));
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

describe("services of this machine the agent may reach", () => {
  it("shows the stored entries and saves the typed ones without blanks", () => {
    const onSave = vi.fn();
    const { area, button, type } = draw(["localhost:5432"], onSave);
    expect(area.value).toBe("localhost:5432");
    expect(button.disabled).toBe(true);
    type(" localhost:5432 \n\n[::1]:9000\n");
    expect(button.disabled).toBe(false);
    act(() => button.click());
    expect(onSave).toHaveBeenCalledWith(["localhost:5432", "[::1]:9000"]);
  });

  it.each(["localhost", "a:0", "a:65536", "a b:80", ":80", "http://a:80"])("refuses %s before sending", (bad) => {
    const onSave = vi.fn();
    const { button, type } = draw([], onSave);
    type(bad);
    expect(button.disabled).toBe(true);
    expect(host!.querySelector('[role="alert"]')?.textContent).toContain(bad);
  });
});
