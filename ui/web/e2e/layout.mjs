// Browser cases of how the window is laid out: labels that must stay on one line, styles that
// must stay with their own component, controls that must stay readable. The runner hands in its
// helpers.

// The boxes of the elements the selector finds, with whether their text overflows them.
function boxes(page, selector) {
  return page.$$eval(selector, (els) =>
    els.map((e) => {
      const r = e.getBoundingClientRect();
      return { text: e.textContent.trim(), left: r.left, right: r.right, top: r.top, bottom: r.bottom, height: r.height, clipped: e.scrollWidth > e.clientWidth + 1 };
    }),
  );
}

// The font families Chromium used for the text directly inside each element the selector finds.
async function fontsUsed(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
    const { nodeIds } = await cdp.send("DOM.querySelectorAll", { nodeId: root.nodeId, selector });
    const out = [];
    for (const nodeId of nodeIds) {
      const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
      const { outerHTML } = await cdp.send("DOM.getOuterHTML", { nodeId });
      out.push({ html: outerHTML.slice(0, 200), families: fonts.map((f) => f.familyName) });
    }
    return out;
  } finally {
    await cdp.detach();
  }
}

// The faces the page ships (fonts.css); any other face is whatever the machine happens to have.
const SHIPPED = ["JetBrains Mono", "Pretendard", "Pretendard Space"];

export function layoutCases(h) {
  const { openPage, waitText, waitFor, eq, assert, newToken, WAIT, startFake, entry, clickRow } = h;
  return [
    {
      name: "fake: with the side panel open and a long title at 1280 px, the top bar's buttons stay on one line and the title gives way",
      async run() {
        const token = newToken();
        const W = "/home/kim/app";
        const T = "task-long";
        const title = "결제 모듈의 환불 처리 흐름을 다시 짜고 실패한 환불을 재시도하는 작업 대기열과 관리자 화면의 환불 내역 표까지 한 번에 정리하기";
        const fake = await startFake({
          token,
          routes: {
            "GET /api/settings": () => [200, { configured: true, producer_live: true, git_available: true, repo_dir: W, code_models: [{ id: "deepseek-coder" }], chat_models: [{ id: "deepseek-chat" }] }],
            "GET /api/state": () => [200, { tasks: [{ id: T, kind: "code", instruction: title, repo_dir: W, context_tokens: 12000 }] }],
            "GET /api/workplan": () => [200, { dir: W, exists: false, seq: 1 }],
          },
          onConnect: (ws) => ws.send(JSON.stringify({ kind: "entry", entry: entry(1, T, 1, "user-instruction", title) })),
        });
        const p = await openPage({ token });
        try {
          await p.page.setViewportSize({ width: 1280, height: 800 });
          await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
          await clickRow(p.page, T);
          await p.page.getByRole("button", { name: /^\[≡\] 기록/ }).click();
          await p.page.getByRole("region", { name: "기록", exact: true }).waitFor({ timeout: WAIT });
          await p.page.getByRole("button", { name: "[≡] 계획" }).waitFor({ timeout: WAIT });
          const bar = (await boxes(p.page, ".topbar"))[0];
          const title = (await boxes(p.page, ".topbar-title"))[0];
          const buttons = await boxes(p.page, ".topbar button");
          assert(buttons.length >= 3, "the folder, plan and history buttons: " + JSON.stringify(buttons));
          for (const b of buttons) {
            assert(!b.clipped && b.height <= 30, "one line, not clipped: " + JSON.stringify(b));
            assert(b.top >= bar.top && b.bottom <= bar.bottom, "inside the bar: " + JSON.stringify({ b, bar }));
            assert(b.left >= title.right - 1 || b.right <= title.left + 1, "clear of the title: " + JSON.stringify({ b, title }));
          }
          assert(bar.height >= 40, "the bar keeps its height: " + bar.height);
          assert(title.clipped, "the title is cut with an ellipsis");
          const chat = (await boxes(p.page, ".chatlog"))[0];
          assert(chat.top >= bar.bottom - 1, "the transcript starts below the bar");
        } finally {
          await p.close();
          await fake.close();
        }
      },
    },
    {
      name: "fake: the preview's header icons are drawn with the faces the page ships",
      async run() {
        const token = newToken();
        const W = "/home/kim/app";
        const T = "task-files";
        const fake = await startFake({
          token,
          routes: {
            "GET /api/settings": () => [200, { configured: true, producer_live: true, git_available: true, repo_dir: W, code_models: [{ id: "deepseek-coder" }], chat_models: [{ id: "deepseek-chat" }] }],
            "GET /api/state": () => [200, { tasks: [{ id: T, kind: "code", instruction: "메모 쓰기", repo_dir: W }] }],
            "GET /api/workspace/file": () => [200, { path: "notes.txt", content: "메모\n", size: 7, truncated: false, binary: false }],
          },
          onConnect: (ws) => {
            ws.send(JSON.stringify({ kind: "entry", entry: entry(1, T, 1, "user-instruction", "메모 쓰기") }));
            const report = { ...entry(2, T, 1, "completion-report"), lane: "producer", payload: { summary: "메모를 썼어요", changed_files: ["notes.txt"], done: true } };
            ws.send(JSON.stringify({ kind: "entry", entry: report }));
          },
        });
        const p = await openPage({ token });
        try {
          await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
          await clickRow(p.page, T);
          await p.page.locator(".file-row .fr-main", { hasText: "notes.txt" }).click();
          await p.page.getByRole("button", { name: "본문 복사" }).waitFor({ timeout: WAIT });
          await p.page.evaluate(() => document.fonts.ready);
          const check = async () => {
            const used = await fontsUsed(p.page, ".preview-icon");
            assert(used.length >= 2, "the header icons: " + used.length);
            for (const u of used) assert(u.families.every((f) => SHIPPED.includes(f)), "an icon drawn with a face the page does not ship: " + JSON.stringify(u));
          };
          await check();
          // The copy's own answer replaces its icon.
          await p.page.getByRole("button", { name: "본문 복사" }).click();
          await waitFor(async () => (await p.page.getByRole("button", { name: "본문 복사" }).innerHTML()).includes("✓") || (await p.page.locator(".preview-icon.copied").count()) > 0, "the copied mark");
          await check();
        } finally {
          await p.close();
          await fake.close();
        }
      },
    },
  ];
}
