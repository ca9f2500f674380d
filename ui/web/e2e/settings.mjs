// Browser cases of the settings dialog against the real orchestrator: keys entered in the window,
// checked against the loopback provider and used for a chat; their order surviving a restart;
// skills and MCP servers. The runner hands in its helpers.
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";

const KEY_A = "sk-e2e-settings-first-0123456789";
const KEY_B = "sk-e2e-settings-second-9876543210";
const MIDDLE_DOTS = "\u00b7".repeat(4);
// The real coding agent starts slowly on a loaded machine: its waits are on conditions, with room.
const AGENT_WAIT = 180_000;

export function settingsCases(h) {
  const {
    openPage,
    waitText,
    waitFor,
    waitCount,
    eq,
    assert,
    newToken,
    WAIT,
    shown,
    startFakeProvider,
    makeHome,
    startOrchestrator,
    ARTIFACTS,
    startFake,
    apiCall,
  } = h;

  // A real orchestrator with a stored DeepSeek key that points at the loopback provider, so the
  // engine starts the real coding agent.
  async function startKeyed(token, extraEnv = {}) {
    const provider = await startFakeProvider();
    const home = makeHome();
    let orch;
    try {
      orch = await startOrchestrator({ home, token, env: { DEEPSEEK_BASE_URL: provider.baseURL + "/v1", ...extraEnv } });
      // Stored in the settings, not the environment: a settings save needs a key of its own there.
      const saved = await apiCall(token, "POST", "/api/settings", {
        providers: [{ id: "deepseek", keys: [{ name: "기본 키", key: "sk-e2e-fake-provider-key" }] }],
      });
      if (saved.status !== 200) throw new Error("the key was not saved: " + saved.text);
    } catch (e) {
      if (orch) await orch.stop();
      await provider.stop();
      throw e;
    }
    return { provider, home, stop: async () => (await orch.stop(), await provider.stop()) };
  }

  // A page that also records every console error and every refused API call.
  async function openWatched(token) {
    const p = await openPage({ token });
    const errors = [];
    p.page.on("response", (r) => {
      if (r.status() >= 400) errors.push(r.status() + " " + r.url());
    });
    p.page.on("console", (m) => {
      if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) errors.push(m.text());
    });
    return { ...p, errors };
  }

  async function openSettings(page) {
    await page.getByRole("button", { name: "설정" }).first().click();
    const dialog = page.getByRole("dialog", { name: "설정" });
    await dialog.waitFor({ timeout: WAIT });
    return dialog;
  }

  // No typed key may reach page storage, a client-log post, or the text on screen.
  async function assertNoKeyLeaks(p, keys) {
    const stored = await p.page.evaluate(() => {
      const all = [];
      for (const s of [window.localStorage, window.sessionStorage]) {
        for (let i = 0; i < s.length; i++) all.push(s.key(i) + "=" + s.getItem(s.key(i)));
      }
      return all.join("\n");
    });
    const logs = p.apiRequests
      .filter((r) => r.url.includes("/api/clientlog"))
      .map((r) => r.body ?? "")
      .join("\n");
    const screen = await p.page.locator("body").innerText();
    const fields = await p.page.$$eval("input", (els) => els.map((e) => e.value).join("\n"));
    for (const k of keys) {
      assert(!stored.includes(k), "a key in page storage");
      assert(!logs.includes(k), "a key in a client-log post");
      assert(!screen.includes(k), "a key on screen");
      assert(!fields.includes(k), "a key left in an input");
    }
    const sent = p.apiRequests.filter((r) => (r.body ?? "").includes(keys[0]));
    assert(sent.length > 0, "the key was sent at all");
    for (const r of sent) assert(r.url.endsWith("/api/settings") && r.method === "POST", "a key sent elsewhere: " + r.url);
  }

  async function keyNames(card) {
    return card.locator(".key-row .key-name").allInnerTexts();
  }

  return [
    {
      name: "fake: the skills tree folds a long group, switches another tool's skill at once, keeps a library skill's choice for its save, and a dropped folder opens the import",
      async run() {
        const token = newToken();
        const lib = {
          name: "deploy",
          description: "배포할 때",
          dir: "/lib/deploy",
          folder: "/lib/deploy",
          source: "library",
          enabled: true,
          always_on: false,
          body: "# 배포",
          files: [{ path: "run.sh", size: 1536, exec: true }],
        };
        const others = Array.from({ length: 5 }, (_, i) => ({
          name: "o" + i,
          description: "",
          dir: "/p/o" + i,
          source: "project",
          enabled: true,
          always_on: i === 0,
          body: "# o" + i,
          files: [],
        }));
        const list = () => ({
          library_dir: "/lib",
          groups: [
            { root: "/lib", source: "library", skills: [lib] },
            { root: "/home/u/proj/.claude/skills", source: "project", skills: others },
          ],
        });
        const fake = await startFake({
          token,
          routes: {
            "GET /api/skills": () => [200, list()],
            "POST /api/skills/state": (r) => {
              const sk = others.find((o) => o.name === r.json.name);
              if (sk && typeof r.json.always_on === "boolean") sk.always_on = r.json.always_on;
              return [200, list()];
            },
            "POST /api/skills/import/preview": (r) => [
              200,
              {
                path: r.json.path,
                items: [
                  { rel: "a", name: "alpha", description: "", files: 2, bytes: 2048, execs: ["x.sh"] },
                  { rel: "b", name: "deploy", description: "d", files: 1, bytes: 0, exists: true },
                ],
              },
            ],
          },
        });
        const p = await openPage({ token });
        try {
          const dialog = await openSettings(p.page);
          await dialog.getByRole("button", { name: "Skills" }).click();
          await waitFor(
            async () =>
              (await dialog
                .locator(".sk-field input")
                .first()
                .inputValue()
                .catch(() => "")) === "deploy",
            "the first library skill's form",
          );
          const group = dialog.locator(".sk-group", { has: p.page.locator(".sk-group-head") });
          eq(await group.locator(".sk-row").count(), 3, "a group of 5 shows 3");
          await group.getByRole("button", { name: "… 2개 더" }).click();
          await waitCount(group.locator(".sk-row"), 5, "and all after the button");
          eq(await group.locator(".sk-mode").allInnerTexts(), ["항상"], "only always-on skills carry the tag there");

          await group.getByRole("button", { name: "o1" }).click();
          await dialog.getByRole("button", { name: "[ ] 항상" }).click();
          await waitFor(() => fake.requests.some((r) => r.path === "/api/skills/state"), "the state route");
          eq(
            JSON.parse(fake.requests.find((r) => r.path === "/api/skills/state").body),
            { name: "o1", always_on: true },
            "switched at once",
          );
          await group.locator('.sk-row[data-skill="o1"] .sk-mode.always').waitFor({ timeout: WAIT });

          await dialog.locator('.sk-row[data-skill="deploy"] .sk-name').click();
          const save = dialog.getByRole("button", { name: "[x] 저장" });
          eq(await save.isDisabled(), true, "an unchanged form cannot be saved");
          await dialog.getByRole("button", { name: "[ ] 항상" }).click();
          eq(await save.isDisabled(), false, "the library skill's choice marks the form");
          eq(fake.requests.filter((r) => r.path === "/api/skills/state").length, 1, "and sends nothing");

          await p.page.evaluate(() => {
            const dt = new DataTransfer();
            dt.setData("text/uri-list", "file:///tmp/My%20Skills");
            window.dispatchEvent(new DragEvent("dragenter", { dataTransfer: dt, cancelable: true }));
          });
          await dialog.locator(".sk-drop.over").waitFor({ timeout: WAIT });
          await p.page.evaluate(() => {
            const dt = new DataTransfer();
            dt.setData("text/uri-list", "file:///tmp/My%20Skills");
            window.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, cancelable: true }));
          });
          await waitText(p.page, "스킬 2개를 찾았어요.");
          eq(
            JSON.parse(fake.requests.find((r) => r.path === "/api/skills/import/preview").body),
            { path: "/tmp/My Skills" },
            "the dropped folder",
          );
          eq(await dialog.locator(".im-pick").allInnerTexts(), ["[x]", "[ ]"], "an existing name is not picked");
          await waitText(p.page, "[!] 실행 파일 1개(x.sh) — 미렐가 이 스킬을 쓰며 실행할 수 있어요. 내용을 확인한 뒤 가져오세요.");
          eq(await dialog.getByRole("button", { name: "[↓] 1개 가져오기" }).count(), 1, "one to import");
          await dialog.getByRole("button", { name: "취소", exact: true }).click();

          await dialog.getByRole("button", { name: "[+] 새 스킬" }).click();
          await dialog.getByPlaceholder("예: 배포 절차").fill(".draft");
          await dialog.getByLabel("스킬 내용").fill("# 초안");
          await dialog.getByRole("button", { name: "[x] 저장" }).click();
          await waitText(p.page, "[!] 스킬 이름에 쓸 수 없는 글자가 있어요");
          eq(
            fake.requests.some((r) => r.method === "POST" && r.path === "/api/skills"),
            false,
            "a refused name is not sent",
          );
          await p.noViolations();
        } finally {
          await p.close();
          await fake.close();
        }
      },
    },
    {
      name: "fake: MCP servers from a pasted snippet replace one of the same name at the end; the state line follows the agent's report",
      async run() {
        const token = newToken();
        let servers = [
          { name: "a", type: "remote", url: "https://a/mcp", enabled: true },
          { name: "b", type: "local", command: ["npx", "b server"], env: { KEY: "***" }, enabled: true },
          { name: "c", type: "local", command: ["c"], enabled: false },
        ];
        const facts = () => ({ configured: true, has_key: true, settings: { mcp_servers: servers }, catalog: [] });
        const fake = await startFake({
          token,
          routes: {
            "GET /api/settings": () => [200, facts()],
            "POST /api/settings": (r) => {
              servers = r.json.mcp_servers ?? servers;
              return [200, facts()];
            },
            "GET /api/skills": () => [200, { library_dir: "/lib", groups: [] }],
            "GET /api/mcp/status": () => [
              200,
              {
                live: true,
                servers: { a: { status: "connected" }, b: { status: "failed", error: "spawn   npx\n ENOENT" }, c: { status: "disabled" } },
              },
            ],
          },
        });
        const p = await openPage({ token });
        try {
          const dialog = await openSettings(p.page);
          await dialog.getByRole("button", { name: "[2] MCP 서버" }).click();
          await dialog.locator('.mcp-row[data-server="a"] .mcp-state.ok', { hasText: "● 연결됨" }).waitFor({ timeout: WAIT });
          eq(
            await dialog.locator('.mcp-row[data-server="b"] .mcp-state').innerText(),
            "[!] 연결 실패 — spawn npx ENOENT",
            "the failure, one line",
          );
          eq(await dialog.locator('.mcp-row[data-server="b"] .mcp-target').innerText(), 'npx "b server"', "the command line quoted");
          eq(await dialog.locator('.mcp-row[data-server="c"] .mcp-state').innerText(), "꺼짐", "a disabled server");

          await dialog.getByRole("button", { name: "[{}] JSON 붙여넣기" }).click();
          const box = dialog.getByLabel("MCP 설정 JSON");
          await box.fill("{ broken");
          await waitText(p.page, "JSON 으로 읽을 수 없어요");
          eq(await dialog.getByRole("button", { name: "[+] 추가" }).isDisabled(), true, "nothing to add");
          await box.fill(
            JSON.stringify({ mcpServers: { a: { command: "npx", args: ["-y", "new-a"], env: { T: "1" } }, d: { url: "https://d/mcp" } } }),
          );
          await waitText(p.page, "읽은 서버 2개 — a · local · 환경변수1개 , d · remote");
          await dialog.getByRole("button", { name: "[+] 추가" }).click();
          await box.waitFor({ state: "detached", timeout: WAIT });
          const saved = fake.requests.filter((r) => r.method === "POST" && r.path === "/api/settings").map((r) => JSON.parse(r.body));
          eq(saved.length, 1, "one save");
          eq(Object.keys(saved[0]).sort(), ["deepseek_api_key", "mcp_servers"], "only the list is sent");
          eq(
            saved[0].mcp_servers.map((s) => s.name),
            ["b", "c", "a", "d"],
            "the imported a replaces the stored one at the end",
          );
          eq(saved[0].mcp_servers[0].env, { KEY: "***" }, "a stored value goes back masked");
          await waitFor(
            async () => JSON.stringify(await dialog.locator(".mcp-name").allInnerTexts()) === JSON.stringify(["b", "c", "a", "d"]),
            "the new order",
          );
          await p.noViolations();
        } finally {
          await p.close();
          await fake.close();
        }
      },
    },
    {
      name: "real: a skill folder imported through the path prompt comes in switched on and is set to always",
      real: true,
      async run() {
        const token = newToken();
        const env = await startKeyed(token);
        const src = join(env.home, "incoming", "release-notes");
        mkdirSync(src, { recursive: true });
        writeFileSync(
          join(src, "SKILL.md"),
          "---\nname: release-notes\ndescription: 릴리스 노트를 쓸 때\n---\n# 릴리스 노트\n\n바뀐 것을 사용자 말로 적는다.\n",
        );
        writeFileSync(join(src, "template.md"), "## 변경\n");
        let p;
        try {
          p = await openWatched(token);
          const dialog = await openSettings(p.page);
          await dialog.getByRole("button", { name: "[ ] Skills" }).click();
          await waitText(p.page, "[ ] 아직 스킬이 없어요");
          await dialog.getByRole("button", { name: "[↓] 가져오기" }).click();
          // No desktop picker in a plain browser: the path prompt takes the folder.
          await dialog.getByRole("menuitem", { name: "폴더에서…" }).click();
          const prompt = dialog.getByPlaceholder("가져올 폴더 · SKILL.md · zip 의 전체 경로");
          await prompt.fill("  " + src + "  ");
          await prompt.press("Enter");
          await waitText(p.page, "스킬 1개를 찾았어요.");
          await dialog.getByRole("button", { name: "[↓] 1개 가져오기" }).click();
          await waitText(p.page, "1개를 가져왔어요");
          const row = dialog.locator('.sk-row[data-skill="release-notes"]');
          eq(await row.locator(".sk-toggle").innerText(), "[x]", "imported switched on");
          eq(await row.locator(".sk-mode").innerText(), "필요할 때", "on demand at first");
          await waitFor(
            async () => (await dialog.locator(".settings-nav-item.on").innerText()) === "[1] Skills",
            "the enabled count in the navigation",
          );
          await dialog.getByRole("button", { name: "[ ] 항상" }).click();
          eq(await row.locator(".sk-mode").innerText(), "필요할 때", "a library skill's choice waits for its save");
          await dialog.getByRole("button", { name: "[x] 저장" }).click();
          await waitText(p.page, "저장했어요 — 다음 작업부터 쓰여요");
          await row.locator(".sk-mode.always", { hasText: "항상" }).waitFor({ timeout: WAIT });
          const listed = JSON.parse((await apiCall(token, "GET", "/api/skills")).text);
          const skill = listed.groups.flatMap((g) => g.skills).find((s) => s.name === "release-notes");
          eq([skill?.enabled, skill?.always_on], [true, true], "stored as switched on and always");
          // The selected skill is unfolded: its attached file opens in the editor.
          eq(await row.locator(".sk-caret").getAttribute("aria-label"), "접기", "the selected skill unfolded");
          await dialog.locator(".sk-file", { hasText: "template.md" }).click();
          await waitFor(
            async () =>
              (await dialog
                .getByLabel("template.md")
                .inputValue()
                .catch(() => "")) === "## 변경\n",
            "the attached file's text",
          );
          eq(p.errors, [], "console errors");
          await p.noViolations();
        } catch (e) {
          if (p) e.message += "\npage shows:\n" + (await shown(p.page));
          throw e;
        } finally {
          if (p) await p.close();
          await env.stop();
        }
      },
    },
    {
      name: "real: an MCP server added in the editor reaches the coding agent and shows its state; its env value stays masked",
      real: true,
      async run() {
        const token = newToken();
        const agent =
          process.env.OPENCODE_BIN ||
          resolve(import.meta.dirname, "../../../third_party/opencode/node_modules/opencode-linux-x64/bin/opencode");
        assert(existsSync(agent), "the coding agent is missing at " + agent);
        const env = await startKeyed(token, { OPENCODE_BIN: agent, PATH: "/usr/bin:/bin:" + dirname(agent) });
        const fixture = resolve(import.meta.dirname, "mcp-echo-server.mjs");
        const secret = "mcp-e2e-secret-value-42";
        let p;
        try {
          p = await openWatched(token);
          const dialog = await openSettings(p.page);
          await dialog.getByRole("button", { name: "[ ] MCP 서버" }).click();
          await waitText(p.page, "[ ] 등록된 MCP 서버 없음");
          await dialog.getByRole("button", { name: "[+] 서버 추가" }).click();
          const editor = dialog.getByRole("group", { name: "MCP 서버 편집" });
          await editor.getByPlaceholder("예: context7").fill("echo");
          await editor
            .getByPlaceholder("예: npx -y @modelcontextprotocol/server-everything")
            .fill('"' + process.execPath + '" "' + fixture + '"');
          await editor.getByRole("button", { name: "[+] 환경변수 추가" }).click();
          await editor.getByPlaceholder("이름").fill("ECHO_TOKEN");
          await editor.getByRole("button", { name: "[x] 추가" }).click();
          await waitText(p.page, "ECHO_TOKEN 의 값이 비어 있어요");
          await editor.getByPlaceholder("값").fill(secret);
          await editor.getByRole("button", { name: "[x] 추가" }).click();
          // The save answers once the engine, and with it the coding agent, is rebuilt.
          await editor.waitFor({ state: "detached", timeout: AGENT_WAIT });
          const row = dialog.locator('.mcp-row[data-server="echo"]');
          eq(await row.locator(".mcp-target").innerText(), process.execPath + " " + fixture, "the command line");
          await row.locator(".mcp-state.ok", { hasText: "● 연결됨" }).waitFor({ timeout: AGENT_WAIT });
          eq(await dialog.locator(".settings-nav-item.on").innerText(), "[1] MCP 서버", "the enabled count in the navigation");
          await row.getByRole("button", { name: "[편집]" }).click();
          eq(await dialog.locator(".mc-masked").innerText(), "••••••••••••", "the stored value masked");
          const screen = await p.page.locator("body").innerText();
          assert(!screen.includes(secret), "the env value on screen");
          const settings = JSON.parse((await apiCall(token, "GET", "/api/settings")).text).settings;
          eq(settings.mcp_servers[0].env, { ECHO_TOKEN: "***" }, "the settings answer masks the value");
          eq(p.errors, [], "console errors");
          await p.noViolations();
        } catch (e) {
          if (p) e.message += "\npage shows:\n" + (await shown(p.page));
          throw e;
        } finally {
          if (p) await p.close();
          await env.stop();
        }
      },
    },
    {
      name: "real: while a chat answer streams the settings say they are locked before anything is typed, and a refused MCP server is not listed",
      real: true,
      async run() {
        const token = newToken();
        const env = await startKeyed(token);
        let p;
        try {
          // A slow answer holds the run slot for the whole case.
          await env.provider.enqueue([
            { match: "E2E-LOCK", reply: { text: "Still answering. ".repeat(200) + "END.", chunk_bytes: 4 }, chunk_delay_ms: 200 },
          ]);
          const started = await apiCall(token, "POST", "/api/tasks", { kind: "chat", instruction: "E2E-LOCK 천천히 답해 줘" });
          eq(started.status, 202, "the chat started: " + started.text);
          await waitFor(async () => JSON.parse((await apiCall(token, "GET", "/api/state")).text).running_task, "the run slot taken");
          p = await openWatched(token);
          const dialog = await openSettings(p.page);
          await dialog.locator(".settings-locked", { hasText: "작업이 실행 중이라 설정을 바꿀 수 없어요" }).waitFor({ timeout: WAIT });
          await dialog.getByRole("button", { name: "[ ] MCP 서버" }).click();
          await waitText(p.page, "[ ] 등록된 MCP 서버 없음");
          await dialog.getByRole("button", { name: "[+] 서버 추가" }).click();
          const editor = dialog.getByRole("group", { name: "MCP 서버 편집" });
          await editor.getByPlaceholder("예: context7").fill("refused");
          await editor.getByPlaceholder("예: npx -y @modelcontextprotocol/server-everything").fill("echo refused");
          await editor.getByRole("button", { name: "[x] 추가" }).click();
          // The route's own words, then the list as it was.
          await dialog.locator(".settings-error", { hasText: "cannot change settings while a task is running" }).waitFor({ timeout: WAIT });
          eq(await dialog.locator(".mcp-row").count(), 0, "no server listed");
          eq(await dialog.locator(".settings-nav-item.on").innerText(), "[ ] MCP 서버", "no server counted");
          eq(JSON.parse((await apiCall(token, "GET", "/api/settings")).text).settings.mcp_servers ?? [], [], "nothing stored");
          await p.noViolations();
        } catch (e) {
          if (p) e.message += "\npage shows:\n" + (await shown(p.page));
          throw e;
        } finally {
          if (p) await p.close();
          await env.stop();
        }
      },
    },
    {
      name: "real: the first key, typed in the first-run flow, shows in settings checked against the provider; a second key goes first and the chat uses it; a reordered key list survives a restart",
      real: true,
      async run() {
        const token = newToken();
        const provider = await startFakeProvider();
        const home = makeHome();
        // The provider's model list: two catalog models and one the catalog lacks.
        await provider.setModels([{ id: "deepseek-flash" }, { id: "deepseek-v4-pro" }, { id: "fake-extra-model" }]);
        await provider.setDefault({ reply: { text: "키로 답했어요" } });
        const env = { DEEPSEEK_BASE_URL: provider.baseURL + "/v1" };
        let orch = await startOrchestrator({ home, token, env });
        let p;
        try {
          p = await openWatched(token);
          // Without a key the window opens on the first-run flow, which takes the first one.
          await p.page.getByRole("button", { name: "시작하기" }).click();
          await p.page.getByRole("button", { name: "API 키 넣기" }).click();
          await p.page.getByLabel("API 키").fill(KEY_A);
          await p.page.getByRole("button", { name: "저장하고 시작" }).click();
          await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
          const dialog = await openSettings(p.page);
          const card = dialog.locator('.provider-card[data-provider="deepseek"]');
          await card.locator(".discover-head.ok", { hasText: "[v] 키 확인됨" }).waitFor({ timeout: WAIT });
          const tail = await card.locator(".discover-tail").innerText();
          assert(
            tail.startsWith(" · 이 키로 쓸 수 있는 모델 3개 · ") || tail.startsWith("· 이 키로 쓸 수 있는 모델 3개 · "),
            "the fake's three models: " + tail,
          );
          eq(await keyNames(card), ["기본 키"], "the first-run key's name");
          eq(await card.locator(".key-mask").innerText(), KEY_A.slice(0, 4) + MIDDLE_DOTS, "the stored key shown masked");
          eq(await card.getByLabel("DeepSeek API 키").inputValue(), "", "the key input emptied");
          await card.locator('.discovered-row[data-model="fake-extra-model"]').waitFor({ timeout: WAIT });
          eq(await dialog.locator(".settings-nav-item.on").innerText(), "[#] 모델 설정", "a key marks the section");

          // A second key, then dragged above the first.
          await card.getByLabel("DeepSeek 키 이름").fill("백업");
          await card.getByLabel("DeepSeek API 키").fill(KEY_B);
          await card.getByLabel("DeepSeek API 키").press("Enter");
          await waitFor(async () => (await keyNames(card)).length === 2, "the second key");
          // A name already used is refused before anything is sent.
          const before = p.apiRequests.length;
          await card.getByLabel("DeepSeek 키 이름").fill("백업");
          await card.getByLabel("DeepSeek API 키").fill("sk-duplicate-name-key");
          await card.getByRole("button", { name: "[+] 추가" }).click();
          await waitText(p.page, '[!] "백업" 이름의 키가 이미 있어요 — 다른 이름을 쓰세요');
          assert(
            !p.apiRequests.slice(before).some((r) => r.url.endsWith("/api/settings") && r.method === "POST"),
            "nothing sent for a duplicate name",
          );
          await card.getByLabel("DeepSeek API 키").fill("");
          await card.getByLabel("DeepSeek 키 이름").fill("");
          await card.locator(".key-row").nth(1).dragTo(card.locator(".key-row").nth(0));
          await waitFor(async () => JSON.stringify(await keyNames(card)) === JSON.stringify(["백업", "기본 키"]), "the dragged key first");
          // From the keyboard: Alt+↑/↓ on a key's grip moves it, says its new place and keeps the focus on it.
          const grip = (name) => card.locator(`.key-grip[data-key="${name}"]`);
          const order = (want, what) => waitFor(async () => JSON.stringify(await keyNames(card)) === JSON.stringify(want), what);
          await grip("기본 키").focus();
          await p.page.keyboard.press("Alt+ArrowUp");
          await order(["기본 키", "백업"], "the key moved up from the keyboard");
          await waitFor(
            async () => (await card.locator("[role=status]").last().textContent()) === "기본 키: 2개 중 1번째",
            "the new place said",
          );
          await waitFor(() => grip("기본 키").evaluate((el) => el === document.activeElement), "the focus stays on the moved key");
          await p.page.keyboard.press("Alt+ArrowDown");
          await order(["백업", "기본 키"], "and down again");
          // A stored key is deleted only after a question; Escape answers it and leaves the dialog open,
          // as it does in a text field.
          await card.getByRole("button", { name: "[x] 기본 키 키 삭제" }).click();
          const ask = card.getByRole("alertdialog", { name: "기본 키 키 삭제 확인" });
          await ask.waitFor({ timeout: WAIT });
          await waitFor(
            () => ask.getByRole("button", { name: "취소" }).evaluate((el) => el === document.activeElement),
            "the focus on 취소",
          );
          await p.page.keyboard.press("Escape");
          await ask.waitFor({ state: "detached", timeout: WAIT });
          await card.getByLabel("DeepSeek 키 이름").fill("쓰는 중");
          await card.getByLabel("DeepSeek 키 이름").press("Escape");
          eq(await dialog.count(), 1, "the dialog stays open");
          eq(await card.getByLabel("DeepSeek 키 이름").inputValue(), "쓰는 중", "the typed name kept");
          await card.getByLabel("DeepSeek 키 이름").fill("");
          eq(await keyNames(card), ["백업", "기본 키"], "no key deleted");

          mkdirSync(ARTIFACTS, { recursive: true });
          await p.page.screenshot({ path: resolve(ARTIFACTS, "settings-models.png") });

          // The licence list arrives as its own module under the page's policy.
          await dialog.getByRole("button", { name: "[©] 오픈소스 라이선스" }).click();
          await dialog.locator(".license-row").first().waitFor({ timeout: WAIT });
          await dialog.getByLabel("라이선스 찾기").fill("react-dom");
          await dialog.locator(".license-head", { hasText: "react-dom" }).click();
          assert((await dialog.locator(".license-text").innerText()).includes("MIT License"), "react-dom's licence text");
          await dialog.getByRole("button", { name: "[#] 모델 설정" }).click();
          await dialog.getByRole("button", { name: "닫기" }).click();
          await dialog.waitFor({ state: "detached", timeout: WAIT });

          // A chat with the key: the call goes out with key #1.
          await p.page.getByRole("button", { name: "chat", exact: true }).click();
          const box = p.page.locator(".composer-input");
          await box.fill("키 확인 채팅");
          await box.press("Control+Enter");
          await waitText(p.page, "키로 답했어요");
          const calls = (await provider.requests()).filter((r) => r.path.endsWith("/chat/completions") && r.body.includes("키 확인 채팅"));
          assert(calls.length > 0, "the chat reached the provider");
          const auth = Object.entries(calls[0].headers).find(([k]) => k.toLowerCase() === "authorization")?.[1];
          eq(auth, "Bearer " + KEY_B, "the chat's call goes out with key #1");
          await assertNoKeyLeaks(p, [KEY_A, KEY_B]);
          eq(p.errors, [], "console errors");
          await p.noViolations();
          await p.close();
          p = undefined;

          // The order is the stored one after a restart.
          await orch.stop();
          orch = await startOrchestrator({ home, token, env });
          p = await openWatched(token);
          const again = await openSettings(p.page);
          const card2 = again.locator('.provider-card[data-provider="deepseek"]');
          await waitFor(
            async () => JSON.stringify(await keyNames(card2)) === JSON.stringify(["백업", "기본 키"]),
            "the order after a restart",
          );
          eq(p.errors, [], "console errors after the restart");
        } catch (e) {
          if (p) e.message += "\npage shows:\n" + (await shown(p.page));
          throw e;
        } finally {
          if (p) await p.close();
          await orch.stop();
          await provider.stop();
        }
      },
    },
  ];
}
