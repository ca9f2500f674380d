// @vitest-environment happy-dom
// Which key closes what: one Escape closes the innermost thing only, an Escape typed into a text
// field leaves the dialog around it open, and the Enter that ends an input method's composition
// acts on nothing.
import { act, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Composer } from "../composer/Composer";
import { enterPressed } from "./keys";
import { Modal } from "./Modal";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = host = null;
});

async function draw(node: React.ReactNode): Promise<HTMLElement> {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(node));
  return host;
}

async function escapeAt(el: Element): Promise<KeyboardEvent> {
  const ev = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
  await act(async () => void el.dispatchEvent(ev));
  return ev;
}

describe("Escape", () => {
  it("in a text field leaves the dialog open; elsewhere in it, closes it", async () => {
    const onClose = vi.fn();
    const page = await draw(
      <Modal label="설정" onClose={onClose}>
        <input type="text" aria-label="이름" />
        <textarea aria-label="지침" />
        <button type="button">닫기 아닌 단추</button>
      </Modal>,
    );
    await escapeAt(page.querySelector("input")!);
    await escapeAt(page.querySelector("textarea")!);
    expect(onClose).not.toHaveBeenCalled();
    await escapeAt(page.querySelector("button")!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("closes the composer's settings panel and is taken, so a preview tab behind stays", async () => {
    const page = await draw(
      <Composer
        kind="chat"
        running={false}
        models={[{ id: "a" }, { id: "b" }]}
        model="a"
        onModelChange={() => undefined}
        onSubmit={() => true}
      />,
    );
    const summary = page.querySelector<HTMLButtonElement>(".settings-summary")!;
    await act(async () => summary.click());
    expect(page.querySelector(".settings-panel")).not.toBeNull();
    const ev = await escapeAt(page.querySelector(".settings-panel input")!);
    expect(page.querySelector(".settings-panel")).toBeNull();
    // What the preview tab asks before it closes itself.
    expect(ev.defaultPrevented).toBe(true);
  });
});

describe("Enter", () => {
  const key = (o: { isComposing?: boolean; keyCode?: number; key?: string }) =>
    ({ key: o.key ?? "Enter", keyCode: o.keyCode ?? 13, nativeEvent: { isComposing: !!o.isComposing } }) as unknown as ReactKeyboardEvent;
  it.each([
    { name: "the user's own", e: key({}), want: true },
    { name: "ending a composition", e: key({ isComposing: true }), want: false },
    { name: "ending a composition in WebKit", e: key({ keyCode: 229 }), want: false },
    { name: "another key", e: key({ key: "a", keyCode: 65 }), want: false },
  ])("$name", ({ e, want }) => expect(enterPressed(e)).toBe(want));
});
