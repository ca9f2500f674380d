// @vitest-environment happy-dom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { ModelsSection, type ModelsSectionProps } from "./ModelsSection";
import { catalogOf, discoveryOf } from "./models";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = host = null;
});

function draw(checking: string[]): HTMLElement {
  const props: ModelsSectionProps = {
    catalog: catalogOf([{ id: "p", label: "P", models: [{ id: "m", label: "M", chat: true }] }]),
    providers: [{ id: "p", keys: [{ name: "새 키", key: "sk-****" }] }],
    enabled: {},
    sourcePriority: "byok",
    discovery: discoveryOf({ p: { status: "ok", count: 1, missing: ["m"], extra: [{ id: "old-extra" }] } }),
    saving: false,
    checking: new Set(checking),
    inputs: {},
    onInputs: () => undefined,
    onError: () => undefined,
    onSave: async () => true,
    onRecheck: () => undefined,
  };
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root!.render(<ModelsSection {...props} />));
  return host;
}

describe("models against the key's list", () => {
  it("a model the first key's list lacks is marked; while that key is checked the last list marks nothing", () => {
    const checked = draw([]);
    expect(checked.querySelector('[data-model="m"]')?.textContent).toContain("키 목록에 없음");
    expect(checked.textContent).toContain("old-extra");
    act(() => root?.unmount());
    const checking = draw(["p"]);
    expect(checking.textContent).toContain("키 확인 중");
    expect(checking.querySelector('[data-model="m"]')?.textContent).not.toContain("키 목록에 없음");
    expect(checking.querySelector('[data-model="m"]')?.textContent).toContain("내 키 #1");
    expect(checking.textContent).not.toContain("old-extra");
  });
});
