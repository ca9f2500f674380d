import { describe, expect, it } from "vitest";
import { shownText } from "../testing/shownText";
import { renderToStaticMarkup } from "react-dom/server";
import { DeviceGate, codeDigits } from "./DeviceGate";
import { Onboarding, TierCard, flashNote, tiersOf, type OnboardingProps } from "./Onboarding";

const text = shownText;

const never = () => new Promise<never>(() => undefined);
const api = { getPlanSubscription: never, getPlanTiers: never, openSubscriptionPortal: never };
const draw = (p: Partial<OnboardingProps> = {}) =>
  renderToStaticMarkup(
    <Onboarding
      auth={null}
      catalog={[]}
      onLogin={() => undefined}
      onSaveKey={async () => undefined}
      onDone={() => undefined}
      loginError=""
      api={api}
      {...p}
    />,
  );

describe("Onboarding", () => {
  it("opens on the welcome screen with the wordmark and no trail", () => {
    const html = draw({ auth: { configured: true, logged_in: false } });
    expect(text(html)).toContain(
      "|도브릭에 오신 걸 환영합니다|작업 폴더의 코드를 고치고, 한 턴마다 검사와 검토로 확인하는 코딩 에이전트입니다.|몇 가지만 정하면 바로 쓸 수 있어요.|시작하기|",
    );
    expect(html).toContain('class="tui-hero-mark"');
    expect(html).not.toContain("ob-trail");
  });
});

describe("TierCard", () => {
  const tier = (code: string, price: number, more = {}) => ({ code, price, codeLane: false, flashChatWeek: 0, flashCodeWeek: 0, ...more });
  it.each([
    {
      name: "the free plan, current: no price unit, no button",
      t: tier("free", 0, { flashChatWeek: 10 }),
      current: true,
      want: "|무료|지금|0원|✕ 코드 레인 없음 (chat 만)|✓ 한도 뒤에도 무료 Flash 대화|",
    },
    {
      name: "standard is recommended and its button primary",
      t: tier("standard", 29900, { capLabel: "주 20시간", codeLane: true, flashChatWeek: 5, flashCodeWeek: 5 }),
      current: false,
      want: "|스탠다드|추천|29,900원| /월|주 20시간|✓ 코드 레인|✓ 한도 뒤에도 무료 Flash 대화·코드|구독하기|",
    },
    {
      name: "standard when current is not recommended",
      t: tier("standard", 29900),
      current: true,
      want: "|스탠다드|지금|29,900원| /월|✕ 코드 레인 없음 (chat 만)|✕ 한도 뒤 무료 Flash 없음|구독하기|",
    },
    {
      name: "an unknown paid plan keeps its code",
      t: tier("team", 1000, { flashCodeWeek: 3 }),
      current: false,
      want: "|team|1,000원| /월|✕ 코드 레인 없음 (chat 만)|✕ 한도 뒤에도 무료 Flash 코드|구독하기|",
    },
  ])("$name", ({ t, current, want }) => {
    expect(text(renderToStaticMarkup(<TierCard tier={t} current={current} api={api} />))).toBe(want);
  });

  it("tiers are read leniently and flash notes join what is left after the cap", () => {
    expect(tiersOf([{ code: "lite", price: "9900", codeLane: 1 }, { price: 1 }, null])).toEqual([
      { code: "lite", price: 0, capLabel: undefined, codeLane: false, flashChatWeek: 0, flashCodeWeek: 0 },
    ]);
    expect(flashNote({ flashChatWeek: -1, flashCodeWeek: 0 })).toBe("한도 뒤 무료 Flash 없음");
  });
});

describe("DeviceGate", () => {
  const gate = (email: string | undefined, reverify: boolean) =>
    text(
      renderToStaticMarkup(
        <DeviceGate
          email={email}
          reverify={reverify}
          onVerified={() => undefined}
          api={{ confirmDevice: never, resendDeviceCode: never }}
        />,
      ),
    );
  it.each([
    [
      "a first verification names the address and counts down the resend",
      "kim@example.com",
      false,
      "|[!]|이 기기 확인이 필요해요|처음 쓰는 기기예요. kim@example.com 으로 6자리 코드를 보냈어요. 10분 안에 입력해 주세요.|확인|다시 보내기 (60초)|",
    ],
    ["without an address", undefined, false, "|처음 쓰는 기기예요. 6자리 코드를 보냈어요. 10분 안에 입력해 주세요.|"],
    [
      "a re-verification",
      "kim@example.com",
      true,
      "|이 기기를 다시 확인해 주세요|한동안 쓰지 않아 기기 확인이 만료됐어요. 방금 보낸 코드를 한 번 더 입력하면 됩니다.|",
    ],
  ])("%s", (_, email, reverify, want) => {
    expect(gate(email, reverify)).toContain(want);
  });

  it.each([
    ["123 456", "123456"],
    ["12-34-56-7", "123456"],
    ["코드: 987654!", "987654"],
    ["", ""],
  ])("typed %j keeps %j", (typed, want) => {
    expect(codeDigits(typed)).toBe(want);
  });
});
