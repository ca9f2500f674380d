// Browser cases of what the page owes the keyboard and assistive technology: a modal keeps the
// focus, a question takes it, Korean words stay whole in labels, and axe finds nothing critical or
// serious on the main screen, in the settings and in the first run. The runner hands in its helpers.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// The facts of an engine with no key and no account: the page opens on the first run.
const UNCONFIGURED = {
  configured: false,
  producer_live: false,
  git_available: true,
  chat_models: [{ id: "deepseek-chat" }],
  code_models: [{ id: "deepseek-coder" }],
};

export function a11yCases(h) {
  const { openPage, waitFor, eq, assert, newToken, WAIT, startFake, defaultRoutes, entry, clickRow } = h;

  // axe's critical and serious findings on what the page shows now, one line each.
  async function axeFindings(page) {
    // A fade still running (the message actions under the pointer) measures as a lower contrast
    // than the page settles on; endless ones (spinners) are left running.
    await page.evaluate(() =>
      Promise.all(
        document
          .getAnimations()
          .filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime))
          .map((a) => a.finished.catch(() => undefined)),
      ),
    );
    await page.evaluate(AXE);
    const found = await page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ["violations"] });
      return r.violations
        .filter((v) => v.impact === "critical" || v.impact === "serious")
        .map(
          (v) =>
            v.id +
            ": " +
            v.nodes.map((n) => n.target.join(" ") + " (" + (n.failureSummary ?? "").split("\n").slice(1).join(" ").trim() + ")").join("; "),
        );
    });
    return found;
  }

  // Korean words drawn over more than one line anywhere under `root` (a long unbroken string
  // that cannot fit its box is not counted: only runs of Hangul that break inside).
  function splitWords(page, root) {
    return page.evaluate((root) => {
      const out = [];
      const scope = document.querySelector(root);
      if (!scope) return ["(no " + root + ")"];
      const walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const el = n.parentElement;
        if (!el || el.closest("[hidden], [aria-hidden=true], .tr-light") || !el.getClientRects().length) continue;
        const re = /[가-힣]{2,}/g;
        for (let m = re.exec(n.data); m; m = re.exec(n.data)) {
          const r = document.createRange();
          r.setStart(n, m.index);
          r.setEnd(n, m.index + m[0].length);
          const rects = [...r.getClientRects()].filter((c) => c.width > 0);
          if (new Set(rects.map((c) => Math.round(c.top))).size > 1) out.push(m[0] + " in ." + [...el.classList].join("."));
        }
      }
      return out;
    }, root);
  }

  const active = (page) =>
    page.evaluate(
      () =>
        document.activeElement?.closest("[role=dialog]")?.getAttribute("aria-label") ??
        (document.activeElement?.outerHTML ?? "").slice(0, 200),
    );

  return [
    {
      name: "fake: the settings dialog takes the focus, keeps Tab and Shift+Tab inside, closes on Escape and gives the focus back",
      async run() {
        const token = newToken();
        const fake = await startFake({ token });
        const p = await openPage({ token });
        try {
          const page = p.page;
          await page.locator(".tui-hero").waitFor({ timeout: WAIT });
          const opener = page.getByRole("button", { name: "설정" }).first();
          await opener.focus();
          await page.keyboard.press("Enter");
          const dialog = page.getByRole("dialog", { name: "설정" });
          await dialog.waitFor({ timeout: WAIT });
          await waitFor(async () => (await active(page)) === "설정", "the focus in the dialog");
          // Forward past the last stop and back past the first, never onto the page behind.
          const stops = await dialog.evaluate(
            (d) => d.querySelectorAll("button:not(:disabled), input, textarea, select, [tabindex='0']").length,
          );
          for (const key of ["Tab", "Shift+Tab"]) {
            for (let i = 0; i < stops + 3; i++) {
              await page.keyboard.press(key);
              eq(await active(page), "설정", `${key} ${i + 1}: the focus stays in the dialog`);
            }
          }
          // A prompt inside that answers Escape itself closes alone.
          await dialog.getByRole("button", { name: /Skills$/ }).click();
          await dialog.getByRole("button", { name: "[↓] 가져오기" }).click();
          await dialog.getByRole("menuitem", { name: "폴더에서…" }).click();
          const prompt = dialog.getByPlaceholder("가져올 폴더 · SKILL.md · zip 의 전체 경로");
          await prompt.waitFor({ timeout: WAIT });
          await page.keyboard.press("Escape");
          await prompt.waitFor({ state: "detached", timeout: WAIT });
          eq(await dialog.count(), 1, "the dialog stays when its prompt takes Escape");
          await page.keyboard.press("Escape");
          await dialog.waitFor({ state: "detached", timeout: WAIT });
          eq(await opener.evaluate((el) => el === document.activeElement), true, "the focus back on the button that opened it");
          await p.noViolations();
        } finally {
          await p.close();
          await fake.close();
        }
      },
    },
    {
      name: "fake: a decision banner takes the focus when it appears, its answers the next Tab stops, and gives the focus back to the composer",
      async run() {
        const token = newToken();
        const task = { id: "task-f", kind: "code", instruction: "포커스 작업", repo_dir: "/tmp/f", model: "deepseek-coder" };
        let gate = null;
        const fake = await startFake({
          token,
          routes: {
            "GET /api/state": () => [200, { tasks: [task], running_task: "task-f" }],
            "GET /api/tasks/task-f/gate": () => (gate ? [200, gate] : [404, { error: "no gate" }]),
            "POST /api/tasks/task-f/decision": () => ((gate = null), [200, { status: "ok" }]),
          },
          onConnect: (ws) => ws.send(JSON.stringify({ kind: "entry", entry: entry(1, "task-f", 1, "user-instruction", "포커스 작업") })),
        });
        const p = await openPage({ token });
        try {
          const page = p.page;
          await page.locator(".tui-hero").waitFor({ timeout: WAIT });
          await clickRow(page, "task-f");
          const box = page.locator(".composer-input");
          await box.click();
          await page.keyboard.type("계속");
          gate = { reason: "permission", turn: 1, permission: { id: "perm-1", permission: "bash", patterns: ["ls"] } };
          // The page finds the question on its next look at the state.
          const banner = page.getByRole("region", { name: "권한 확인" });
          await banner.waitFor({ timeout: WAIT });
          await waitFor(() => banner.evaluate((el) => el.contains(document.activeElement)), "the banner holding the focus");
          await page.keyboard.press("Tab");
          eq(
            await banner.getByRole("button", { name: "이번만" }).evaluate((el) => el === document.activeElement),
            true,
            "one Tab reaches the first answer",
          );
          await page.keyboard.press("Enter");
          await banner.waitFor({ state: "detached", timeout: WAIT });
          await waitFor(() => box.evaluate((el) => el === document.activeElement), "the focus back in the composer");
          eq(await box.inputValue(), "계속", "the text typed before is kept");
        } finally {
          await p.close();
          await fake.close();
        }
      },
    },
    {
      name: "fake: the keyboard's way to the composer: a skip link, Ctrl+L, new and opened conversations; a safe delete confirmation and where the focus goes after it; the end of an answer is announced",
      async run() {
        const token = newToken();
        const ids = ["k1", "k2", "k3"];
        let tasks = ids.map((id) => ({ id, kind: "chat", instruction: "대화 " + id }));
        let running = "";
        const deleted = [];
        const log = ids.map((id, i) => entry(i + 1, id, 0, "user-instruction", "대화 " + id));
        const fake = await startFake({
          token,
          routes: {
            "GET /api/state": () => [200, { tasks, ...(running ? { running_task: running } : {}) }],
            "DELETE /api/tasks/k3": () => {
              deleted.push("k3");
              tasks = tasks.filter((t) => t.id !== "k3");
              return [200, { status: "ok" }];
            },
          },
          onConnect: (ws) => log.forEach((e) => ws.send(JSON.stringify({ kind: "entry", entry: e }))),
        });
        const p = await openPage({ token });
        const page = p.page;
        const inComposer = () => page.evaluate(() => document.activeElement?.classList.contains("composer-input") ?? false);
        try {
          await page.locator(".tui-hero").waitFor({ timeout: WAIT });
          await page.getByRole("button", { name: "chat", exact: true }).click();
          await page.locator('.task-row[data-task-id="k1"]').waitFor({ timeout: WAIT });

          // The first Tab of the page reaches the skip link; it leads into the box.
          await page.evaluate(() => {
            document.body.tabIndex = -1;
            document.body.focus();
            document.body.removeAttribute("tabindex");
          });
          await page.keyboard.press("Tab");
          eq(await page.evaluate(() => document.activeElement?.textContent), "입력창으로 건너뛰기 (Ctrl+L)", "the first Tab stop");
          assert(
            (await page.evaluate(() => document.activeElement?.getBoundingClientRect().width ?? 0)) > 40,
            "the skip link is drawn once it has the keyboard",
          );
          await page.keyboard.press("Enter");
          await waitFor(inComposer, "the skip link into the composer");
          // The box shows that it has the keyboard.
          eq(
            await page.locator(".composer").evaluate((el) => getComputedStyle(el).borderTopColor),
            "rgb(0, 122, 255)",
            "the composer's focus mark",
          );

          // From the list: Ctrl+L, a new chat, an opened conversation.
          await page.locator('.task-row[data-task-id="k2"]').focus();
          await page.keyboard.press("Control+l");
          await waitFor(inComposer, "Ctrl+L into the composer");
          await page.getByRole("button", { name: "[+] New chat" }).focus();
          await page.keyboard.press("Enter");
          await waitFor(inComposer, "a new chat's composer");
          await page.locator('.task-row[data-task-id="k2"]').focus();
          await page.keyboard.press("Enter");
          await waitFor(async () => (await page.locator(".topbar-title").innerText()).includes("k2"), "k2 opened");
          await waitFor(inComposer, "an opened conversation's composer");

          // The answer's end is told to a screen reader, with its first words.
          running = "k2";
          await page.locator(".task-row.is-running").waitFor({ timeout: WAIT });
          const reply = { ...entry(9, "k2", 0, "assistant-message"), payload: { text: "**좋아요.** 이렇게 하면 됩니다." } };
          log.push(reply);
          fake.broadcast({ kind: "entry", entry: reply });
          running = "";
          await waitFor(
            async () => (await page.locator("[data-announcer]").innerText()) === "답변 끝: 좋아요. 이렇게 하면 됩니다.",
            "the announcement of the answer's end",
          );
          eq(await page.locator("[data-announcer]").getAttribute("aria-live"), "polite", "a polite live region");

          // Deleting starts on the safe choice: Enter, Enter keeps the conversation.
          const del = page.locator('.task-row[data-task-id="k3"]').locator("xpath=..").locator(".task-row-del");
          await del.focus();
          await page.keyboard.press("Enter");
          await waitFor(
            async () => (await page.evaluate(() => document.activeElement?.textContent)) === "취소",
            "the confirmation on 취소",
          );
          await page.keyboard.press("Enter");
          await waitFor(
            async () => page.evaluate(() => document.activeElement?.classList.contains("task-row-del") ?? false),
            "the focus back on the delete button",
          );
          eq(deleted, [], "nothing deleted by Enter, Enter");
          await page.keyboard.press("Enter");
          await page.getByRole("button", { name: "지우기", exact: true }).click();
          await waitFor(() => deleted.length === 1, "the deletion");
          await page.locator('.task-row[data-task-id="k3"]').waitFor({ state: "detached", timeout: WAIT });
          const after = await page.evaluate(() => document.activeElement?.className ?? "");
          assert(/task-row|composer-input/.test(after), "the focus after a deletion is on a row or the composer, not " + after);
          await p.noViolations();
        } finally {
          await p.close();
          await fake.close();
        }
      },
    },
    {
      name: "fake: a history of 2,000 rows is drawn in blocks near the view, the rest as text, and its far end draws as it is scrolled to",
      async run() {
        const token = newToken();
        const CODE = "/home/user/projects/many";
        const N = 2000;
        const many = [entry(1, "hm", 1, "user-instruction", "많이")];
        for (let i = 0; i < N; i++) {
          many.push({
            ...entry(10 + i, "hm", 1, "activity"),
            lane: "producer",
            at: new Date(Date.UTC(2026, 0, 2, 0, 0, i)).toISOString(),
            payload: { kind: "tool-run", tool: "bash", detail: "bash echo row-" + i, status: "ok", exit: 0 },
          });
        }
        const defaultSettings = defaultRoutes()["GET /api/settings"]()[1];
        const fake = await startFake({
          token,
          routes: {
            "GET /api/state": () => [
              200,
              { tasks: [{ id: "hm", kind: "code", instruction: "많이", repo_dir: CODE, final_outcome: "approved" }] },
            ],
            "GET /api/settings": () => [200, { ...defaultSettings, repo_dir: CODE }],
          },
          onConnect: (ws) => many.forEach((e) => ws.send(JSON.stringify({ kind: "entry", entry: e }))),
        });
        const p = await openPage({ token });
        try {
          const page = p.page;
          await clickRow(page, "hm");
          await page.getByRole("button", { name: /^\[≡\] 기록/ }).click();
          const history = page.getByRole("region", { name: "기록", exact: true });
          await history.locator(".hx-row").first().waitFor({ timeout: WAIT });
          await waitFor(async () => (await history.locator(".hx-list .tr-block").count()) >= N / 8, "every block of the list");
          const drawn = await history.locator(".hx-row").count();
          assert(drawn > 0 && drawn < 200, "rows drawn in full on opening: " + drawn);
          // The far end is there as text (find reaches it), and draws in full once scrolled to.
          assert(((await history.locator(".hx-list").textContent()) ?? "").includes("echo row-0"), "the oldest row's text");
          await history.locator(".hx-list-wrap").evaluate((el) => (el.scrollTop = el.scrollHeight));
          await waitFor(async () => (await history.locator(".hx-row", { hasText: "echo row-0" }).count()) === 1, "the oldest row drawn");
          assert((await history.locator(".hx-row").count()) < 400, "rows drawn after scrolling to the end");
        } finally {
          await p.close();
          await fake.close();
        }
      },
    },
    {
      name: "fake: Korean words stay whole in labels as in prose: the main screen, every settings section and the first run",
      async run() {
        const token = newToken();
        const fake = await startFake({ token });
        const p = await openPage({ token });
        try {
          const page = p.page;
          await page.setViewportSize({ width: 1024, height: 720 });
          await page.locator(".tui-hero").waitFor({ timeout: WAIT });
          eq(await splitWords(page, ".app"), [], "split words on the main screen");
          await page.getByRole("button", { name: "설정" }).first().click();
          const dialog = page.getByRole("dialog", { name: "설정" });
          const sections = await dialog.locator(".settings-nav-item").count();
          for (let i = 0; i < sections; i++) {
            await dialog.locator(".settings-nav-item").nth(i).click();
            await page.waitForTimeout(100);
            eq(
              await splitWords(page, ".settings-modal"),
              [],
              "split words in section " + (await dialog.locator(".settings-nav-item").nth(i).innerText()),
            );
          }
        } finally {
          await p.close();
          await fake.close();
        }
        const first = await startFake({ token, routes: { "GET /api/settings": () => [200, UNCONFIGURED] } });
        const q = await openPage({ token });
        try {
          await q.page.setViewportSize({ width: 1024, height: 720 });
          for (const next of ["시작하기", "API 키 넣기"]) {
            const button = q.page.getByRole("button", { name: next });
            await button.waitFor({ timeout: WAIT });
            eq(await splitWords(q.page, ".onboarding"), [], "split words in the first run before " + next);
            await button.click();
          }
          await q.page.getByRole("button", { name: "저장하고 시작" }).waitFor({ timeout: WAIT });
          eq(await splitWords(q.page, ".onboarding"), [], "split words in the first run's key step");
        } finally {
          await q.close();
          await first.close();
        }
      },
    },
    {
      name: "fake: axe finds nothing critical or serious on the main screen, a conversation with its side panel, a finished code task with its history, the settings (a refused key too) and the first run",
      async run() {
        const token = newToken();
        const answer = "예시입니다.\n\n```ts\nconst total: number = rows.reduce((s, r) => s + r.amount, 0); // 합계\n```\n";
        const chat = [
          entry(1, "ax", 0, "user-instruction", "코드 보여줘"),
          { ...entry(2, "ax", 0, "assistant-message", answer), payload: { text: answer, files: ["notes.md"] } },
        ];
        const FOLDER = "/home/user/projects/a-rather-long-folder-name/with/nested/parts";
        const defaultSettings = defaultRoutes()["GET /api/settings"]()[1];
        const fake = await startFake({
          token,
          routes: {
            "GET /api/state": () => [
              200,
              {
                tasks: [
                  { id: "ax", kind: "chat", instruction: "코드 보여줘" },
                  { id: "cx", kind: "code", instruction: "폴더 작업", repo_dir: FOLDER },
                ],
              },
            ],
            "GET /api/settings": () => [200, { ...defaultSettings, repo_dir: FOLDER }],
            "GET /api/workspace/file": () => [200, { path: "notes.md", content: "# 노트\n\n본문", size: 12, binary: false }],
          },
          onConnect: (ws) => chat.forEach((e) => ws.send(JSON.stringify({ kind: "entry", entry: e }))),
        });
        const p = await openPage({ token });
        const found = [];
        try {
          const page = p.page;
          await page.locator(".tui-hero").waitFor({ timeout: WAIT });
          await page.getByRole("button", { name: "code", exact: true }).click();
          await page.locator(".wsg-path").first().waitFor({ timeout: WAIT });
          found.push(...(await axeFindings(page)).map((f) => "main screen: " + f));
          await clickRow(page, "ax");
          await page.locator(".hljs").first().waitFor({ timeout: WAIT });
          await page.locator(".file-row").getByTitle("미리보기").click();
          await page.locator("#side-panel").waitFor({ timeout: WAIT });
          await page.locator(".markdown-body h1", { hasText: "노트" }).waitFor({ timeout: WAIT });
          found.push(...(await axeFindings(page)).map((f) => "conversation: " + f));
          await page.getByRole("button", { name: "설정" }).first().click();
          const dialog = page.getByRole("dialog", { name: "설정" });
          const sections = await dialog.locator(".settings-nav-item").count();
          for (let i = 0; i < sections; i++) {
            const item = dialog.locator(".settings-nav-item").nth(i);
            await item.click();
            await page.waitForTimeout(150);
            found.push(...(await axeFindings(page)).map((f) => "settings " + i + ": " + f));
          }
        } finally {
          await p.close();
          await fake.close();
        }
        // A finished code task with its change and its history open, and settings with a key the
        // provider refused: the badges, red words, times and the change's two boxes are checked.
        const CODE = "/home/user/projects/app";
        const diff =
          "diff --git a/app.ts b/app.ts\n--- a/app.ts\n+++ b/app.ts\n@@ -1,2 +1,2 @@\n const a = 1;\n-const b = 2;\n+const b = 3;\n";
        const done = [
          entry(1, "cd", 1, "user-instruction", "b 를 3 으로"),
          // A command a day before the change: the history draws a day separator above each.
          {
            ...entry(4, "cd", 1, "activity"),
            lane: "producer",
            at: "2025-12-30T10:00:00+09:00",
            payload: { kind: "tool-run", tool: "bash", detail: "bash npm test", status: "ok", exit: 0 },
          },
          { ...entry(2, "cd", 1, "artifact"), lane: "producer", payload: { diff, files: ["app.ts"] } },
          {
            ...entry(3, "cd", 1, "completion-report"),
            lane: "producer",
            payload: { summary: "바꿨어요", changed_files: ["app.ts"], done: true },
          },
        ];
        const refused = await startFake({
          token,
          routes: {
            "GET /api/state": () => [
              200,
              { tasks: [{ id: "cd", kind: "code", instruction: "b 를 3 으로", repo_dir: CODE, final_outcome: "approved" }] },
            ],
            "GET /api/settings": () => [
              200,
              {
                ...defaultSettings,
                repo_dir: CODE,
                catalog: [
                  { id: "deepseek", label: "DeepSeek", key_hint: "sk-…", models: [{ id: "deepseek-chat", label: "DeepSeek Chat" }] },
                ],
                settings: { providers: [{ id: "deepseek", keys: [{ name: "기본 키", key: "sk-a····" }] }] },
                discovery: { deepseek: { status: "failed", error: "401 Unauthorized", checked_at: "2026-01-02T03:04:05+09:00" } },
              },
            ],
          },
          onConnect: (ws) => done.forEach((e) => ws.send(JSON.stringify({ kind: "entry", entry: e }))),
        });
        const r = await openPage({ token });
        try {
          const page = r.page;
          await clickRow(page, "cd");
          await page.getByText("[done]").waitFor({ timeout: WAIT });
          await page.getByRole("button", { name: /^\[≡\] 기록/ }).click();
          const history = page.getByRole("region", { name: "기록", exact: true });
          await history.locator(".hx-time").first().waitFor({ timeout: WAIT });
          assert((await history.locator(".hx-day").count()) >= 2, "the history shows more than one day");
          // The change of the turn, opened from its row: the two boxes of the diff editor.
          await history.locator(".hx-row", { hasText: "app.ts" }).first().click();
          const card = page.getByRole("button", { name: /산출물 diff/ }).first();
          await card.waitFor({ timeout: WAIT });
          if ((await card.getAttribute("aria-expanded")) === "false") await card.click();
          await page.locator(".diff-editor .view-lines", { hasText: "const b = 3" }).first().waitFor({ timeout: WAIT });
          found.push(...(await axeFindings(page)).map((f) => "finished code task: " + f));
          await page.getByRole("button", { name: "설정" }).first().click();
          const dialog = page.getByRole("dialog", { name: "설정" });
          await dialog.getByRole("button", { name: /모델 설정$/ }).click();
          await dialog.getByText("[!] 키 확인 실패 — 401 Unauthorized").waitFor({ timeout: WAIT });
          found.push(...(await axeFindings(page)).map((f) => "settings, refused key: " + f));
        } finally {
          await r.close();
          await refused.close();
        }

        const first = await startFake({ token, routes: { "GET /api/settings": () => [200, UNCONFIGURED] } });
        const q = await openPage({ token });
        try {
          const page = q.page;
          const start = page.getByRole("button", { name: "시작하기" });
          await start.waitFor({ timeout: WAIT });
          found.push(...(await axeFindings(page)).map((f) => "first run: " + f));
          await start.click();
          await page.getByRole("button", { name: "API 키 넣기" }).waitFor({ timeout: WAIT });
          found.push(...(await axeFindings(page)).map((f) => "first run, sign-in: " + f));
          await page.getByRole("button", { name: "API 키 넣기" }).click();
          await page.getByRole("button", { name: "저장하고 시작" }).waitFor({ timeout: WAIT });
          found.push(...(await axeFindings(page)).map((f) => "first run, key: " + f));
        } finally {
          await q.close();
          await first.close();
        }
        assert(found.length === 0, "axe findings:\n  " + found.join("\n  "));
      },
    },
  ];
}
