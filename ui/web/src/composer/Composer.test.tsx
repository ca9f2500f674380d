// @vitest-environment happy-dom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Attachment } from "../api/types";
import { Composer } from "./Composer";
import { SEND_STALL_MS } from "./rules";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = host = null;
});

const chipNames = (el: HTMLElement) => [...el.querySelectorAll(".att-chip")].map((c) => c.getAttribute("data-name"));

async function pick(el: HTMLElement, files: File[]) {
  const input = el.querySelector('input[type="file"]') as HTMLInputElement;
  Object.defineProperty(input, "files", { configurable: true, value: files });
  await act(async () => {
    input.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

describe("attachments on their way", () => {
  it("while a send waits (a new code task waits for its folder), the chips it carries stay as shown", async () => {
    const sent: Attachment[][] = [];
    let finish: (ok: boolean) => void = () => undefined;
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    await act(async () =>
      root!.render(
        <Composer
          kind="code"
          running={false}
          models={[]}
          model=""
          waiting
          onSubmit={(_text, _mode, att) => {
            sent.push(att);
            return new Promise<boolean>((resolve) => (finish = resolve));
          }}
        />,
      ),
    );
    await pick(host, [new File(["keep"], "keep.txt", { type: "text/plain" }), new File(["drop"], "drop.txt", { type: "text/plain" })]);
    expect(chipNames(host)).toEqual(["keep.txt", "drop.txt"]);

    await act(async () => (host!.querySelector('[aria-label="준비되면 보내기"]') as HTMLButtonElement).click());
    expect(sent.map((a) => a.map((x) => x.name))).toEqual([["keep.txt", "drop.txt"]]);
    await act(async () => (host!.querySelector('[aria-label="drop.txt 빼기"]') as HTMLButtonElement).click());
    await pick(host, [new File(["late"], "late.txt", { type: "text/plain" })]);
    // What the window shows is what went out.
    expect(chipNames(host)).toEqual(sent[0].map((x) => x.name));

    // A send that did not go leaves the chips to change again.
    await act(async () => finish(false));
    await act(async () => (host!.querySelector('[aria-label="drop.txt 빼기"]') as HTMLButtonElement).click());
    expect(chipNames(host)).toEqual(["keep.txt"]);
  });

  it("the revision box under a decision takes no files: the decision carries its text alone", async () => {
    const sent: Attachment[][] = [];
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    await act(async () =>
      root!.render(<Composer kind="code" running models={[]} model="" followup gateOpen onSubmit={(_t, _m, att) => void sent.push(att)} />),
    );
    expect(host.querySelector('[aria-label="파일 첨부"]')).toBeNull();
    expect(host.querySelector('input[type="file"]')).toBeNull();
    const drop = new Event("drop", { bubbles: true }) as Event & { dataTransfer: unknown };
    drop.dataTransfer = { files: [new File(["x"], "x.txt", { type: "text/plain" })], types: ["Files"] };
    await act(async () => {
      host!.querySelector(".composer")!.dispatchEvent(drop);
    });
    expect(chipNames(host)).toEqual([]);
  });
});

describe("a send that gets no answer", () => {
  it("is offered to be given up after the stall time; giving up keeps the text editable and tells the owner", async () => {
    vi.useFakeTimers();
    try {
      let abandoned = 0;
      host = document.createElement("div");
      document.body.append(host);
      root = createRoot(host);
      await act(async () =>
        root!.render(
          <Composer
            kind="chat"
            running={false}
            models={[]}
            model=""
            onAbandon={() => abandoned++}
            onSubmit={() => new Promise<boolean>(() => undefined)}
          />,
        ),
      );
      const box = host.querySelector("textarea") as HTMLTextAreaElement;
      await act(async () => {
        const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
        set.call(box, "아직 안 간 글");
        box.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await act(async () => (host!.querySelector('[aria-label="보내기"]') as HTMLButtonElement).click());
      const cancel = () => [...host!.querySelectorAll("button")].find((b) => b.textContent === "[×] 보내기 취소");
      expect(box.disabled).toBe(true);
      await act(async () => vi.advanceTimersByTime(SEND_STALL_MS - 1));
      expect(cancel()).toBeUndefined();
      await act(async () => vi.advanceTimersByTime(1));
      expect(cancel()).toBeDefined();
      await act(async () => cancel()!.click());
      await act(async () => vi.advanceTimersByTime(0));
      expect(abandoned).toBe(1);
      expect(cancel()).toBeUndefined();
      expect(box.disabled).toBe(false);
      expect(box.value).toBe("아직 안 간 글");
    } finally {
      vi.useRealTimers();
    }
  });
});
