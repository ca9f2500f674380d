// @vitest-environment happy-dom
// The first run's key step reads the check that came back with the save: a key the provider
// refuses keeps the step, says why and leaves the focus in the field; a working key, or the user's
// choice to go on anyway, ends the flow.
import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Onboarding } from "./Onboarding";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const catalog = [{ id: "deepseek", label: "DeepSeek", key_hint: "sk-…", models: [] }];
const never = () => new Promise<never>(() => undefined);
// The check of each key as the settings answer carries it.
const checks: Record<string, unknown> = {
  "sk-refused": { status: "failed", error: "401 Unauthorized" },
  "sk-good": { status: "ok", count: 2 },
};

let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
});

function Harness({ onDone }: { onDone: () => void }) {
  const [discovery, setDiscovery] = useState<unknown>(undefined);
  return (
    <Onboarding
      auth={{ configured: false, logged_in: false }}
      catalog={catalog}
      discovery={discovery}
      onLogin={() => undefined}
      onSaveKey={async (provider, key) => setDiscovery({ [provider]: checks[key] })}
      onDone={onDone}
      loginError=""
      api={{ getPlanSubscription: never, getPlanTiers: never, openSubscriptionPortal: never }}
    />
  );
}

async function start(onDone: () => void): Promise<HTMLElement> {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(<Harness onDone={onDone} />));
  return host;
}

const button = (scope: HTMLElement, text: string) => {
  const b = [...scope.querySelectorAll("button")].find((x) => x.textContent?.trim() === text);
  if (!b) throw new Error("no button " + text + " in: " + scope.textContent);
  return b;
};
const click = (el: HTMLElement) => act(async () => el.click());
const field = (page: HTMLElement) => page.querySelector<HTMLInputElement>('input[type="password"]')!;
async function saveKey(page: HTMLElement, key: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field(page), key);
    field(page).dispatchEvent(new Event("input", { bubbles: true }));
  });
  await click(button(page, "저장하고 시작"));
}

describe("first run key step", () => {
  it("each step's control takes the focus; a refused key stays with its reason until one works", async () => {
    const onDone = vi.fn();
    const page = await start(onDone);
    expect(document.activeElement).toBe(button(page, "시작하기"));
    await click(button(page, "시작하기"));
    // Sign-in cannot start in this build: the key path is the next control.
    expect(document.activeElement).toBe(button(page, "API 키 넣기"));
    await click(button(page, "API 키 넣기"));
    expect(document.activeElement).toBe(field(page));

    await saveKey(page, "sk-refused");
    expect(onDone).not.toHaveBeenCalled();
    expect(page.querySelector('[role="alert"]')?.textContent).toContain("[!] 키 확인 실패 — 401 Unauthorized");
    expect(document.activeElement).toBe(field(page));

    await saveKey(page, "sk-good");
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it("the user may go on with a refused key", async () => {
    const onDone = vi.fn();
    const page = await start(onDone);
    await click(button(page, "시작하기"));
    await click(button(page, "API 키 넣기"));
    await saveKey(page, "sk-refused");
    expect(onDone).not.toHaveBeenCalled();
    await click(button(page, "그래도 시작하기"));
    expect(onDone).toHaveBeenCalledTimes(1);
  });
});
