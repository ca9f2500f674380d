// Browser cases of the settings dialog against the real orchestrator: keys entered in the window,
// checked against the loopback provider and used for a chat; their order surviving a restart;
// skills and MCP servers. The runner hands in its helpers.
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";

const KEY_A = "sk-e2e-settings-first-0123456789";
const KEY_B = "sk-e2e-settings-second-9876543210";
const MIDDLE_DOTS = "\u00b7".repeat(4);

export function settingsCases(h) {
  const { openPage, waitText, waitFor, eq, assert, newToken, WAIT, shown, startFakeProvider, makeHome, startOrchestrator, ARTIFACTS } = h;

  // A page that also records every console error and every refused API call. Until the skill
  // routes are served, the dialog's skill count load answers 404; nothing else may fail.
  async function openWatched(token) {
    const p = await openPage({ token });
    const errors = [];
    p.page.on("response", (r) => {
      if (r.status() >= 400 && !(r.status() === 404 && r.url().endsWith("/api/skills"))) errors.push(r.status() + " " + r.url());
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
    const logs = p.apiRequests.filter((r) => r.url.includes("/api/clientlog")).map((r) => r.body ?? "").join("\n");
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
      name: "real: with no key, settings takes a DeepSeek key, checks it against the provider and the chat uses it; a reordered key list survives a restart",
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
          const dialog = await openSettings(p.page);
          eq(await dialog.locator(".settings-nav-item.on").innerText(), "[ ] 모델 설정", "no key: the models section, unmarked");
          const card = dialog.locator('.provider-card[data-provider="deepseek"]');
          await waitText(p.page, "키 없음");
          await card.getByLabel("DeepSeek API 키").fill(KEY_A);
          await card.getByRole("button", { name: "[+] 추가" }).click();
          await card.locator(".discover-head.ok", { hasText: "[v] 키 확인됨" }).waitFor({ timeout: WAIT });
          const tail = await card.locator(".discover-tail").innerText();
          assert(tail.startsWith(" · 이 키로 쓸 수 있는 모델 3개 · ") || tail.startsWith("· 이 키로 쓸 수 있는 모델 3개 · "), "the fake's three models: " + tail);
          eq(await keyNames(card), ["키 1"], "the unnamed key's name");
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
          assert(!p.apiRequests.slice(before).some((r) => r.url.endsWith("/api/settings") && r.method === "POST"), "nothing sent for a duplicate name");
          await card.getByLabel("DeepSeek API 키").fill("");
          await card.getByLabel("DeepSeek 키 이름").fill("");
          await card.locator(".key-row").nth(1).dragTo(card.locator(".key-row").nth(0));
          await waitFor(async () => JSON.stringify(await keyNames(card)) === JSON.stringify(["백업", "키 1"]), "the dragged key first");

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
          await waitFor(async () => JSON.stringify(await keyNames(card2)) === JSON.stringify(["백업", "키 1"]), "the order after a restart");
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
