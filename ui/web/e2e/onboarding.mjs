// Browser cases of the first-run flow, the device verification banner and the subscription
// section: against the real orchestrator (a fresh profile; with the account service and Google
// sign-in as loopback fakes) and against the scripted fake. The runner hands in its helpers.
import { startAccountFakes } from "./account-fakes.mjs";

const KEY = "sk-e2e-onboarding-0123456789abcdef";

export function onboardingCases(h) {
  const {
    openPage,
    waitText,
    waitFor,
    waitCount,
    eq,
    assert,
    newToken,
    WAIT,
    startFakeProvider,
    makeHome,
    startOrchestrator,
    startFake,
    apiCall,
  } = h;

  // A page that also records every console error and every refused request.
  async function openWatched(token, opts = {}) {
    const p = await openPage({ token, ...opts });
    const errors = [];
    // A refused resource is counted by its answer below (the page has no icon to fetch).
    p.page.on("response", (r) => {
      if (r.status() >= 400 && !r.url().endsWith("/favicon.ico")) errors.push(r.status() + " " + r.url());
    });
    p.page.on("console", (m) => {
      if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) errors.push(m.text());
    });
    p.page.on("pageerror", (e) => errors.push("pageerror: " + e.message));
    return { ...p, errors };
  }

  // The real orchestrator beside the account fakes, with a closed provider address for own keys.
  // The page the case opened ends with no console error and no policy violation.
  async function withAccount(body) {
    const token = newToken();
    const home = makeHome();
    const account = await startAccountFakes(home);
    let orch;
    let p;
    try {
      await account.googleUser("김민지", "minji@example.com");
      orch = await startOrchestrator({ home, token, env: { ...account.env, DEEPSEEK_BASE_URL: "http://127.0.0.1:9/v1" } });
      // The user's browser on the page the orchestrator opened: Google's consent, then the
      // orchestrator's own loopback page.
      async function consent(browserPage) {
        const url = await waitFor(async () => account.opened()[0], "the sign-in page handed to the opener");
        assert(url.startsWith(account.google_auth + "?"), "the opener was handed Google's consent page: " + url);
        if (browserPage) {
          await browserPage.goto(url, { timeout: WAIT });
          await waitText(browserPage, "로그인 완료");
        } else {
          const res = await fetch(url);
          eq(res.status, 200, "the sign-in's last page");
        }
      }
      await body({
        token,
        consent,
        account,
        open: async () => (p = await openWatched(token)),
        async signIn() {
          eq((await apiCall(token, "POST", "/api/auth/login")).status, 202, "sign-in started");
          await consent();
          await waitFor(async () => JSON.parse((await apiCall(token, "GET", "/api/auth/status")).text).logged_in, "signed in");
          const r = await apiCall(token, "POST", "/api/settings", {
            providers: [{ id: "deepseek", keys: [{ name: "기본 키", key: KEY }] }],
          });
          eq(r.status, 200, "a key stored so the main screen shows");
        },
      });
      if (p) {
        eq(p.errors, [], "console errors");
        await p.noViolations();
      }
      eq(
        (await account.requests()).flatMap((r) => r.problems.map((x) => r.path + ": " + x)),
        [],
        "header problems at the service",
      );
    } finally {
      if (p) await p.close();
      if (orch) await orch.stop();
      await account.stop();
    }
  }

  return [
    {
      name: "real+account: sign-in from the first-run flow completes in the browser through the recording opener, then offers the plans to the new account",
      real: true,
      async run() {
        await withAccount(async ({ account, open, consent }) => {
          await account.set("tiers", {
            tiers: [
              { code: "free", price: 0, monthly: 0, codeLane: false, flashChatWeek: 20, flashCodeWeek: 0 },
              { code: "lite", price: 9900, monthly: 9900, capLabel: "주 5시간", codeLane: true, flashChatWeek: 10, flashCodeWeek: 10 },
            ],
          });
          const p = await open();
          await p.page.getByRole("button", { name: "시작하기" }).click();
          await p.page.getByRole("button", { name: "[→] 미렐 계정으로 로그인" }).click();
          await waitText(p.page, "브라우저에서 로그인 중…");
          const browserTab = await p.page.context().newPage();
          await consent(browserTab);
          await browserTab.close();
          await waitText(p.page, "김민지 님, 연결됐어요");
          await waitCount(p.page.locator(".ob-plan"), 2, "one card per tier of the service");
          await p.page.getByRole("button", { name: "요금제 없이 시작하기" }).click();
          await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
          await waitText(p.page, "김민지");
        });
      },
    },
    {
      name: "real+account: a new device is verified with the code the service mailed after a wrong one, and the resend counts down before it can be asked again",
      real: true,
      async run() {
        await withAccount(async ({ account, open, signIn }) => {
          await account.set("devices", { devices: [{ id: "d1", label: "Linux PC", this_device: true, verified: false, revoked: false }] });
          await account.set("device_confirm", { result: "mismatch", attempts_left: 2 });
          await signIn();
          const p = await open();
          await p.page.clock.install();
          const banner = p.page.getByRole("region", { name: "기기 확인" });
          await banner.waitFor({ timeout: WAIT });
          await p.page.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 1000);
          await waitText(p.page, "처음 쓰는 기기예요. minji@example.com 으로 6자리 코드를 보냈어요.");
          const field = banner.getByLabel("6자리 확인 코드");
          await field.pressSequentially("111111");
          await field.press("Enter");
          await waitText(p.page, "2번 더 시도할 수 있어요.");

          const countdown = banner.locator("span.gb-resend");
          const seconds = async () => Number((/\((\d+)초\)/.exec(await countdown.innerText()) ?? [])[1]);
          eq(await banner.getByRole("button", { name: "다시 보내기" }).count(), 0, "no resend link while counting");
          for (let left = await seconds(); left > 0; left--) {
            await p.page.clock.runFor(1000);
            if (left > 1) await waitFor(async () => (await seconds()) === left - 1, `${left - 1} s left`);
          }
          await banner.getByRole("button", { name: "다시 보내기" }).click();
          await waitFor(
            async () => (await account.requests()).some((r) => r.path === "/device/verify/resend"),
            "the resend reached the service",
          );
          await countdown.waitFor({ timeout: WAIT });

          // The service takes the mailed code and marks the device verified.
          await account.set("device_confirm", { result: "ok" });
          await account.set("devices", { devices: [{ id: "d1", label: "Linux PC", this_device: true, verified: true, revoked: false }] });
          await field.fill("");
          await field.pressSequentially(" 424 242 ");
          await banner.getByRole("button", { name: "확인" }).click();
          await waitText(p.page, "이 기기가 확인됐어요");
          await p.page.clock.runFor(3000);
          await banner.waitFor({ state: "detached", timeout: WAIT });
          const codes = (await account.requests()).filter((r) => r.path === "/device/verify/confirm").map((r) => JSON.parse(r.body));
          eq(codes, [{ code: "111111" }, { code: "424242" }], "the codes the service received");
        });
      },
    },
    {
      name: "real+account: the subscription section shows the active plan with its payment, and a refund is asked for and sent only after its confirmation",
      real: true,
      async run() {
        await withAccount(async ({ account, open, signIn }) => {
          const plans = [
            { code: "lite", price: 9900, capLabel: "주 5시간", ready: true },
            { code: "standard", price: 29900, capLabel: "주 20시간", ready: true },
          ];
          const sub = {
            id: "g1",
            plan: "lite",
            state: "active",
            nextBillingAt: "2026-07-14T15:30:00Z",
            cardCompany: "신한",
            cardNumber: "1234-****",
          };
          await account.set("groble", { enabled: true, plans, subscription: sub });
          await account.set("subscription", {
            plan: "lite",
            amount: 9900,
            subscription: { plan: "lite", status: "active", nextBillingAt: "2026-07-14T15:30:00Z", hasCard: true },
          });
          await account.set("payments", {
            payments: [{ id: 11, plan: "lite", amount: 9900, status: "paid", at: "2026-06-14T15:30:00Z", refund: { id: 11 } }],
            hasMore: false,
          });
          await account.set("refund", { status: "requested" });
          await signIn();
          const p = await open();
          await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
          await p.page.getByRole("button", { name: "설정" }).first().click();
          const dialog = p.page.getByRole("dialog", { name: "설정" });
          await dialog.getByRole("button", { name: "[₩] 구독" }).click();
          await waitText(p.page, "라이트 플랜");
          await waitText(p.page, "[#] 구독 중");
          await waitText(p.page, "2026. 7. 15."); // the next payment, already the 15th in Seoul
          await waitText(p.page, "신한 1234-****");
          await waitText(p.page, "최근 1건");

          await dialog.getByRole("button", { name: "환불 신청" }).click();
          const ask = dialog.getByRole("alertdialog", { name: "환불 확인" });
          await ask.getByText("결제 후 7일 이내이고 이용 내역이 없어 9,900원을 모두 돌려드려요.").waitFor({ timeout: WAIT });
          const refunds = async () => (await account.requests()).filter((r) => r.path === "/plan/groble/refund");
          eq((await refunds()).length, 0, "nothing sent before the confirmation");
          // After the refund the service has the account on the free plan.
          await account.set("groble", { enabled: true, plans });
          await account.set("subscription", { plan: "free", amount: null, subscription: null });
          await account.set("payments", {
            payments: [{ id: 11, plan: "lite", amount: 9900, status: "paid", at: "2026-06-14T15:30:00Z", refundRequested: true }],
            hasMore: false,
          });
          await ask.getByRole("button", { name: "환불 신청" }).click();
          await waitText(p.page, "[~] 환불을 신청했어요 — 영업일 3일 안에 카드 취소로 돌려드려요. 지금은 무료 플랜이에요.");
          await waitText(p.page, "[~] 환불 요청됨");
          await waitText(p.page, "요금제를 고르면 그로블 결제창이 바로 열려요.");
          eq(
            (await refunds()).map((r) => JSON.parse(r.body)),
            [{ payment: 11 }],
            "the one refund sent with the payment's number",
          );
        });
      },
    },
    {
      name: "real: a fresh profile shows the first-run flow; a DeepSeek key typed there is stored through the settings route and the main screen offers its models",
      real: true,
      async run() {
        const token = newToken();
        const provider = await startFakeProvider();
        const home = makeHome();
        let orch;
        let p;
        try {
          orch = await startOrchestrator({ home, token, env: { DEEPSEEK_BASE_URL: provider.baseURL + "/v1" } });
          p = await openWatched(token);
          await waitText(p.page, "도브릭에 오신 걸 환영합니다");
          await p.page.getByRole("button", { name: "시작하기" }).click();
          await waitText(p.page, "모델에 연결할게요");
          // This build has no Google sign-in set up: the notice shows and only the key path is open.
          await waitText(p.page, "이 버전에는 구글 로그인 설정이 빠져 있어 계정 로그인을 시작할 수 없어요.");
          assert(await p.page.getByRole("button", { name: "[→] 미렐 계정으로 로그인" }).isDisabled(), "sign-in disabled");
          await p.page.getByRole("button", { name: "API 키 넣기" }).click();
          const field = p.page.getByLabel("API 키");
          const save = p.page.getByRole("button", { name: "저장하고 시작" });
          await field.fill("   ");
          assert(await save.isDisabled(), "a blank key cannot be saved");
          await p.page.getByLabel("회사").selectOption("deepseek");
          await field.fill("  " + KEY + "  ");
          await field.press("Enter");
          await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });

          const posts = p.apiRequests.filter((r) => r.url.endsWith("/api/settings") && r.method === "POST");
          eq(
            posts.map((r) => JSON.parse(r.body)),
            [{ providers: [{ id: "deepseek", keys: [{ name: "기본 키", key: KEY }] }], deepseek_api_key: "" }],
            "the one save",
          );
          const facts = JSON.parse((await apiCall(token, "GET", "/api/settings")).text);
          eq(facts.configured, true, "configured after the save");
          const offered = (facts.chat_models ?? []).map((m) => m.id);
          assert(offered.length > 0 && offered.every((id) => id.startsWith("deepseek")), "DeepSeek models offered: " + offered);
          const shownModel = (await p.page.locator(".tui-hero-model").innerText()).replace(/[[\]]/g, "");
          const laneModels = [...offered, ...(facts.code_models ?? []).map((m) => m.id)];
          assert(laneModels.includes(shownModel), `the hero names one of the key's models: ${shownModel}`);

          // The typed key is nowhere in the page afterwards.
          const screen = await p.page.locator("body").innerText();
          const stored = await p.page.evaluate(
            () => JSON.stringify({ ...window.localStorage }) + JSON.stringify({ ...window.sessionStorage }),
          );
          assert(!screen.includes(KEY) && !stored.includes(KEY), "the key left on screen or in storage");
          eq(p.errors, [], "console errors");
          await p.noViolations();
        } finally {
          if (p) await p.close();
          if (orch) await orch.stop();
          await provider.stop();
        }
      },
    },
    {
      name: "fake: the device banner keeps only digits, refuses a wrong code with the tries left, counts the resend down and goes once the right code is taken",
      async run() {
        const token = newToken();
        let verified = false;
        let resends = 0;
        const fake = await startFake({
          token,
          routes: {
            "GET /api/auth/status": () => [
              200,
              { configured: true, logged_in: true, nickname: "미렐", email: "kim@example.com", pending: false },
            ],
            "GET /api/device": () => [200, { devices: [{ id: "d1", label: "이 PC", this_device: true, verified, revoked: false }] }],
            "POST /api/device/confirm": (r) => {
              if (r.json?.code === "424242") {
                verified = true;
                return [200, { result: "ok" }];
              }
              return [200, { result: "mismatch", attempts_left: 2 }];
            },
            "POST /api/device/resend": () => (resends++, [200, {}]),
          },
        });
        let p;
        try {
          p = await openWatched(token);
          await p.page.clock.install();
          const banner = p.page.getByRole("region", { name: "기기 확인" });
          await banner.waitFor({ timeout: WAIT });
          // From here the page's clock moves only when the case moves it.
          await p.page.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 1000);
          await waitText(p.page, "처음 쓰는 기기예요. kim@example.com 으로 6자리 코드를 보냈어요. 10분 안에 입력해 주세요.");
          const field = banner.getByLabel("6자리 확인 코드");
          const confirm = banner.getByRole("button", { name: "확인" });

          // A pasted code with blanks and a dash keeps its digits; a seventh digit is dropped.
          await field.focus();
          await p.page.evaluate(() => {
            const dt = new DataTransfer();
            dt.setData("text/plain", "12 34-56 7");
            document.activeElement.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
          });
          await waitFor(async () => (await field.inputValue()) === "123456", "the pasted digits");
          await field.press("Enter");
          await waitText(p.page, "코드가 맞지 않아요");
          await waitText(p.page, "2번 더 시도할 수 있어요.");
          assert((await banner.getAttribute("class")).includes("bad"), "the banner marked bad");
          assert((await field.getAttribute("class")).includes("err"), "the field marked wrong");
          await field.press("Backspace");
          await waitText(p.page, "이 기기 확인이 필요해요");
          assert(!(await field.getAttribute("class")).includes("err"), "typing clears the mark");

          // The resend stays plain text while its 60 s run, then becomes a link.
          const countdown = banner.locator("span.gb-resend");
          const seconds = async () => Number((/\((\d+)초\)/.exec(await countdown.innerText()) ?? [])[1]);
          const first = await seconds();
          assert(first <= 60 && first >= 55, "the countdown starts at 60: " + first);
          eq(await banner.getByRole("button", { name: "다시 보내기" }).count(), 0, "no resend link while counting");
          for (let left = first; left > 0; left--) {
            await p.page.clock.runFor(1000);
            if (left > 1) await waitFor(async () => (await seconds()) === left - 1, `${left - 1} s left`);
          }
          const link = banner.getByRole("button", { name: "다시 보내기" });
          await link.waitFor({ timeout: WAIT });
          await link.click();
          await waitFor(async () => resends === 1 && (await countdown.count()) === 1, "a resend restarts the countdown");

          await field.fill("");
          await field.pressSequentially("42a42427");
          eq(await field.inputValue(), "424242", "letters dropped");
          await confirm.click();
          await waitText(p.page, "이 기기가 확인됐어요");
          await p.page.clock.runFor(3000);
          await banner.waitFor({ state: "detached", timeout: WAIT });
          eq(
            fake.requests.filter((r) => r.path === "/api/device/confirm").map((r) => JSON.parse(r.body)),
            [{ code: "123456" }, { code: "424242" }],
            "codes sent",
          );
          eq(p.errors, [], "console errors");
          await p.noViolations();
        } finally {
          if (p) await p.close();
          await fake.close();
        }
      },
    },
    {
      name: "fake: the subscription section picks the suggested plan, waits for the broker's checkout until it confirms, and asks before a refund",
      async run() {
        const token = newToken();
        const plans = [
          { code: "lite", price: 9900, capLabel: "주 5시간", ready: true },
          { code: "standard", price: 29900, capLabel: "주 20시간", ready: true },
          { code: "heavy", price: 59000, ready: false },
        ];
        let brokerSub = null;
        let subscribed = false;
        const refunds = [];
        const fake = await startFake({
          token,
          routes: {
            "GET /api/auth/status": () => [
              200,
              { configured: true, logged_in: true, nickname: "미렐", email: "kim@example.com", pending: false },
            ],
            "GET /api/device": () => [200, { devices: [{ id: "d1", this_device: true, verified: true }] }],
            "GET /api/skills": () => [200, { groups: [] }],
            "GET /api/plan/groble": () => [200, { enabled: true, plans, subscription: brokerSub }],
            "GET /api/plan/subscription": () => [
              200,
              subscribed
                ? {
                    logged_in: true,
                    plan: "lite",
                    amount: 9900,
                    subscription: { plan: "lite", status: "active", nextBillingAt: "2026-07-14T15:30:00Z", hasCard: true },
                  }
                : { logged_in: true, plan: "free", amount: null, subscription: null },
            ],
            "GET /api/plan/payments": () => [
              200,
              {
                payments: subscribed
                  ? [{ id: 11, plan: "lite", amount: 9900, status: "paid", at: "2026-06-14T15:30:00Z", refund: { id: 11 } }]
                  : [],
                hasMore: false,
              },
            ],
            "GET /api/plan/checkout/preview": (r) => {
              const plan = new URLSearchParams(r.query).get("plan");
              return [200, { plan, amount: plan === "lite" ? 9900 : 29900, nextBillingAt: "2026-07-14T15:30:00Z", blocked: false }];
            },
            "POST /api/plan/checkout": (r) => {
              // The broker takes the payment a moment after the window opens.
              setTimeout(
                () => (
                  (brokerSub = { id: "g1", plan: r.json.plan, state: "active", nextBillingAt: "2026-07-14T15:30:00Z" }),
                  (subscribed = true)
                ),
                500,
              );
              return [200, { status: "opened", plan: r.json.plan, amount: 9900, direction: "new" }];
            },
            "POST /api/plan/groble/refund": (r) => (refunds.push(r.json), [409, { detail: { code: "USED" } }]),
          },
        });
        let p;
        try {
          p = await openWatched(token);
          await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
          await p.page.getByRole("button", { name: "설정" }).first().click();
          const dialog = p.page.getByRole("dialog", { name: "설정" });
          await dialog.getByRole("button", { name: "[₩] 구독" }).click();
          await waitText(p.page, "요금제를 고르면 그로블 결제창이 바로 열려요.");
          const list = dialog.getByRole("radiogroup", { name: "요금제" });
          const lite = list.getByRole("radio", { name: /라이트/ });
          await waitFor(async () => (await lite.getAttribute("aria-checked")) === "true", "the first ready plan chosen");
          assert(await list.getByRole("radio", { name: /헤비/ }).isDisabled(), "a plan not ready cannot be picked");
          await waitText(p.page, "2026. 7. 15. · 이후 매월 같은 날"); // the next payment, already the 15th in Seoul
          await list.getByRole("radio", { name: /스탠다드/ }).click();
          await waitText(p.page, "[→] 스탠다드 결제하기");
          await lite.click();
          const pay = dialog.getByRole("button", { name: "[→] 라이트 결제하기" });
          await waitFor(() => pay.isEnabled(), "checkout enabled once the preview matches");
          await pay.click();
          await waitText(p.page, "[~] 브라우저에 결제창을 열었어요");
          await waitText(p.page, "결제가 확인되면 라이트로 바뀌어요.");
          await waitText(p.page, "[#] 결제가 확인됐어요 — 라이트가 바로 적용됐어요.");
          await waitText(p.page, "[#] 구독 중");

          // A refund asks first; the broker's refusal is said in the user's words.
          await dialog.getByRole("button", { name: "환불 신청" }).click();
          const ask = dialog.getByRole("alertdialog", { name: "환불 확인" });
          await ask.getByText("결제 후 7일 이내이고 이용 내역이 없어 9,900원을 모두 돌려드려요.").waitFor({ timeout: WAIT });
          await ask.getByRole("button", { name: "환불 신청" }).click();
          await waitText(p.page, "[!] 결제한 뒤 이용한 기록이 있어 7일 환불 대상이 아니에요 — 남은 기간 환불은 ");
          await ask.waitFor({ state: "detached", timeout: WAIT });
          eq(refunds, [{ payment: 11 }], "the refund sent with the payment's number");
          eq(
            fake.requests.filter((r) => r.path === "/api/plan/checkout").map((r) => JSON.parse(r.body)),
            [{ plan: "lite" }],
            "one checkout",
          );
          eq(
            p.errors.filter((e) => !e.includes("/api/plan/groble/refund")),
            [],
            "console errors",
          );
          await p.noViolations();
        } finally {
          if (p) await p.close();
          await fake.close();
        }
      },
    },
    {
      name: "fake: sign-in from the first-run flow waits in its pending form, then offers the plans with the nickname; a paid tier's button opens the billing page and the flow ends without a plan; already on a paid plan it ends at the connect step",
      async run() {
        const token = newToken();
        let auth = { configured: true, logged_in: false, nickname: "", email: "", pending: false };
        const tiers = [
          { code: "free", price: 0, codeLane: false, flashChatWeek: 20, flashCodeWeek: 0 },
          { code: "lite", price: 9900, capLabel: "주 5시간", codeLane: true, flashChatWeek: 10, flashCodeWeek: 10 },
          { code: "standard", price: 29900, codeLane: true, flashChatWeek: 10, flashCodeWeek: 10 },
          { code: "premium", price: 99000, codeLane: true, flashChatWeek: 0, flashCodeWeek: 0 },
        ];
        const fake = await startFake({
          token,
          routes: {
            "GET /api/settings": () => [200, { configured: false, git_available: true, catalog: [] }],
            "GET /api/auth/status": () => [200, auth],
            "POST /api/auth/login": () => ((auth = { ...auth, pending: true }), [200, { status: "started" }]),
            "GET /api/device": () => [200, { devices: [] }],
            "GET /api/plan/subscription": () => [200, { logged_in: true, plan: "free", amount: null, subscription: null }],
            "GET /api/plan/tiers": () => [200, { tiers }],
            "POST /api/plan/subscription/portal": () => [502, { error: "backend_unreachable" }],
          },
        });
        let p;
        try {
          p = await openWatched(token);
          await p.page.getByRole("button", { name: "시작하기" }).click();
          await p.page.getByRole("button", { name: "[→] 미렐 계정으로 로그인" }).click();
          await waitText(p.page, "브라우저에서 로그인 중…");
          await waitText(p.page, "구글 로그인 창을 기다리는 중");
          auth = { configured: true, logged_in: true, nickname: "민수", email: "kim@example.com", pending: false };
          await waitText(p.page, "민수 님, 연결됐어요");
          const cards = p.page.locator(".ob-plan");
          await waitCount(cards, 4, "one card per tier");
          eq(await cards.nth(0).locator(".ob-plan-tag").innerText(), "지금", "the free plan is the current one");
          eq(await cards.nth(2).locator(".ob-plan-tag").innerText(), "추천", "standard recommended");
          await cards.nth(3).getByRole("button", { name: "구독하기" }).click();
          await cards.nth(3).getByRole("button", { name: "열지 못했어요" }).waitFor({ timeout: WAIT });
          await p.page.getByRole("button", { name: "요금제 없이 시작하기" }).click();
          await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
          eq(fake.requests.filter((r) => r.path === "/api/auth/login").length, 1, "one sign-in");
          eq(
            p.errors.filter((e) => !e.includes("/api/plan/subscription/portal")),
            [],
            "console errors",
          );
          await p.noViolations();
          await p.close();

          // Already signed in with a paid plan: the connect step ends the flow without the plans.
          fake.routes["GET /api/plan/subscription"] = () => [
            200,
            { logged_in: true, plan: "standard", amount: 29900, subscription: { plan: "standard", status: "active" } },
          ];
          const tiersAsked = fake.requests.filter((r) => r.path === "/api/plan/tiers").length;
          p = await openWatched(token);
          await p.page.getByRole("button", { name: "시작하기" }).click();
          await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
          eq(fake.requests.filter((r) => r.path === "/api/plan/tiers").length, tiersAsked, "no tiers asked for a paid plan");
          eq(p.errors, [], "console errors of the second start");
          await p.noViolations();
        } finally {
          if (p) await p.close();
          await fake.close();
        }
      },
    },
  ];
}
