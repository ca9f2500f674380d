// @vitest-environment happy-dom
// Running the coding agent without its sandbox: the user is asked, with the warning, before it is
// allowed, both in the settings and on the card of a refused code task; the window says whether
// the agent was refused or runs without its sandbox.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { EngineFacts, RunError } from "../api/types";
import { laneStatusText, unsandboxedText } from "../banners/status";
import { ErrorMarker, type AllowUnsandboxedDetail } from "../chat/entries";
import { setup } from "../state/testing";
import type { SettingsApi } from "./api";
import { SANDBOX_SWITCH_LABEL, UNSANDBOXED_WARNING } from "./SandboxChoice";
import { SettingsModal } from "./SettingsModal";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
});

async function draw(node: React.ReactNode): Promise<HTMLElement> {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(node));
  return host;
}

function buttonNamed(el: HTMLElement, text: string): HTMLButtonElement | undefined {
  return [...el.querySelectorAll("button")].find((b) => b.textContent?.includes(text));
}

const REFUSED = { configured: true, producer_live: false, opencode_detected: true, sandbox_unavailable: "bwrap not found" };

function factsWith(facts: Record<string, unknown>, settings: Record<string, unknown>): EngineFacts {
  return { configured: true, catalog: [], ...facts, settings: { providers: [], ...settings } } as unknown as EngineFacts;
}

async function drawGeneral(facts: EngineFacts, saveSettings: (body: unknown) => Promise<EngineFacts>) {
  const api = new Proxy({} as SettingsApi, {
    get: (_, name: string) =>
      name === "saveSettings" ? saveSettings : name === "getSettings" ? async () => facts : () => new Promise(() => undefined),
  });
  const el = await draw(
    <SettingsModal
      facts={facts}
      auth={null}
      initialSection="general"
      conversations={0}
      onClose={() => undefined}
      onSaved={() => undefined}
      onLogout={() => undefined}
      onDeleteAll={() => undefined}
      api={api}
    />,
  );
  const label = [...el.querySelectorAll("label")].find((l) => l.textContent?.includes(SANDBOX_SWITCH_LABEL));
  const box = label?.querySelector<HTMLInputElement>('input[type="checkbox"]');
  if (!box) throw new Error("no switch in: " + el.textContent);
  return { el, box };
}

describe("the sandbox switch in the settings", () => {
  it("turning it on is asked first with the warning; cancel saves nothing, allow saves it", async () => {
    const saveSettings = vi.fn(async (_body: unknown) =>
      factsWith({ ...REFUSED, agent_unsandboxed: true }, { agent_without_sandbox: true }),
    );
    const { el, box } = await drawGeneral(factsWith(REFUSED, {}), saveSettings);
    expect(box.checked).toBe(false);
    expect(el.textContent).toContain("샌드박스를 만들 수 없어 코딩 에이전트를 띄우지 않았어요");
    expect(el.textContent).toContain("bwrap not found");

    await act(async () => box.click());
    expect(el.querySelector('[role="alertdialog"]')?.textContent).toContain(UNSANDBOXED_WARNING);
    expect(box.checked).toBe(false);
    await act(async () => buttonNamed(el, "취소")!.click());
    expect(el.querySelector('[role="alertdialog"]')).toBeNull();
    expect(saveSettings).not.toHaveBeenCalled();

    await act(async () => box.click());
    await act(async () => buttonNamed(el, "샌드박스 없이 실행 허용")!.click());
    expect(saveSettings.mock.calls).toEqual([[{ agent_without_sandbox: true }]]);
    expect(box.checked).toBe(true);
    expect(el.textContent).toContain("지금 코딩 에이전트가 샌드박스 없이 돌고 있어요");
  });

  it("turning it off is saved at once, without a question", async () => {
    const saveSettings = vi.fn(async (_body: unknown) => factsWith({}, { agent_without_sandbox: false }));
    const { el, box } = await drawGeneral(factsWith({ producer_live: true }, { agent_without_sandbox: true }), saveSettings);
    expect(box.checked).toBe(true);
    // Where the sandbox can be made the switch changes nothing, and no warning is shown.
    expect(el.querySelector(".sandbox-state")).toBeNull();
    await act(async () => box.click());
    expect(el.querySelector('[role="alertdialog"]')).toBeNull();
    expect(saveSettings.mock.calls).toEqual([[{ agent_without_sandbox: false }]]);
    expect(box.checked).toBe(false);
  });
});

describe("the card of a refused code task", () => {
  const refused: RunError = { kind: "sandbox_unavailable", message: "샌드박스를 만들 수 없어요", retryable: false };

  it.each([
    { saved: true, after: "허용했어요", offered: false },
    { saved: false, after: "", offered: true },
  ])("asks with the warning before the choice is sent; saved $saved", async ({ saved, after, offered }) => {
    const sent = vi.fn((ev: Event) => (ev as CustomEvent<AllowUnsandboxedDetail>).detail.done(saved));
    window.addEventListener("dovrik:allow-unsandboxed", sent);
    try {
      const el = await draw(<ErrorMarker error={refused} />);
      expect(buttonNamed(el, "다시 시도")).toBeDefined();
      await act(async () => buttonNamed(el, "샌드박스 없이 실행 허용…")!.click());
      expect(sent).not.toHaveBeenCalled();
      expect(el.querySelector('[role="alertdialog"]')?.textContent).toContain(UNSANDBOXED_WARNING);
      const allow = [...el.querySelectorAll('[role="alertdialog"] button')].find((b) => b.textContent === "샌드박스 없이 실행 허용");
      await act(async () => (allow as HTMLButtonElement).click());
      expect(sent).toHaveBeenCalledTimes(1);
      expect(el.querySelector('[role="alertdialog"]')).toBeNull();
      if (after) expect(el.textContent).toContain(after);
      expect(!!buttonNamed(el, "샌드박스 없이 실행 허용…")).toBe(offered);
    } finally {
      window.removeEventListener("dovrik:allow-unsandboxed", sent);
    }
  });

  it("no other failure offers the choice", async () => {
    const el = await draw(<ErrorMarker error={{ kind: "agent_start", message: "x", retryable: true }} />);
    expect(buttonNamed(el, "샌드박스 없이")).toBeUndefined();
  });
});

describe("what the window says of the sandbox", () => {
  it.each([
    { name: "refused", facts: REFUSED, lane: "샌드박스를 이 컴퓨터에서 만들 수 없어", lasting: "" },
    {
      name: "running without it",
      facts: { ...REFUSED, producer_live: true, agent_unsandboxed: true },
      lane: "",
      lasting: "샌드박스 없이 돌고 있어요",
    },
    { name: "in its sandbox", facts: { configured: true, producer_live: true }, lane: "", lasting: "" },
    {
      name: "stopped for another reason",
      facts: { configured: true, opencode_detected: true },
      lane: "OpenCode가 실행되고 있지 않아요",
      lasting: "",
    },
  ])("$name", ({ facts, lane, lasting }) => {
    const e = facts as EngineFacts;
    if (lane) expect(laneStatusText(e)).toContain(lane);
    else expect(laneStatusText(e)).toBe("");
    if (lasting) expect(unsandboxedText(e)).toContain(lasting);
    else expect(unsandboxedText(e)).toBe("");
  });

  it("the card's answer saves the setting and the facts show the agent without its sandbox", async () => {
    vi.useFakeTimers();
    try {
      const t = setup();
      await vi.advanceTimersByTimeAsync(0);
      t.api.saveSettings.mockImplementation(async () => ({ ...REFUSED, producer_live: true, agent_unsandboxed: true }));
      const done = vi.fn();
      t.root.onWindowEvent("dovrik:allow-unsandboxed", { done });
      await vi.advanceTimersByTimeAsync(0);
      expect(t.api.saveSettings.mock.calls).toEqual([[{ agent_without_sandbox: true }]]);
      expect(done).toHaveBeenCalledWith(true);
      expect(unsandboxedText(t.root.state.engine)).not.toBe("");

      t.api.saveSettings.mockImplementation(async () => {
        throw new Error("작업이 실행 중이에요");
      });
      t.root.onWindowEvent("dovrik:allow-unsandboxed", { done });
      await vi.advanceTimersByTimeAsync(0);
      expect(done).toHaveBeenLastCalledWith(false);
      expect(t.root.state.actionError).toContain("샌드박스 없이 실행을 허용하지 못했어요");
      t.stop();
    } finally {
      vi.useRealTimers();
    }
  });
});
