/*
 * Runs sign-in and sign-out of Auth end to end against local fakes of Google and of the account
 * service. A test starts a sign-in with an opener that only records the consent URL, then plays
 * the browser by following that URL. The outcome is read from the page the browser got, from
 * Status() and the stored settings, and from a counter of session-change callbacks. The browser
 * may have its page before the attempt is wound up, so tests wait for pending to clear before
 * starting another attempt on the same Auth.
 */
#include "mirel/auth.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_google.h"
#include "fake_mirel.h"
#include "mirel/oauth.h"
#include "testkit/env.h"
#include "testkit/loopback_server.h"
#include "testkit/result.h"
#include "testkit/wait.h"

namespace dovrik::mirel {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testkit::HasErrorSubstr;
using testkit::IsError;
using testkit::IsOk;
using namespace std::chrono_literals;

// The fake Google is built with this same pair, so the sign-in has to present exactly these
// values.
constexpr const char* kClientID = "123-desktop.apps.example";
constexpr const char* kClientSecret = "desktop-secret";

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(google.Start());
    ASSERT_TRUE(mirel.Start());
    tokens = std::make_shared<TokenSource>(TokenSourceOptions{.base_url = mirel.BaseURL()});
    auth = MakeAuth({});
  }

  // Fills in what the test left empty and wires the result to the fakes, the shared token source
  // and the change counter. The default base URL ends in "/", which Auth has to strip for its
  // calls to arrive at paths such as "/auth/google".
  std::unique_ptr<Auth> MakeAuth(AuthOptions o) {
    if (o.base_url.empty()) o.base_url = mirel.BaseURL() + "/";
    if (o.client_id.empty()) o.client_id = kClientID;
    if (o.client_secret.empty()) o.client_secret = kClientSecret;
    o.google_auth_url = google.AuthURL();
    // Swapped only while it is still the real endpoint, so a test can pass a token endpoint of its
    // own; the consent URL on the line before is replaced regardless.
    if (o.google_token_url == kGoogleTokenURL) o.google_token_url = google.TokenURL();
    o.tokens = tokens;
    auto a = std::make_unique<Auth>(std::move(o));
    a->OnSessionChange([this] { ++changes; });
    return a;
  }

  // The recording opener: keeps the URL; the test plays the browser with FollowConsent.
  std::function<base::Status(const std::string&)> Opener() {
    return [this](const std::string& url) {
      opened.push_back(url);
      return base::Ok();
    };
  }

  // Starts a sign-in and lets the browser follow it through.
  fakes::BrowserVisit SignIn() {
    EXPECT_THAT(auth->StartLogin(Opener()), IsOk());
    // An expectation and not an assertion, because ASSERT_ macros cannot be used in a function
    // that returns a value. The empty visit below then keeps back() from being called on an empty
    // vector.
    EXPECT_FALSE(opened.empty());
    return opened.empty() ? fakes::BrowserVisit{} : fakes::FollowConsent(opened.back());
  }

  // Waits for the attempt to be wound up, whatever its outcome; false means it was still pending
  // when the wait gave up.
  bool Settled() {
    return testkit::WaitUntil([&] { return !auth->Status().pending; });
  }

  // Members are destroyed in reverse order, so the settings home, both fakes and the token source
  // outlive the Auth that uses them.
  testkit::TempConfigHome home;
  fakes::FakeGoogle google{kClientID, kClientSecret};
  fakes::FakeMirel mirel;
  std::shared_ptr<TokenSource> tokens;
  std::unique_ptr<Auth> auth;
  std::vector<std::string> opened;
  // Atomic because the callback may run on another thread than the test's.
  std::atomic<int> changes{0};
};

TEST_F(AuthTest, SignInStoresTheSessionAndTellsTheApp) {
  mirel.SetGoogleUser("김민지", "minji@example.com");
  auto visit = SignIn();
  EXPECT_EQ(visit.status, 200);
  EXPECT_EQ(visit.content_type, "text/html; charset=utf-8");
  EXPECT_THAT(visit.body, HasSubstr("<title>도브릭</title>"));
  EXPECT_THAT(visit.body, HasSubstr("로그인 완료"));
  EXPECT_THAT(visit.body, HasSubstr("도브릭 앱으로 돌아가세요. 이 탭은 닫아도 됩니다."));
  EXPECT_THAT(visit.callback_url, HasSubstr("http://127.0.0.1:"));

  // The consent URL asks for the S256 challenge of a verifier the token endpoint then saw.
  std::string query = opened[0].substr(opened[0].find('?') + 1);
  // The query's keys are sorted, which puts client_id ahead of code_challenge ("l" before "o").
  EXPECT_EQ(query.substr(0, query.find('=')), "client_id");
  EXPECT_EQ(QueryValue(query, "code_challenge_method"), "S256");
  EXPECT_EQ(QueryValue(query, "scope"), "openid email profile");
  EXPECT_THAT(google.Refusals(), IsEmpty());
  ASSERT_EQ(google.IDTokens().size(), 1u);
  ASSERT_EQ(mirel.RequestsTo("/auth/google").size(), 1u);
  EXPECT_EQ(mirel.RequestsTo("/auth/google")[0].Json()["idToken"], google.IDTokens()[0]);
  EXPECT_THAT(mirel.Problems(), IsEmpty());

  ASSERT_TRUE(Settled());
  auto st = auth->Status();
  EXPECT_TRUE(st.configured);
  EXPECT_TRUE(st.logged_in);
  EXPECT_EQ(st.nickname, "김민지");
  EXPECT_EQ(st.email, "minji@example.com");
  EXPECT_EQ(changes, 1);
  auto s = config::LoadSettings();
  ASSERT_THAT(s, IsOk());
  // The stored token must be the one the service holds live, and no other may be live beside it.
  EXPECT_THAT(mirel.LiveRefreshTokens(), ::testing::ElementsAre(s->mirel_refresh_token));
  // The new session works at once.
  EXPECT_THAT(tokens->Token(base::Context::Background()), IsOk());
}

TEST_F(AuthTest, NotConfiguredOpensNothing) {
  // Each round leaves one half blank. Auth is built directly here, since MakeAuth would replace
  // the blank with the default.
  for (auto [id, secret] : {std::pair{"", kClientSecret}, std::pair{kClientID, ""}}) {
    AuthOptions o{.base_url = mirel.BaseURL(), .client_id = id, .client_secret = secret};
    Auth a(o);
    EXPECT_FALSE(a.Status().configured);
    EXPECT_THAT(a.StartLogin(Opener()), IsError(std::string(kErrNotConfigured)));
    EXPECT_FALSE(a.Status().pending);
  }
  EXPECT_THAT(opened, IsEmpty());
}

TEST_F(AuthTest, SecondSignInWhilePendingIsRefused) {
  ASSERT_THAT(auth->StartLogin(Opener()), IsOk());
  EXPECT_THAT(auth->StartLogin(Opener()), IsError(std::string(kErrLoginPending)));
  EXPECT_TRUE(auth->Status().pending);
  // Still one URL: the refused call never reached its opener. The attempt is left open and ends
  // when the fixture destroys auth.
  EXPECT_EQ(opened.size(), 1u);
}

// Runs each failure through one Auth with a session already stored. Every case must give the
// browser a plain-text 400 with the reason, leave the old session in place and not run the
// session-change callback.
TEST_F(AuthTest, FailedCallbacksEndTheAttemptAndKeepTheSession) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<std::string(std::string)> tamper;  // the callback URL the browser requests
    std::string want;
  };
  // An unset arrange or tamper means that step is left as it is. The first tamper inserts behind
  // the six characters of "state=", so state=abc comes back as state=Xabc.
  std::vector<Case> cases = {
      {.name = "state differs",
       .tamper = [](std::string url) { return url.insert(url.find("state=") + 6, "X"); },
       .want = "로그인 실패: state 불일치"},
      {.name = "refused at Google",
       .arrange = [&] { google.SetRefuse(true); },
       .want = "로그인 실패: 구글 인증 거부: access_denied"},
      {.name = "no code",
       .tamper = [](std::string url) { return url.substr(0, url.find("&code=")); },
       .want = "로그인 실패: code 없음"},
      {.name = "service answers 200 without a session",
       .arrange = [&] { mirel.Enqueue("/auth/google", {.body = R"({"refresh":"","detail":""})"}); },
       .want = "로그인 실패: 미렐 로그인 실패: 200 OK"},
      {.name = "service refuses with a detail",
       .arrange =
           [&] {
             // The service's own detail becomes the reason here, while the 200 case above has an
             // empty detail and falls back to the status line "200 OK".
             mirel.Enqueue("/auth/google", {.status = 403, .body = R"({"detail":"가입 대기"})"});
           },
       .want = "로그인 실패: 미렐 로그인 실패: 가입 대기"},
      {.name = "service answers an HTML page",
       .arrange = [&] { mirel.Enqueue("/auth/google", {.status = 502, .body = "<html>"}); },
       .want = "로그인 실패: 미렐 응답 파싱 실패: "},
  };
  // Without a session stored beforehand, the loop could not tell "kept" from "never there".
  ASSERT_THAT(config::UpdateSettings([](config::Settings& s) {
                s.mirel_refresh_token = "refresh-before";
                s.mirel_nickname = "이전";
              }),
              IsOk());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by all cases, so the refusal set by one has to be undone before the next
    // arranges its own.
    google.SetRefuse(false);
    if (c.arrange) c.arrange();
    opened.clear();
    ASSERT_THAT(auth->StartLogin(Opener()), IsOk());
    auto visit = fakes::FollowConsent(opened[0], c.tamper);
    EXPECT_EQ(visit.status, 400);
    EXPECT_EQ(visit.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(visit.nosniff, "nosniff");
    // A want ending in ": " is only a prefix, because the JSON parser's own message follows it.
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(visit.body, ::testing::StartsWith(c.want));
    } else {
      EXPECT_EQ(visit.body, c.want);
    }
    // Also needed for the next round: a StartLogin while this attempt is pending would fail with
    // kErrLoginPending.
    ASSERT_TRUE(Settled());
    auto st = auth->Status();
    EXPECT_TRUE(st.logged_in);
    EXPECT_EQ(st.nickname, "이전");
  }
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(config::LoadSettings()->mirel_refresh_token, "refresh-before");
}

// With no name from the service, the part of the address before "@" serves as the nickname.
// Status() is read without waiting, so the session must be stored before the browser gets its
// page.
TEST_F(AuthTest, NamelessAccountIsCalledByItsAddress) {
  mirel.SetGoogleUser("", "haneul.park@example.com");
  EXPECT_EQ(SignIn().status, 200);
  EXPECT_EQ(auth->Status().nickname, "haneul.park");
}

TEST_F(AuthTest, UnfinishedSignInEndsByItself) {
  // Replaces the Auth from SetUp. 300 ms is short enough to wait out, yet leaves time to see the
  // attempt pending first.
  auth = MakeAuth({.login_window = 300ms});
  ASSERT_THAT(auth->StartLogin(Opener()), IsOk());
  EXPECT_TRUE(auth->Status().pending);
  ASSERT_TRUE(Settled());
  EXPECT_FALSE(auth->Status().logged_in);
  // The listener is gone with it.
  EXPECT_EQ(fakes::FollowConsent(opened[0]).status, 0);
  EXPECT_EQ(changes, 0);
}

TEST_F(AuthTest, OpenerFailureLeavesTheAttemptPending) {
  auto st = auth->StartLogin([](const std::string&) -> base::Status {
    return base::Fail(base::Error("xdg-open: not found"));
  });
  // The opener's error text is kept behind the prefix, so the caller learns the actual cause.
  EXPECT_THAT(st, IsError("브라우저 열기 실패: xdg-open: not found"));
  EXPECT_TRUE(auth->Status().pending);
}

TEST_F(AuthTest, LogoutTellsTheServiceAndForgetsTheSession) {
  ASSERT_EQ(SignIn().status, 200);
  ASSERT_TRUE(Settled());
  ASSERT_THAT(tokens->Token(base::Context::Background()), IsOk());
  // The service is told the session as it stands after the refresh rotated it.
  std::string refresh = config::LoadSettings()->mirel_refresh_token;

  ASSERT_THAT(auth->Logout(), IsOk());
  auto calls = mirel.RequestsTo("/auth/logout");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Json()["refresh"], refresh);
  EXPECT_THAT(mirel.Problems(), IsEmpty());
  auto st = auth->Status();
  EXPECT_FALSE(st.logged_in);
  EXPECT_TRUE(st.nickname.empty() && st.email.empty());
  // One change for the sign-in and one for the sign-out.
  EXPECT_EQ(changes, 2);
  // No access token of the signed-out account is handed out again.
  auto after = tokens->Token(base::Context::Background());
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(ErrNoSession()));
  // The key itself must be gone from the file, not merely hold an empty value.
  EXPECT_THAT(home.ReadSettings(), ::testing::Not(HasSubstr("mirel_refresh_token")));
}

TEST_F(AuthTest, LogoutWithoutSessionOrServiceStillSignsOut) {
  // Signed out: no call and nothing written (the file keeps its inode), but the app is told.
  home.WriteSettings(R"({"user_callname":"민지"})");
  struct stat was {};
  ASSERT_EQ(::stat(home.settings().c_str(), &was), 0);
  ASSERT_THAT(auth->Logout(), IsOk());
  EXPECT_THAT(mirel.RequestsTo("/auth/logout"), IsEmpty());
  EXPECT_EQ(changes, 1);
  struct stat now {};
  ASSERT_EQ(::stat(home.settings().c_str(), &now), 0);
  // Replacing the file with a new one of identical content would pass the text comparison below,
  // but shows here as a different inode.
  EXPECT_EQ(now.st_ino, was.st_ino);
  EXPECT_EQ(home.ReadSettings(), R"({"user_callname":"민지"})");

  // Signed in with the service down.
  ASSERT_THAT(config::UpdateSettings([](config::Settings& s) { s.mirel_refresh_token = "r"; }),
              IsOk());
  // The logout request now has nobody to answer it; Logout must still succeed and clear the local
  // session.
  mirel.Stop();
  ASSERT_THAT(auth->Logout(), IsOk());
  EXPECT_FALSE(auth->Status().logged_in);
  EXPECT_EQ(changes, 2);
}

// The service may sit on a sign-out for as long as its limit allows; meanwhile every other
// account call still gets its answer, and it already finds the account signed out.
TEST_F(AuthTest, ASlowSignOutAtTheServiceHoldsUpNoOtherAccountCall) {
  ASSERT_EQ(SignIn().status, 200);
  ASSERT_TRUE(Settled());
  std::atomic<bool> release{false};
  // The fake holds this reply back until release is set, which keeps Logout inside its call to the
  // service.
  mirel.Enqueue("/auth/logout",
                {.body = R"({"ok":true})", .released = [&] { return release.load(); }});
  std::atomic<bool> logged_out{false};
  std::jthread logout([&] {
    EXPECT_THAT(auth->Logout(), IsOk());
    logged_out = true;
  });
  // Only once the request has arrived is it certain that Logout is at the service, and not still
  // on its way there.
  ASSERT_TRUE(testkit::WaitUntil([&] { return !mirel.RequestsTo("/auth/logout").empty(); }));

  std::atomic<bool> answered{false};
  // A plain bool will do: the caller thread writes it, and the test reads it only after joining
  // that thread. The flags polled while the threads run are atomic.
  bool no_session = false;
  std::jthread caller([&] {
    auto t = tokens->Token(base::Context::Background());
    no_session = !t && t.error().Is(ErrNoSession());
    answered = true;
  });
  EXPECT_TRUE(testkit::WaitUntil([&] { return answered.load(); }));
  // Shows the token call was answered while the sign-out was still waiting, not after it.
  EXPECT_FALSE(logged_out);
  // Has to come before the joins, as the logout thread cannot finish while its reply is held.
  release = true;
  logout.join();
  caller.join();
  EXPECT_TRUE(no_session);
  EXPECT_TRUE(logged_out);
  EXPECT_EQ(changes, 2);
}

// Sign-in and sign-out carry a sign-in code, an ID token or the refresh token: none of their
// requests follows a redirect to another host.
TEST_F(AuthTest, NoSignInOrSignOutRequestFollowsARedirect) {
  // A second service that nothing is configured to use, so a request arriving here can only have
  // come through a followed redirect.
  fakes::FakeMirel elsewhere;
  ASSERT_TRUE(elsewhere.Start());
  // 307 makes a client that follows it repeat the method and the body, so the credentials would
  // travel along.
  const fakes::MirelStep away{
      .status = 307, .body = "{}", .headers = {{"Location", elsewhere.BaseURL() + "/auth/google"}}};
  // Google's token endpoint, standing in with a redirect of its own.
  testkit::LoopbackServer token_endpoint;
  token_endpoint.http().Post("/token", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", elsewhere.BaseURL() + "/auth/google");
  });
  ASSERT_TRUE(token_endpoint.Start());

  // First the ID token's request: the redirect counts as a failed sign-in and is reported by its
  // status line.
  mirel.Enqueue("/auth/google", away);
  auto visit = SignIn();
  EXPECT_EQ(visit.body, "로그인 실패: 미렐 로그인 실패: 307 Temporary Redirect");
  ASSERT_TRUE(Settled());

  // Next the code exchange. This URL differs from the default, so MakeAuth leaves it in place.
  auth = MakeAuth({.google_token_url = token_endpoint.BaseURL() + "/token"});
  opened.clear();
  ASSERT_THAT(auth->StartLogin(Opener()), IsOk());
  visit = fakes::FollowConsent(opened.at(0));
  EXPECT_THAT(visit.body, HasSubstr("로그인 실패: 구글 토큰 "));
  ASSERT_TRUE(Settled());

  // Last the sign-out, which needs a stored session because Logout makes no call without one.
  ASSERT_THAT(config::UpdateSettings([](config::Settings& s) { s.mirel_refresh_token = "r-1"; }),
              IsOk());
  mirel.Enqueue("/auth/logout", away);
  ASSERT_THAT(auth->Logout(), IsOk());
  EXPECT_FALSE(auth->Status().logged_in);
  EXPECT_THAT(elsewhere.Requests(), IsEmpty());
}

}  // namespace
}  // namespace dovrik::mirel
