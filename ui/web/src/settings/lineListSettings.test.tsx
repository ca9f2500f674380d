// @vitest-environment happy-dom
// The settings typed one a line (the folders the agent may read, the services of this machine it
// may reach): shown as stored, saved as that one field without blanks, and a line the setting
// cannot take refused before it is sent.
import { act, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ReachableLocal } from "./ReachableLocal";
import { ReadableFolders } from "./ReadableFolders";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
});

type Draw = (lines: string[], onSave: (l: string[]) => void) => ReactElement;

function draw(element: ReactElement) {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root!.render(element));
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

const settings: { name: string; render: Draw; stored: string; typed: string; saved: string[]; bad: string[] }[] = [
  {
    name: "folders the agent may read",
    render: (lines, onSave) => <ReadableFolders folders={lines} saving={false} onSave={onSave} />,
    stored: "~/shared",
    typed: " ~/shared \n\n/srv/data\n",
    saved: ["~/shared", "/srv/data"],
    bad: ["shared", "../x", "~user/x"],
  },
  {
    name: "services of this machine the agent may reach",
    render: (lines, onSave) => <ReachableLocal entries={lines} saving={false} onSave={onSave} />,
    stored: "localhost:5432",
    typed: " localhost:5432 \n\n[::1]:9000\n",
    saved: ["localhost:5432", "[::1]:9000"],
    bad: ["localhost", "a:0", "a:65536", "a b:80", ":80", "http://a:80"],
  },
];

describe.each(settings)("$name", (s) => {
  it("shows the stored lines and saves the typed ones without blanks", () => {
    const onSave = vi.fn();
    const { area, button, type } = draw(s.render([s.stored], onSave));
    expect(area.value).toBe(s.stored);
    expect(button.disabled).toBe(true);
    type(s.typed);
    expect(button.disabled).toBe(false);
    act(() => button.click());
    expect(onSave).toHaveBeenCalledWith(s.saved);
  });

  it.each(s.bad)("refuses %s before sending", (bad) => {
    const onSave = vi.fn();
    const { button, type } = draw(s.render([], onSave));
    type(bad);
    expect(button.disabled).toBe(true);
    expect(host!.querySelector('[role="alert"]')?.textContent).toContain(bad);
  });
});
