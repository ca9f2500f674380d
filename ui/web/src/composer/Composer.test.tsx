// @vitest-environment happy-dom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Attachment } from "../api/types";
import { Composer } from "./Composer";
import { SEND_STALL_MS } from "./rules";
import { SUBSESSIONS_UNAVAILABLE } from "./SettingsPanel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = host = null;
});

// A fresh host in the document, with the root that draws into it; afterEach takes both down.
function openHost(): HTMLElement {
  const el = document.createElement("div");
  document.body.append(el);
  root = createRoot(el);
  return el;
}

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
    host = openHost();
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
    host = openHost();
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
      host = openHost();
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
      expect(box.getAttribute("aria-busy")).toBe("true");
      await act(async () => vi.advanceTimersByTime(SEND_STALL_MS - 1));
      expect(cancel()).toBeUndefined();
      await act(async () => vi.advanceTimersByTime(1));
      expect(cancel()).toBeDefined();
      await act(async () => cancel()!.click());
      await act(async () => vi.advanceTimersByTime(0));
      expect(abandoned).toBe(1);
      expect(cancel()).toBeUndefined();
      expect(box.getAttribute("aria-busy")).toBeNull();
      expect(box.value).toBe("아직 안 간 글");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the typed text and the focus", () => {
  const typeText = (el: HTMLElement, text: string) =>
    act(async () => {
      const box = el.querySelector("textarea")!;
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(box, text);
      box.dispatchEvent(new Event("input", { bubbles: true }));
    });
  const draw = (node: React.ReactNode) => act(async () => root!.render(node));
  const box = () => host!.querySelector("textarea")!;

  it("a draft outlives the box: the decision's box in its place, another conversation and back", async () => {
    host = openHost();
    const plain = (key: string, task: string) => (
      <Composer key={key} draftKey={task} kind="code" running models={[]} model="" followup onSubmit={() => true} />
    );
    await draw(plain("task:a", "task:a"));
    await typeText(host, "이걸 고쳐 줘");
    // The evaluator's decision swaps in another box for the same conversation.
    await draw(
      <Composer key="gate:a" draftKey="task:a" kind="code" running models={[]} model="" followup gateOpen onSubmit={() => true} />,
    );
    expect(box().value).toBe("이걸 고쳐 줘");
    await draw(plain("task:b", "task:b"));
    expect(box().value).toBe("");
    await draw(plain("task:a", "task:a"));
    expect(box().value).toBe("이걸 고쳐 줘");
  });

  it.each([
    { name: "what is typed right after a send stays once it went out", ok: true, typed: "질문다음", want: "다음" },
    { name: "a refused send keeps its text with what followed", ok: false, typed: "질문다음", want: "질문다음" },
    { name: "a sent text changed meanwhile stays whole", ok: true, typed: "고친 질문", want: "고친 질문" },
  ])("$name", async ({ ok, typed, want }) => {
    host = openHost();
    let answer: (v: boolean) => void = () => undefined;
    await draw(<Composer kind="chat" running={false} models={[]} model="" onSubmit={() => new Promise<boolean>((r) => (answer = r))} />);
    await typeText(host, "질문");
    await act(async () => (host!.querySelector('[aria-label="보내기"]') as HTMLButtonElement).click());
    expect(box().disabled).toBe(false);
    await typeText(host, typed);
    await act(async () => answer(ok));
    expect(box().value).toBe(want);
  });

  it("a sent text leaves no draft behind, a refused one stays, and the box has the focus after either", async () => {
    host = openHost();
    let ok = false;
    const node = (key: string) => (
      <Composer key={key} draftKey="task:s" kind="chat" running={false} models={[]} model="" onSubmit={async () => ok} />
    );
    await draw(node("one"));
    await typeText(host, "보낼 글");
    const send = () => act(async () => (host!.querySelector('[aria-label="보내기"]') as HTMLButtonElement).click());
    await send();
    await act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));
    expect(box().value).toBe("보낼 글");
    expect(document.activeElement).toBe(box());
    await draw(node("two"));
    expect(box().value).toBe("보낼 글");

    ok = true;
    await send();
    await act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));
    expect(box().value).toBe("");
    expect(document.activeElement).toBe(box());
    await draw(node("three"));
    expect(box().value).toBe("");
  });
  it.each([
    ["the box that held the focus hands it to the box drawn in its place", true],
    ["a box the user had left takes nothing with it", false],
  ])("%s", async (_, focused) => {
    host = openHost();
    const outside = document.createElement("button");
    document.body.append(outside);
    try {
      const node = (key: string) => (
        <Composer key={key} draftKey={"task:" + key} kind="chat" running={false} models={[]} model="" onSubmit={() => true} />
      );
      await draw(node("start"));
      if (focused) box().focus();
      else outside.focus();
      await draw(node("conversation"));
      expect(document.activeElement === box()).toBe(focused);
      // The hand-over is spent: a later box takes nothing on its own.
      outside.focus();
      await draw(node("later"));
      expect(document.activeElement).toBe(outside);
    } finally {
      outside.remove();
    }
  });
});

describe("sub-session settings", () => {
  it.each([
    ["an agent that cannot start sub-agents shows the choice off, saying why", true],
    ["an agent that can leaves the choice to the user", false],
  ])("%s", async (_, unavailable) => {
    host = openHost();
    await act(async () =>
      root!.render(
        <Composer
          kind="code"
          running={false}
          models={[]}
          model=""
          subModels={[{ id: "other", label: "Other" }]}
          subsessionsUnavailable={unavailable}
          onSubsessionsChange={() => undefined}
          onSubmit={() => undefined}
        />,
      ),
    );
    await act(async () => (host!.querySelector(".settings-summary") as HTMLButtonElement).click());
    const section = [...host.querySelectorAll(".settings-panel section")].find((s) =>
      s.querySelector("h4")?.textContent?.startsWith("하위 세션"),
    );
    expect(section).toBeDefined();
    const allow = section!.querySelector('input[type="checkbox"]') as HTMLInputElement;
    expect(allow.disabled).toBe(unavailable);
    expect(allow.checked).toBe(!unavailable);
    expect(section!.textContent?.includes(SUBSESSIONS_UNAVAILABLE)).toBe(unavailable);
    // The models it could hand work to are listed only when it can.
    expect(section!.textContent?.includes("Other")).toBe(!unavailable);
  });
});
