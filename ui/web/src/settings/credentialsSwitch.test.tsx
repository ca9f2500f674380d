// @vitest-environment happy-dom
// The switch that lets the coding agent see the work folder's credential files: off unless the
// stored settings say on, and each flip is saved as that one field.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { EngineFacts } from "../api/types";
import type { SettingsApi } from "./api";
import { SettingsModal } from "./SettingsModal";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const LABEL = "작업 폴더의 자격 증명 파일을 에이전트에게 보여 주기";

let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
});

function factsWith(settings: Record<string, unknown>): EngineFacts {
  return { configured: true, catalog: [], settings: { providers: [], ...settings } } as unknown as EngineFacts;
}

async function drawGeneral(facts: EngineFacts, saveSettings: (body: unknown) => Promise<EngineFacts>): Promise<HTMLInputElement> {
  const api = new Proxy({} as SettingsApi, {
    get: (_, name: string) =>
      name === "saveSettings" ? saveSettings : name === "getSettings" ? async () => facts : () => new Promise(() => undefined),
  });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () =>
    root!.render(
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
    ),
  );
  const label = [...host.querySelectorAll("label")].find((l) => l.textContent?.includes(LABEL));
  const box = label?.querySelector<HTMLInputElement>('input[type="checkbox"]');
  if (!box) throw new Error("no switch in: " + host.textContent);
  return box;
}

describe("agent credentials switch", () => {
  it.each([
    { stored: {}, shown: false, sent: true },
    { stored: { agent_credentials_visible: false }, shown: false, sent: true },
    { stored: { agent_credentials_visible: true }, shown: true, sent: false },
  ])("stored $stored: shown $shown, a click saves $sent", async ({ stored, shown, sent }) => {
    const after = factsWith({ agent_credentials_visible: sent });
    const saveSettings = vi.fn(async (_body: unknown) => after);
    const box = await drawGeneral(factsWith(stored), saveSettings);
    expect(box.checked).toBe(shown);
    await act(async () => box.click());
    expect(saveSettings).toHaveBeenCalledTimes(1);
    expect(saveSettings.mock.calls[0][0]).toEqual({ agent_credentials_visible: sent });
    expect(box.checked).toBe(sent);
  });
});
