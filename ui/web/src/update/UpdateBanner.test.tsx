import { afterEach, describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import type { VersionInfo } from "../api/types";
import { UpdateBanner } from "./UpdateBanner";
import type { UpdateState } from "./updateFlow";

const noop = () => undefined;
const draw = (update: UpdateState, info: VersionInfo | null = null) =>
  renderToStaticMarkup(<UpdateBanner info={info} update={update} onStart={noop} onCancel={noop} onRestart={noop} />);
const text = (html: string) =>
  "|" +
  html
    .split(/<[^>]+>/)
    .filter((p) => p.trim() !== "")
    .join("|") +
  "|";
const classOf = (html: string) => /^<div class="([^"]*)"/.exec(html)?.[1] ?? "";

// The dismissed version lives in the page's storage, as across restarts.
function withStored(value: string | null) {
  const store = new Map<string, string>(value === null ? [] : [["dovrik.updateDismissed", value]]);
  (globalThis as { window?: unknown }).window = {
    localStorage: { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => store.set(k, v) },
  };
}
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("UpdateBanner", () => {
  it("draws the first matching row", () => {
    const unsupported: VersionInfo = { current: "0.9.0", status: "unsupported", download_url: "https://x/dl" };
    const cases: { name: string; update: UpdateState; info?: VersionInfo; cls: string; text: string }[] = [
      {
        name: "downloading with a total",
        update: { kind: "downloading", version: "1.2.4", received: 1048576, total: 4194304 },
        cls: "update-banner busy",
        text: "|[↓]|받는 중 1.2.4|1.0 / 4.0 MB|취소|",
      },
      {
        name: "installing",
        update: { kind: "installing", version: "1.2.4" },
        cls: "update-banner busy",
        text: "|[~]|설치 중|잠시만 기다려 주세요.|",
      },
      {
        name: "ready",
        update: { kind: "ready", version: "1.2.4" },
        cls: "update-banner done",
        text: "|[#]|1.2.4 준비됨|다시 시작하면 적용돼요.|다시 시작|나중에|",
      },
      {
        name: "failed with a download address",
        update: { kind: "failed", version: "1.2.4" },
        info: unsupported,
        cls: "update-banner blocking",
        text: "|[!]|받지 못했어요|연결을 확인하고 다시 시도해 주세요.|다시 시도|웹에서 받기|",
      },
      {
        name: "failed without one",
        update: { kind: "failed", version: "1.2.4" },
        cls: "update-banner blocking",
        text: "|[!]|받지 못했어요|연결을 확인하고 다시 시도해 주세요.|다시 시도|",
      },
      {
        name: "held for a running task",
        update: { kind: "held", version: "1.2.4" },
        cls: "update-banner busy",
        text: "|[~]|작업이 끝나면 설치해요|1.2.4 을 받아 뒀어요. 실행 중인 작업은 끊지 않아요.|취소|",
      },
      {
        name: "an install that failed is not a failed download: no retry of the download",
        update: { kind: "notInstalled", version: "1.2.4" },
        info: unsupported,
        cls: "update-banner blocking",
        text: "|[!]|설치하지 못했어요 — 지금 버전으로 계속 써요|1.2.4 은 설치되지 않았어요. 다시 받아도 같을 수 있어요.|웹에서 받기|닫기|",
      },
      {
        name: "unsupported with an update offered",
        update: { kind: "available", version: "1.2.4" },
        info: unsupported,
        cls: "update-banner blocking",
        text: "|[!]|업데이트 필요|0.9.0 은 지원이 끝나 요금제 모델을 쓸 수 없어요.|업데이트|",
      },
      {
        name: "unsupported, no update, no download address: no button",
        update: { kind: "none" },
        info: { current: "0.9.0", status: "unsupported" },
        cls: "update-banner blocking",
        text: "|[!]|업데이트 필요|0.9.0 은 지원이 끝나 요금제 모델을 쓸 수 없어요.|",
      },
      {
        name: "available",
        update: { kind: "available", version: "1.2.4" },
        cls: "update-banner",
        text: "|[!]|새 버전 1.2.4|지금 버전도 계속 쓸 수 있어요.|업데이트|나중에|",
      },
    ];
    for (const c of cases) {
      const html = draw(c.update, c.info ?? null);
      expect(classOf(html), c.name).toBe(c.cls);
      expect(text(html), c.name).toBe(c.text);
    }
  });

  it("no update and a supported version draw nothing", () => {
    expect(draw({ kind: "none" }, { current: "1.2.3", status: "ok" })).toBe("");
    expect(draw({ kind: "none" })).toBe("");
  });

  it("a bar only when the size is known", () => {
    const known = draw({ kind: "downloading", version: "1", received: 1, total: 4 });
    expect(known).toContain('role="progressbar"');
    expect(known).toContain('aria-valuenow="25"');
    expect(known).toContain("width:25%");
    const unknown = draw({ kind: "downloading", version: "1", received: 3 * 1048576, total: null });
    expect(unknown).not.toContain("progressbar");
    expect(text(unknown)).toContain("|3.0 MB|");
  });

  it("a dismissed version stays hidden; a later one is shown again", () => {
    withStored("1.2.3");
    expect(draw({ kind: "available", version: "1.2.3" })).toBe("");
    expect(text(draw({ kind: "available", version: "1.2.4" }))).toContain("|새 버전 1.2.4|");
    // Dismissal does not hide the blocking notice.
    expect(text(draw({ kind: "available", version: "1.2.3" }, { current: "1.0.0", status: "unsupported" }))).toContain("|업데이트 필요|");
  });
});
