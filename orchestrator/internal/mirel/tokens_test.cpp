/*
 * Runs TokenSource against a local service fake and a temporary settings folder, checking both the
 * returned token or error and what is left in the settings afterwards. The fixture signs a user in
 * before each test, and tests script the fake's next reply with Enqueue when they need a
 * particular answer. Requests recorded by the fake show how many refreshes took place and what
 * they carried. Time and store failures are injected through TokenSourceOptions, so no test waits
 * for a token to age.
 */
#include "mirel/tokens.h"

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_mirel.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/result.h"
#include "testkit/unprivileged.h"
#include "testkit/wait.h"

namespace dovrik::mirel {
namespace {

using testkit::HasErrorSubstr;
using testkit::IsError;
using testkit::IsOk;
using namespace std::chrono_literals;

// A private configuration folder, a running service fake and a signed-in user.
class TokenSourceTest : public ::testing::Test {
 protected:
  // The token is issued by the fake itself, so an unscripted refresh with it succeeds. ASSERT
  // stops a test whose fake did not start.
  void SetUp() override {
    ASSERT_TRUE(fake.Start());
    refresh = fake.IssueSession("민지", "minji@example.com");
    Seed(refresh);
  }

  // Nickname and email are stored along with the token so that a test can see whether clearing the
  // session removes them too.
  static void Seed(const std::string& token) {
    ASSERT_THAT(config::UpdateSettings([&](config::Settings& s) {
                  s.mirel_refresh_token = token;
                  s.mirel_nickname = "민지";
                  s.mirel_email = "minji@example.com";
                }),
                IsOk());
  }
  // Reads the settings afresh on each call. A failed read marks the test as failed but still
  // returns empty settings, so the caller's remaining checks can run.
  static config::Settings Stored() {
    auto s = config::LoadSettings();
    EXPECT_THAT(s, IsOk());
    return s ? *s : config::Settings{};
  }
  // The default address ends in "//", so tests using it also depend on the constructor's trimming:
  // without it the paths would not match those the fake is asked about. An address given by the
  // test is passed on unchanged.
  std::unique_ptr<TokenSource> Source(TokenSourceOptions o = {}) {
    if (o.base_url.empty()) o.base_url = fake.BaseURL() + "//";
    return std::make_unique<TokenSource>(std::move(o));
  }

  testkit::TempConfigHome home;
  fakes::FakeMirel fake;
  std::string refresh;
};

TEST_F(TokenSourceTest, ConcurrentCallersShareOneRefreshAndTheRotatedTokenIsStored) {
  auto src = Source();
  std::vector<std::string> got(10);
  {
    // The inner scope joins all ten threads when the vector is destroyed, so the checks below read
    // finished slots. Each thread writes its own element of got, which needs no lock.
    std::vector<std::jthread> callers;
    for (auto& slot : got) {
      callers.emplace_back([&] {
        auto t = src->Token(base::Context::Background());
        EXPECT_THAT(t, IsOk());
        if (t) slot = *t;
      });
    }
  }
  EXPECT_EQ(fake.RequestsTo("/auth/refresh").size(), 1u);
  // Ten failed calls would also leave a set of one element, the empty string, so the next check
  // rules that out.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
  EXPECT_FALSE(got[0].empty());
  // The old refresh token is spent; the settings hold the one the service handed back.
  EXPECT_THAT(fake.LiveRefreshTokens(), ::testing::ElementsAre(Stored().mirel_refresh_token));
  EXPECT_NE(Stored().mirel_refresh_token, refresh);
  // Session calls carry neither device headers nor a token, and send only the refresh token.
  EXPECT_THAT(fake.Problems(), ::testing::IsEmpty());
  EXPECT_EQ(fake.RequestsTo("/auth/refresh")[0].body, R"({"refresh":")" + refresh + R"("})");
  EXPECT_EQ(fake.RequestsTo("/auth/refresh")[0].Header("content-type"), "application/json");
}

// The delayed reply holds the refresh open while a second thread cancels the caller's context.
// Token must still succeed and the rotated token must still reach the settings.
TEST_F(TokenSourceTest, CallerThatGivesUpDoesNotCutTheRefreshShort) {
  fake.Enqueue("/auth/refresh",
               {.body = R"({"access":"a-1","refresh":"r-rotated"})", .head_delay = 400ms});
  auto src = Source();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([&, c = cancel] {
    // Cancelling before the request has arrived would not test a refresh in flight, so the thread
    // first waits until the fake has recorded it.
    testkit::WaitUntil([&] { return !fake.RequestsTo("/auth/refresh").empty(); });
    c();
  });
  auto t = src->Token(ctx);
  canceller.join();
  EXPECT_THAT(t, IsOk());
  EXPECT_EQ(Stored().mirel_refresh_token, "r-rotated");
}

// Each case scripts one failing refresh reply and checks the error text, its sentinel and whether
// the stored session survives. Only the two 401 replies with a JSON object clear it; the 401 with
// an empty body fails in decoding first.
TEST_F(TokenSourceTest, RefreshReplies) {
  struct Case {
    const char* name;
    fakes::MirelStep step;
    std::string want;  // the whole error text
    bool expired = false;
    bool cleared = false;
  };
  std::vector<Case> cases = {
      {.name = "401 with a detail",
       .step = {.status = 401, .body = R"({"detail":"revoked on another device"})"},
       .want = "미렐 세션이 만료됐어요 — 다시 로그인해 주세요: revoked on another device",
       .expired = true,
       .cleared = true},
      {.name = "401 without a detail names the status",
       .step = {.status = 401, .body = "{}"},
       .want = "미렐 세션이 만료됐어요 — 다시 로그인해 주세요: 401 Unauthorized",
       .expired = true,
       .cleared = true},
      {.name = "401 with an empty body is a parse failure",
       .step = {.status = 401, .body = ""},
       .want = "미렐 응답 파싱 실패: "},
      {.name = "200 without a refresh token",
       .step = {.status = 200, .body = R"({"access":"a-1","refresh":""})"},
       .want = "미렐 토큰 갱신 실패: 200 OK"},
      {.name = "another status with a detail",
       .step = {.status = 503, .body = R"({"detail":"maintenance"})"},
       .want = "미렐 토큰 갱신 실패: maintenance"},
      {.name = "an HTML error page",
       .step = {.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"},
       .want = "미렐 응답 파싱 실패: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 401 cases empty the settings, so the session is seeded again for each round, and a new
    // source starts without a cached token.
    Seed(refresh);
    fake.Enqueue("/auth/refresh", c.step);
    auto src = Source();
    auto t = src->Token(base::Context::Background());
    ASSERT_FALSE(t.has_value());
    // A wanted text ending in ": " is just the prefix, because the parser's own wording follows
    // it; other texts must match in full.
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(t, HasErrorSubstr(c.want));
    } else {
      EXPECT_THAT(t, IsError(c.want));
    }
    EXPECT_EQ(t.error().Is(ErrSessionExpired()), c.expired);
    config::Settings s = Stored();
    EXPECT_EQ(s.mirel_refresh_token.empty(), c.cleared);
    EXPECT_EQ(s.mirel_nickname.empty(), c.cleared);
    EXPECT_EQ(s.mirel_email.empty(), c.cleared);
  }
}

// Starting a second fake and stopping it yields a well-formed address where nothing listens any
// more, so the request fails at connecting and not at parsing a reply.
TEST_F(TokenSourceTest, UnreachableServiceKeepsTheSession) {
  fakes::FakeMirel closed;
  ASSERT_TRUE(closed.Start());
  std::string addr = closed.BaseURL();
  closed.Stop();
  auto src = Source({.base_url = addr});
  auto t = src->Token(base::Context::Background());
  EXPECT_THAT(t, HasErrorSubstr("미렐 서버 연결 실패: "));
  EXPECT_FALSE(t.error().Is(ErrSessionExpired()));
  EXPECT_FALSE(t.error().Is(ErrNoSession()));
  EXPECT_EQ(Stored().mirel_refresh_token, refresh);
  EXPECT_TRUE(src->HasSession());
}

TEST_F(TokenSourceTest, SignedOutMakesNoRequest) {
  ASSERT_THAT(config::UpdateSettings([](config::Settings& s) { s.mirel_refresh_token.clear(); }),
              IsOk());
  auto src = Source();
  auto t = src->Token(base::Context::Background());
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Is(ErrNoSession()));
  EXPECT_THAT(t, IsError("미렐 계정으로 로그인하지 않았어요"));
  EXPECT_FALSE(src->HasSession());
  // Checks requests to all paths, not just refreshes: the empty refresh token ends the call before
  // anything is sent.
  EXPECT_TRUE(fake.Requests().empty());
}

// With rotation off the fake goes on accepting the old refresh token, so the second call can
// succeed with it. The first call gets a good reply but fails to store it, and must return the
// error without caching the access token.
TEST_F(TokenSourceTest, LostRotatedTokenStopsTheCallAndTheNextCallRefreshesWithTheOldOne) {
  fake.SetRotation(false);
  std::atomic<bool> fail{true};
  auto src =
      Source({.update_settings =
                  [&](const config::SettingsChange& change) -> base::Result<config::Settings> {
        if (fail) return base::Fail(base::Error("disk full"));
        return config::UpdateSettings(change);
      }});
  auto t = src->Token(base::Context::Background());
  EXPECT_THAT(t, IsError("갱신된 세션 저장 실패(로그아웃 방지를 위해 중단): disk full"));
  fail = false;
  EXPECT_THAT(src->Token(base::Context::Background()), IsOk());
  auto calls = fake.RequestsTo("/auth/refresh");
  // Two requests prove that the first access token was not kept: a cached one would have answered
  // the second call without a refresh.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Json()["refresh"], refresh);
}

// The injected clock moves the source through time. A lifetime of 10 minutes less the margin of 2
// leaves 8: at 7 min 59 s the cached token is returned, and at exactly 8 min the strict comparison
// fails and a second refresh runs.
TEST_F(TokenSourceTest, CachedTokenLivesEightMinutes) {
  std::atomic<std::chrono::system_clock::time_point> now{std::chrono::system_clock::now()};
  auto start = now.load();
  auto src = Source({.now = [&] { return now.load(); }});
  auto first = src->Token(base::Context::Background());
  ASSERT_THAT(first, IsOk());
  now = start + 7min + 59s;
  EXPECT_EQ(src->Token(base::Context::Background()).value_or(""), *first);
  EXPECT_EQ(fake.RequestsTo("/auth/refresh").size(), 1u);
  now = start + 8min;
  auto second = src->Token(base::Context::Background());
  ASSERT_THAT(second, IsOk());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(fake.RequestsTo("/auth/refresh").size(), 2u);
}

TEST_F(TokenSourceTest, HasSessionTrustsACachedTokenAndInvalidateDropsIt) {
  // The file must be one the system refuses: as root the case runs again as an ordinary user.
  if (auto rerun = testkit::RerunUnprivileged()) {
    // The rerun's verdict stands for this test, and the body below is skipped in the privileged
    // process.
    EXPECT_TRUE(*rerun);
    return;
  }
  auto src = Source();
  ASSERT_THAT(src->Token(base::Context::Background()), IsOk());
  // A settings file that cannot be read at all: no permission, in a folder it cannot be moved out
  // of (a damaged one, one that is no file or one that can be moved is moved aside and reads
  // empty).
  const auto folder = home.settings().parent_path();
  std::filesystem::permissions(home.settings(), std::filesystem::perms::none);
  std::filesystem::permissions(
      folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // The cached token answers without touching the settings. Once Invalidate has dropped it, the
  // unreadable file decides, giving false here and a read error from Token.
  EXPECT_TRUE(src->HasSession());
  src->Invalidate();
  EXPECT_FALSE(src->HasSession());
  EXPECT_THAT(src->Token(base::Context::Background()), HasErrorSubstr("설정 읽기 실패: "));
  // Gives the folder back its write permission so that its contents can be removed again. The
  // checks above are EXPECTs, so this line is reached even if one fails.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
}

// Every request of the source carries the refresh token or an access token, so none follows a
// redirect: another host would get the credential, and a refusal there would end the session.
TEST_F(TokenSourceTest, NoRequestFollowsARedirect) {
  // A second running fake is the redirect target, so a followed redirect would arrive there and be
  // recorded.
  fakes::FakeMirel elsewhere;
  ASSERT_TRUE(elsewhere.Start());
  // A 307 asks the client to repeat the same method and body, so following it would resend the
  // credential. The "{}" body decodes, which lets the refresh reach its status check and report
  // "307 Temporary Redirect".
  auto away = [&](const std::string& path) {
    return fakes::MirelStep{
        .status = 307, .body = "{}", .headers = {{"Location", elsewhere.BaseURL() + path}}};
  };
  const auto bg = base::Context::Background();
  fake.Enqueue("/auth/refresh", away("/auth/refresh"));
  auto src = Source({.config_dir = home.dir().string()});
  EXPECT_THAT(src->Token(bg), IsError("미렐 토큰 갱신 실패: 307 Temporary Redirect"));
  EXPECT_EQ(Stored().mirel_refresh_token, refresh);
  // The scripted redirect is used up, so this refresh succeeds and caches the access token that
  // the cases below share.
  ASSERT_THAT(src->Token(bg), IsOk());

  // failed returns true when the call did not succeed. Catalog has no error to return, so an empty
  // model list is its sign of failure.
  struct Case {
    const char* path;
    std::function<bool()> failed;
  };
  const Case cases[] = {
      {"/auth/me", [&] { return !src->FetchProfile(bg); }},
      {"/auth/me", [&] { return !src->SaveProfile(bg, {.callname = "민지"}); }},
      {"/client/report", [&] { return !src->SendReport(bg, {.kind = "bug"}); }},
      {"/plan/subscription", [&] { return !src->FetchSubscription(bg); }},
      {"/subscribe/link", [&] { return !src->SubscribeLink(bg); }},
      {"/plan/models", [&] { return src->Catalog(bg).models.empty(); }},
      {"/plan/usage", [&] { return !src->PlanUsageBudget(bg); }},
      {"/v1/documents", [&] { return !src->RenderDocument(bg, "docx", "{}"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fake.Enqueue(c.path, away(c.path));
    EXPECT_TRUE(c.failed());
  }
  EXPECT_THAT(elsewhere.Requests(), ::testing::IsEmpty());
  // One redirected refresh and one successful refresh make two; a third would mean that a
  // redirected account call had dropped the cached token.
  EXPECT_EQ(fake.RequestsTo("/auth/refresh").size(), 2u);
  EXPECT_TRUE(src->HasSession());
}

// Token itself reports ErrSessionExpired here and clears the settings. accountToken then finds no
// session left and puts ErrNoSession in its place.
TEST_F(TokenSourceTest, AccountTokenSaysNoSessionOnceTheSessionIsGone) {
  fake.Enqueue("/auth/refresh", {.status = 401, .body = R"({"detail":"gone"})"});
  auto src = Source();
  auto t = src->accountToken(base::Context::Background());
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Is(ErrNoSession()));
}

}  // namespace
}  // namespace dovrik::mirel
