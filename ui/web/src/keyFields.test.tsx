// @vitest-environment happy-dom
// A provider or search key typed into the page goes to the orchestrator and nowhere else: the
// fields that take one hide what is typed, and neither page storage keeps it.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { EngineFacts } from "./api/types";
import { Onboarding } from "./onboarding/Onboarding";
import type { SettingsApi } from "./settings/api";
import { SettingsModal } from "./settings/SettingsModal";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const KEY = "sk-typed-0123456789abcdef";
const catalog = [{ id: "deepseek", label: "DeepSeek", key_hint: "sk-…", models: [] }];
const facts = { configured: true, catalog, settings: { providers: [] } } as unknown as EngineFacts;

let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
  localStorage.clear();
  sessionStorage.clear();
});

async function draw(node: ReactNode): Promise<HTMLElement> {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(node));
  return host;
}

// Types as a user does: the field's own value setter, then the input event React listens for.
async function type(input: HTMLInputElement, text: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function press(el: HTMLElement, key: string) {
  await act(async () => {
    el.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
  });
}

async function click(el: HTMLElement) {
  await act(async () => {
    el.click();
  });
}

function button(scope: HTMLElement, text: string): HTMLButtonElement {
  const b = [...scope.querySelectorAll("button")].find((x) => x.textContent?.trim() === text);
  if (!b) throw new Error("no button " + text + " in: " + scope.textContent);
  return b;
}

function stored(): string {
  const out: string[] = [];
  for (const s of [localStorage, sessionStorage]) for (let i = 0; i < s.length; i++) out.push(s.key(i) + "=" + s.getItem(s.key(i)!));
  return out.join("\n");
}

// Every request answers nothing, except the ones a case names.
function fakeApi(routes: Partial<Record<keyof SettingsApi, (...a: unknown[]) => unknown>>): SettingsApi {
  return new Proxy({} as SettingsApi, {
    get: (_, name: string) => routes[name as keyof SettingsApi] ?? (() => new Promise(() => undefined)),
  });
}

describe("typed keys", () => {
  it.each([
    { section: "models", field: "DeepSeek API 키", sent: (body: Record<string, unknown>) => JSON.stringify(body.providers) },
    { section: "general", field: "Tavily API 키", sent: (body: Record<string, unknown>) => String(body.tavily_api_key) },
  ])("settings, $field: a password field, sent once and stored nowhere", async ({ section, field, sent }) => {
    const saveSettings = vi.fn(async () => facts);
    const api = fakeApi({ getSettings: async () => facts, saveSettings, listSkills: async () => ({ groups: [] }) });
    const page = await draw(
      <SettingsModal
        facts={facts}
        auth={null}
        initialSection={section}
        conversations={0}
        onClose={() => undefined}
        onSaved={() => undefined}
        onLogout={() => undefined}
        onDeleteAll={() => undefined}
        api={api}
      />,
    );
    const input = page.querySelector<HTMLInputElement>(`input[aria-label="${field}"]`);
    expect(input?.type).toBe("password");
    await type(input!, KEY);
    await press(input!, "Enter");
    expect(saveSettings).toHaveBeenCalledTimes(1);
    expect(sent(saveSettings.mock.calls[0][0 as never] as Record<string, unknown>)).toContain(KEY);
    expect(stored()).not.toContain(KEY);
  });

  it("first run: the key field is a password field, and the key goes to the save and nowhere else", async () => {
    const onSaveKey = vi.fn(async () => undefined);
    const never = () => new Promise<never>(() => undefined);
    const page = await draw(
      <Onboarding
        auth={{ configured: true, logged_in: false }}
        catalog={catalog}
        onLogin={() => undefined}
        onSaveKey={onSaveKey}
        onDone={() => undefined}
        loginError=""
        api={{ getPlanSubscription: never, getPlanTiers: never, openSubscriptionPortal: never }}
      />,
    );
    await click(button(page, "시작하기"));
    await click(button(page, "API 키 넣기"));
    const label = [...page.querySelectorAll("label")].find((l) => l.textContent?.includes("API 키"));
    const input = label?.querySelector("input");
    expect(input?.type).toBe("password");
    await type(input!, KEY);
    await click(button(page, "저장하고 시작"));
    expect(onSaveKey).toHaveBeenCalledWith("deepseek", KEY);
    expect(stored()).not.toContain(KEY);
  });
});

describe("a key being checked", () => {
  it("says so on its provider's card until the save that checks it answers", async () => {
    let answer!: (f: EngineFacts) => void;
    const saveSettings = vi.fn(() => new Promise<EngineFacts>((resolve) => (answer = resolve)));
    const api = fakeApi({ getSettings: async () => facts, saveSettings, listSkills: async () => ({ groups: [] }) });
    const page = await draw(
      <SettingsModal
        facts={facts}
        auth={null}
        initialSection="models"
        conversations={0}
        onClose={() => undefined}
        onSaved={() => undefined}
        onLogout={() => undefined}
        onDeleteAll={() => undefined}
        api={api}
      />,
    );
    const card = page.querySelector<HTMLElement>('.provider-card[data-provider="deepseek"]')!;
    const input = card.querySelector<HTMLInputElement>('input[aria-label="DeepSeek API 키"]')!;
    expect(card.textContent).not.toContain("키 확인 중");
    await type(input, KEY);
    await press(input, "Enter");
    expect(card.querySelector('[role="status"]')?.textContent).toContain("[~] 키 확인 중…");
    const checked = {
      ...facts,
      settings: { providers: [{ id: "deepseek", keys: [{ name: "기본 키", key: "sk-t••••" }] }] },
      discovery: { deepseek: { status: "ok", count: 3, checked_at: new Date().toISOString() } },
    } as unknown as EngineFacts;
    await act(async () => answer(checked));
    expect(card.textContent).not.toContain("키 확인 중");
    expect(card.textContent).toContain("[v] 키 확인됨");
  });
});
