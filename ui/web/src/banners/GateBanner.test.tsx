import { describe, expect, it } from "vitest";
import { shownText } from "../testing/shownText";
import { renderToStaticMarkup } from "react-dom/server";
import type { PermissionRequest } from "../api/types";
import { GateBanner } from "./GateBanner";

const draw = (reason: string, permission?: PermissionRequest, waiting?: number) =>
  renderToStaticMarkup(<GateBanner reason={reason} permission={permission} waiting={waiting} onDecide={() => undefined} />);
const text = shownText;

describe("GateBanner", () => {
  it("a permission question shows its kind, patterns, counter and three answers", () => {
    const t = text(draw("permission", { id: "p1", permission: "bash", patterns: ["rm -rf x", "ls"], actor: "producer" }, 3));
    expect(t).toContain("|권한 확인|1 / 3|bash|rm -rf x, ls|producer|생산자가 이 작업을 하려 합니다. 허용할까요?|이번만|항상|거부|");
    expect(text(draw("permission", { permission: "assemble_write", patterns: [] }, 1))).toContain(
      "|권한 확인|어셈블 파일 반영|참여 모델의 변경을 원본에 반영할까요?|",
    );
  });

  it("the evaluator's and the cap's banners answer accept or end", () => {
    expect(text(draw("accept-gate"))).toContain("|평가자 · 수정 요청|이대로 수정시킬까요?|수락|종료|");
    expect(draw("cap-fallback")).toContain("gate-banner cap");
    expect(text(draw("cap-fallback"))).toContain("|자동 진행 한도 도달|자동으로는 여기까지입니다. 이대로 수락할까요?|");
  });

  it("a settings change is a card: masked values stay hidden, the mode moves to the badge, the first file opens", () => {
    const html = draw("permission", {
      permission: "mcp_write",
      change: {
        kind: "mcp",
        action: "update",
        name: "search",
        target: "/home/kim/.config/x.json",
        lines: [
          { label: "방식", value: "remote" },
          { label: "API_KEY", value: "", masked: true },
        ],
        files: [
          { path: "a.txt", status: "new", lines: 2, after: "one\ntwo\n" },
          { path: "b.sh", status: "changed", lines: 1, exec: true, before: "x\n", after: "y\n" },
        ],
        warning: "주의",
      },
    });
    const t = text(html);
    expect(t).toContain("|MCP 서버 변경 요청|수정 · remote|search|~/.config/x.json|API_KEY| = |••••••••|");
    expect(t).not.toContain("|방식|");
    expect(t).toContain("[-] a.txt |새 파일 · 2줄|+ one|+ two|[+] b.sh |수정 · 1줄 · 실행 파일|주의|");
    expect(t).toContain("|수정|거부|");
    expect(html).toContain('title="값은 가려져 있어요"');
  });
});
