// Browser cases of how the window is laid out: labels that must stay on one line, styles that
// must stay with their own component, controls that must stay readable. The runner hands in its
// helpers.

// The boxes of the elements the selector finds, with whether their text overflows them.
function boxes(page, selector) {
  return page.$$eval(selector, (els) =>
    els.map((e) => {
      const r = e.getBoundingClientRect();
      return {
        text: e.textContent.trim(),
        left: r.left,
        right: r.right,
        top: r.top,
        bottom: r.bottom,
        height: r.height,
        clipped: e.scrollWidth > e.clientWidth + 1,
      };
    }),
  );
}

// How many lines the element's text takes.
function lines(locator) {
  return locator.evaluate((el) => {
    const r = document.createRange();
    r.selectNodeContents(el);
    return new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top))).size;
  });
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

// Controls a user cannot reach: outside the window once scrolled to, or covered by something
// else. Scroll boxes the user can scroll are scrolled to each; a box that clips without a
// scrollbar is not, so what it hides counts.
function outOfReach(page) {
  return page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll("button, input:not([type=hidden]), textarea, select, [role=tab]")) {
      if (el.closest("[hidden], [inert], .sr-only, .monaco-editor") || !el.getClientRects().length) continue;
      if (getComputedStyle(el).visibility === "hidden") continue;
      for (let p = el.parentElement; p; p = p.parentElement) {
        const cs = getComputedStyle(p);
        if (!/(auto|scroll)/.test(cs.overflowY + " " + cs.overflowX)) continue;
        const a = p.getBoundingClientRect();
        const b = el.getBoundingClientRect();
        if (b.top < a.top || b.bottom > a.bottom) p.scrollTop += b.top < a.top ? b.top - a.top : b.bottom - a.bottom;
        if (b.left < a.left || b.right > a.right) p.scrollLeft += b.left < a.left ? b.left - a.left : b.right - a.right;
      }
      const r = el.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) continue;
      const name = (el.getAttribute("aria-label") || el.textContent || el.getAttribute("placeholder") || el.tagName).trim().slice(0, 40);
      if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) {
        out.push(name + ": outside the window " + JSON.stringify([r.left, r.top, r.right, r.bottom].map(Math.round)));
        continue;
      }
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (hit && hit !== el && !el.contains(hit) && !hit.contains(el)) out.push(name + ": covered by ." + [...hit.classList].join("."));
    }
    return out;
  });
}

export function layoutCases(h) {
  const { openPage, waitFor, eq, assert, newToken, WAIT, startFake, folderSettings, entry, clickRow } = h;
  return [
    {
      name: "fake: at the window's smallest size and at 200 % zoom every control is in reach, with the side panel open or not, and the title keeps room",
      async run() {
        const token = newToken();
        const W = "/home/kim/app";
        const T = "task-narrow";
        const title = "결제 모듈의 환불 처리 흐름을 다시 짜기";
        const fake = await startFake({
          token,
          routes: {
            "GET /api/settings": folderSettings(W),
            "GET /api/state": () => [200, { tasks: [{ id: T, kind: "code", instruction: title, repo_dir: W, context_tokens: 12000 }] }],
            "GET /api/workplan": () => [200, { dir: W, exists: false, seq: 1 }],
          },
          onConnect: (ws) => ws.send(JSON.stringify({ kind: "entry", entry: entry(1, T, 1, "user-instruction", title) })),
        });
        const p = await openPage({ token });
        try {
          await clickRow(p.page, T);
          // The shell's smallest window (720×540), the same at 200 % zoom, and a width between.
          for (const size of [
            { width: 720, height: 540 },
            { width: 360, height: 270 },
            { width: 683, height: 600 },
            { width: 800, height: 600 },
          ]) {
            await p.page.setViewportSize(size);
            const toggle = p.page.getByRole("button", { name: /^\[≡\] 기록/ });
            await toggle.waitFor({ timeout: WAIT });
            eq(await outOfReach(p.page), [], `controls out of reach at ${size.width}×${size.height}`);
            const named = (await boxes(p.page, ".topbar-title"))[0];
            assert(named.right - named.left >= 80, `the title keeps room at ${size.width}: ` + JSON.stringify(named));
            await toggle.click();
            const panel = p.page.getByRole("region", { name: "기록", exact: true });
            await panel.waitFor({ timeout: WAIT });
            eq(await outOfReach(p.page), [], `controls out of reach with the side panel at ${size.width}×${size.height}`);
            // The panel's own close brings the conversation back.
            await p.page.locator(".side-panel-tab-close").first().click();
            await panel.waitFor({ state: "detached", timeout: WAIT });
            await toggle.waitFor({ timeout: WAIT });
          }
        } finally {
          await p.close();
          await fake.close();
        }
      },
    },
    {
      name: 'fake: at 800×600 the history takes the conversation\'s place, and "대화로 돌아가기" gives it back without closing the history',
      async run() {
        const token = newToken();
        const W = "/home/kim/app";
        const T = "task-back";
        const fake = await startFake({
          token,
          routes: {
            "GET /api/settings": folderSettings(W),
            "GET /api/state": () => [200, { tasks: [{ id: T, kind: "code", instruction: "환불 흐름 정리", repo_dir: W }] }],
            "GET /api/workplan": () => [200, { dir: W, exists: false, seq: 1 }],
          },
          onConnect: (ws) => ws.send(JSON.stringify({ kind: "entry", entry: entry(1, T, 1, "user-instruction", "환불 흐름 정리") })),
        });
        const p = await openPage({ token });
        try {
          await p.page.setViewportSize({ width: 1280, height: 800 });
          await clickRow(p.page, T);
          const toggle = p.page.getByRole("button", { name: /^\[≡\] 기록/ });
          await toggle.click();
          const panel = p.page.getByRole("region", { name: "기록", exact: true });
          await panel.waitFor({ timeout: WAIT });
          const back = p.page.getByRole("button", { name: "대화로 돌아가기", exact: true });
          const box = p.page.locator(".composer-input");
          // Beside the conversation there is nothing to go back to.
          eq([await back.isVisible(), await box.isVisible()], [false, true], "the way back and the composer at 1280 px");

          await p.page.setViewportSize({ width: 800, height: 600 });
          await waitFor(async () => !(await box.isVisible()), "the conversation covered by the history");
          assert(await back.isVisible(), "the way back at 800 px");
          await back.click();
          await waitFor(() => box.isVisible(), "the conversation back");
          await waitFor(() => box.evaluate((el) => document.activeElement === el), "the keyboard in the composer");
          assert(await toggle.isVisible(), "the history's toggle in view");
          eq(await p.page.locator(".side-panel-tab").count(), 1, "the history's tab kept");
          eq(await outOfReach(p.page), [], "controls out of reach with the history folded away");

          // The toggle brings the history back in the conversation's place.
          await toggle.click();
          await panel.waitFor({ timeout: WAIT });
          await waitFor(async () => !(await box.isVisible()), "the history again");
          assert(await back.isVisible(), "the way back again");
        } finally {
          await p.close();
          await fake.close();
        }
      },
    },
    {
      name: "fake: with the side panel open and a long title at 1280 px, the top bar's buttons stay on one line and the title gives way",
      async run() {
        const token = newToken();
        const W = "/home/kim/app";
        const T = "task-long";
        const title =
          "결제 모듈의 환불 처리 흐름을 다시 짜고 실패한 환불을 재시도하는 작업 대기열과 관리자 화면의 환불 내역 표까지 한 번에 정리하기";
        const fake = await startFake({
          token,
          routes: {
            "GET /api/settings": folderSettings(W),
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
            "GET /api/settings": folderSettings(W),
            "GET /api/state": () => [200, { tasks: [{ id: T, kind: "code", instruction: "메모 쓰기", repo_dir: W }] }],
            "GET /api/workspace/file": () => [200, { path: "notes.txt", content: "메모\n", size: 7, truncated: false, binary: false }],
          },
          onConnect: (ws) => {
            ws.send(JSON.stringify({ kind: "entry", entry: entry(1, T, 1, "user-instruction", "메모 쓰기") }));
            const report = {
              ...entry(2, T, 1, "completion-report"),
              lane: "producer",
              payload: { summary: "메모를 썼어요", changed_files: ["notes.txt"], done: true },
            };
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
            for (const u of used)
              assert(
                u.families.every((f) => SHIPPED.includes(f)),
                "an icon drawn with a face the page does not ship: " + JSON.stringify(u),
              );
          };
          await check();
          // The copy's own answer replaces its icon.
          await p.page.getByRole("button", { name: "본문 복사" }).click();
          await waitFor(
            async () =>
              (await p.page.getByRole("button", { name: "본문 복사" }).innerHTML()).includes("✓") ||
              (await p.page.locator(".preview-icon.copied").count()) > 0,
            "the copied mark",
          );
          await check();
        } finally {
          await p.close();
          await fake.close();
        }
      },
    },
    {
      name: "fake: labels stay whole: a skill's name beside a long library path, and the git install button in a narrow window",
      async run() {
        const token = newToken();
        const dir = "/home/kim/.local/share/dovrik/skills/" + "release-notes-for-the-quarterly-customer-newsletter-".repeat(3) + "draft";
        const skill = {
          name: "릴리스 노트 쓰기",
          description: "릴리스 노트를 쓸 때",
          dir,
          folder: dir,
          source: "library",
          enabled: true,
          always_on: false,
          body: "# 노트",
          files: [],
        };
        const fake = await startFake({
          token,
          routes: {
            "GET /api/settings": folderSettings("/home/kim/app", { git_available: false }),
            "GET /api/skills": () => [200, { library_dir: "/lib", groups: [{ root: "/lib", source: "library", skills: [skill] }] }],
          },
        });
        const p = await openPage({ token });
        try {
          await p.page.setViewportSize({ width: 900, height: 700 });
          await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
          const install = p.page.getByRole("button", { name: "[↓] git 설치하기" });
          await install.waitFor({ timeout: WAIT });
          const [button] = await boxes(p.page, ".git-missing .btn");
          assert(!button.clipped && button.height <= 24, "the install label inside its button: " + JSON.stringify(button));
          eq(await lines(install), 1, "the install label's lines");

          await p.page.setViewportSize({ width: 1280, height: 800 });
          await p.page.getByRole("button", { name: "설정" }).first().click();
          const dialog = p.page.getByRole("dialog", { name: "설정" });
          await dialog.getByRole("button", { name: /Skills/ }).click();
          const name = dialog.locator(".sk-crumb > b");
          await waitFor(async () => (await name.count()) === 1 && (await name.innerText()) === skill.name, "the skill's crumb");
          eq(await lines(name), 1, "the skill name's lines");
          const [b] = await boxes(p.page, ".sk-crumb > b");
          const [crumb] = await boxes(p.page, ".sk-crumb");
          assert(!b.clipped && b.height <= 24, "the name whole on one line: " + JSON.stringify(b));
          assert(crumb.height <= 26, "the crumb is one line: " + JSON.stringify(crumb));
        } finally {
          await p.close();
          await fake.close();
        }
      },
    },
    {
      name: "fake: settings › 일반: the agent's readable folders have their heading, a full-width box and the save button one under another",
      async run() {
        const token = newToken();
        const fake = await startFake({ token, routes: { "GET /api/settings": folderSettings("/home/kim/app") } });
        const p = await openPage({ token });
        try {
          await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
          await p.page.getByRole("button", { name: "설정" }).first().click();
          const dialog = p.page.getByRole("dialog", { name: "설정" });
          await dialog.getByRole("button", { name: /일반/ }).click();
          const box = dialog.getByLabel("에이전트가 읽을 수 있는 폴더");
          await box.waitFor({ timeout: WAIT });
          const [heading] = await boxes(p.page, ".readable-folders .settings-subtitle");
          const [area] = await boxes(p.page, "#agent-readable-folders");
          const [save] = await boxes(p.page, ".readable-folders .btn");
          const [section] = await boxes(p.page, ".readable-folders");
          assert(area.top >= heading.bottom, "the box under its heading: " + JSON.stringify({ heading, area }));
          assert(save.top >= area.bottom, "the save button under the box: " + JSON.stringify({ area, save }));
          assert(
            area.right - area.left >= 0.9 * (section.right - section.left),
            "the box as wide as the pane: " + JSON.stringify({ area, section }),
          );
          // An empty box must not read as folders already given.
          const placeholder = await box.getAttribute("placeholder");
          assert(!/^\s*[~/]/.test(placeholder) && !placeholder.includes("\n"), "the placeholder is a hint, not a list: " + placeholder);
        } finally {
          await p.close();
          await fake.close();
        }
      },
    },
    {
      name: "fake: the keyboard's ring on the lane switch goes all round the segment, the selected one too",
      async run() {
        const token = newToken();
        const fake = await startFake({ token });
        const p = await openPage({ token });
        try {
          await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
          for (const lane of ["chat", "code"]) {
            const seg = p.page.getByRole("button", { name: lane, exact: true });
            await seg.click();
            await waitFor(async () => (await seg.getAttribute("aria-pressed")) === "true", lane + " selected");
            // The keyboard used last, so the ring is the one focus-visible draws.
            await seg.evaluate((el) => el.blur());
            await p.page.keyboard.press("Shift");
            await seg.focus();
            await waitFor(
              () => seg.evaluate((el) => el === document.activeElement && el.matches(":focus-visible")),
              lane + " has the keyboard",
            );
            // A transition may still be drawing the ring when it first gains the focus: measured
            // until it shows, or the wait runs out and the last measure is what is judged.
            const measure = async () => {
              const r = await seg.boundingBox();
              const shot = await p.page.screenshot({ clip: { x: r.x, y: r.y, width: r.width, height: r.height } });
              // The accent's pixels along each of the four edges of the segment, as drawn.
              return p.page.evaluate(
                async (src) => {
                  const img = new Image();
                  img.src = src;
                  await img.decode();
                  const c = document.createElement("canvas");
                  c.width = img.width;
                  c.height = img.height;
                  const g = c.getContext("2d");
                  g.drawImage(img, 0, 0);
                  const { data, width, height } = g.getImageData(0, 0, c.width, c.height);
                  const accent = (x, y) => {
                    const i = (y * width + x) * 4;
                    return data[i] < 60 && Math.abs(data[i + 1] - 122) < 40 && data[i + 2] > 200;
                  };
                  const share = (pts) => pts.filter(([x, y]) => accent(x, y)).length / pts.length;
                  const line = (n, f) => Array.from({ length: n }, (_, i) => f(i));
                  const near = (pick) => Math.max(...[0, 1, 2, 3].map(pick));
                  return {
                    top: near((d) => share(line(width, (x) => [x, d]))),
                    bottom: near((d) => share(line(width, (x) => [x, height - 1 - d]))),
                    left: near((d) => share(line(height, (y) => [d, y]))),
                    right: near((d) => share(line(height, (y) => [width - 1 - d, y]))),
                  };
                },
                "data:image/png;base64," + shot.toString("base64"),
              );
            };
            let edges = await measure();
            const drawn = (e) => Object.values(e).every((part) => part >= 0.6);
            for (let tries = 0; !drawn(edges) && tries < 20; tries++) {
              await new Promise((done) => setTimeout(done, 250));
              edges = await measure();
            }
            for (const [side, part] of Object.entries(edges)) {
              assert(part >= 0.6, lane + ": the ring along the " + side + " edge: " + JSON.stringify(edges));
            }
          }
        } finally {
          await p.close();
          await fake.close();
        }
      },
    },
    {
      name: "fake: the first-run provider list is readable when open: its rows have the field's dark colours",
      async run() {
        const token = newToken();
        const catalog = [
          { id: "deepseek", label: "DeepSeek", key_hint: "sk-", models: [] },
          { id: "openai", label: "OpenAI", key_hint: "sk-", models: [] },
        ];
        const fake = await startFake({
          token,
          routes: { "GET /api/settings": () => [200, { configured: false, git_available: true, catalog }] },
        });
        const p = await openPage({ token });
        try {
          await p.page.getByRole("button", { name: "시작하기" }).click();
          await p.page.getByRole("button", { name: "API 키 넣기" }).click();
          const select = p.page.locator("select.ob-input");
          await select.waitFor({ timeout: WAIT });
          // The open list takes the rows' colours, else the system's for the field's colour scheme.
          const rows = await select.evaluate((el) => {
            const scheme = getComputedStyle(el).colorScheme;
            return [...el.options].map((o) => {
              const cs = getComputedStyle(o);
              return { color: cs.color, background: cs.backgroundColor, scheme };
            });
          });
          const rgb = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
          const lum = ([r, g, b]) => {
            const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
            return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
          };
          assert(rows.length === 2, "two providers");
          for (const r of rows) {
            const bg = rgb(r.background);
            const back = bg.length === 4 && bg[3] === 0 ? (r.scheme.includes("dark") ? [59, 59, 59] : [255, 255, 255]) : bg.slice(0, 3);
            const [hi, lo] = [lum(rgb(r.color)), lum(back)].sort((a, b) => b - a);
            const contrast = (hi + 0.05) / (lo + 0.05);
            assert(contrast >= 4.5, "a readable row: " + JSON.stringify({ ...r, contrast }));
          }
        } finally {
          await p.close();
          await fake.close();
        }
      },
    },
    {
      name: "fake: a fork at the first question opens the new conversation with its row, the start screen, the question back in the box and the focus in it",
      async run() {
        const token = newToken();
        const C = "chat-one";
        const F = "fork-one";
        const question = "서울의 인구는 몇 명이야?";
        let tasks = [{ id: C, kind: "chat", instruction: question }];
        const fake = await startFake({
          token,
          routes: {
            "GET /api/state": () => [200, { tasks }],
            [`POST /api/tasks/${C}/fork`]: () => {
              tasks = [...tasks, { id: F, kind: "chat", instruction: "(분기) " + question }];
              return [201, { task_id: F, copied: 0, restore: { text: question } }];
            },
          },
          onConnect: (ws) => {
            ws.send(JSON.stringify({ kind: "entry", entry: entry(1, C, 1, "user-instruction", question) }));
            ws.send(JSON.stringify({ kind: "entry", entry: entry(2, C, 1, "assistant-message", "약 940만 명이에요.") }));
          },
        });
        const p = await openPage({ token });
        try {
          await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
          await clickRow(p.page, C);
          const mine = p.page.locator("[data-entry-id]", { hasText: question }).first();
          await mine.hover();
          await p.page.getByRole("button", { name: "[y] 분기" }).first().click();
          const row = p.page.locator(`.task-row[data-task-id="${F}"]`);
          await row.waitFor({ timeout: WAIT });
          await waitFor(async () => (await row.getAttribute("aria-current")) === "true", "the new conversation selected");
          await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
          await waitFor(async () => (await p.page.locator(".composer-input").inputValue()) === question, "the question back in the box");
          // The keyboard goes with it, rather than falling to the page.
          await waitFor(
            () => p.page.evaluate(() => document.activeElement?.classList.contains("composer-input") ?? false),
            "the new conversation's box has the focus",
          );
        } finally {
          await p.close();
          await fake.close();
        }
      },
    },
    {
      name: 'fake: the first click on "[+] 폴더 추가" asks the desktop for a folder, in a dialog named for what it picks',
      async run() {
        const token = newToken();
        const fake = await startFake({ token });
        const p = await openPage({ token, bridge: true });
        try {
          await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
          await p.page.getByRole("button", { name: "code", exact: true }).click();
          await p.page.getByRole("button", { name: "[+] 폴더 추가" }).click();
          const calls = () => p.page.evaluate(() => window.__bridgeCalls.filter((c) => c.cmd === "dialog_open"));
          await waitFor(async () => (await calls()).length === 1, "one folder dialog after one click");
          const [call] = await calls();
          eq(call.args.directory, true, "a folder dialog");
          assert(typeof call.args.title === "string" && call.args.title.trim() !== "", "the dialog's title: " + JSON.stringify(call.args));
        } finally {
          await p.close();
          await fake.close();
        }
      },
    },
  ];
}
