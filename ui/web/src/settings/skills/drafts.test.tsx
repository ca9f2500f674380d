// @vitest-environment happy-dom
// A skill's unsaved edit is not lost by opening another skill or closing the dialog: coming back
// shows it again with a word that it is a draft, and only a save or a revert lets it go.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import type { SettingsApi } from "../api";
import { SkillsPanel } from "./SkillsPanel";
import { DRAFT_NOTE } from "./useSkillLibrary";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const skill = (name: string, body: string) => ({
  name,
  description: name + " 설명",
  dir: "/lib/" + name,
  folder: name,
  source: "library",
  root: "/lib",
  enabled: true,
  body,
  files: [],
});
const answer = {
  library_dir: "/lib",
  groups: [{ root: "/lib", source: "library", skills: [skill("배포", "원래 배포"), skill("검토", "원래 검토")] }],
};
const api = { listSkills: async () => answer } as unknown as SettingsApi;

let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = host = null;
});

async function open(): Promise<HTMLElement> {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(<SkillsPanel api={api} onCount={() => undefined} />));
  return host;
}

const editor = () => host!.querySelector<HTMLTextAreaElement>("textarea.sk-editor")!;
const pick = (name: string) => act(async () => host!.querySelector<HTMLButtonElement>(`.sk-row[data-skill="${name}"] .sk-name`)!.click());
const typeIn = (text: string) =>
  act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(editor(), text);
    editor().dispatchEvent(new Event("input", { bubbles: true }));
  });

describe("skill drafts", () => {
  it("another skill, then back: the edit is there; the dialog closed and opened: still there; reverted: gone", async () => {
    await open();
    expect(editor().value).toBe("원래 배포");
    await typeIn("고친 배포");
    await pick("검토");
    expect(editor().value).toBe("원래 검토");
    await pick("배포");
    expect(editor().value).toBe("고친 배포");
    expect(host!.textContent).toContain(DRAFT_NOTE);

    act(() => root!.unmount());
    await open();
    expect(editor().value).toBe("고친 배포");

    const revert = [...host!.querySelectorAll("button")].find((b) => b.textContent === "되돌리기")!;
    await act(async () => revert.click());
    expect(editor().value).toBe("원래 배포");
    await pick("검토");
    await pick("배포");
    expect(editor().value).toBe("원래 배포");
  });
});
