// The account through the built orchestrator: sign-in with the system browser (a recording opener
// on PATH that a test follows with a real HTTP client), status, sign-out, and where the session
// may and may not appear, against loopback Google and account-service fakes.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_fixture.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

class AccountBlackbox : public dovrik::blackbox::AccountFixture {
 protected:
  // Every file the program keeps, with its text, but the settings file.
  std::vector<std::pair<std::string, std::string>> FilesBesideSettings() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::recursive_directory_iterator(orch_->home())) {
      if (!e.is_regular_file() || e.path() == orch_->config_dir() / "settings.json") continue;
      out.emplace_back(e.path().string(), dovrik::testkit::ReadFile(e.path()));
    }
    return out;
  }

  std::size_t Refreshes() const { return mirel_.RequestsTo("/auth/refresh").size(); }
};

TEST_F(AccountBlackbox, SignInInTheBrowserThenSignOut) {
  mirel_.SetGoogleUser("김민지", "minji@example.com");
  StartOrchestrator();
  json st = Status();
  EXPECT_EQ(st, json({{"configured", true}, {"logged_in", false}, {"pending", false}}));

  auto login = orch_->Call("POST", "/api/auth/login");
  EXPECT_EQ(login.status, 202);
  EXPECT_EQ(login.Json(), json({{"status", "pending"}}));
  auto again = orch_->Call("POST", "/api/auth/login");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.Json()["error"], "로그인이 이미 진행 중이에요 — 브라우저를 확인하세요");
  EXPECT_EQ(Status()["pending"], true);

  std::string consent = opener_.Wait(1);
  ASSERT_THAT(consent, ::testing::StartsWith(google_.AuthURL() + "?"));
  auto visit = dovrik::fakes::FollowConsent(consent);
  EXPECT_EQ(visit.status, 200);
  EXPECT_THAT(visit.body, HasSubstr("로그인 완료"));
  EXPECT_THAT(google_.Refusals(), IsEmpty());
  EXPECT_THAT(mirel_.Problems(), IsEmpty());

  ASSERT_TRUE(dovrik::testkit::WaitUntil([&] { return Status()["pending"] == false; }));
  st = Status();
  EXPECT_EQ(st["logged_in"], true);
  EXPECT_EQ(st["nickname"], "김민지");
  EXPECT_EQ(st["email"], "minji@example.com");
  // The session change rebuilds the engine.
  EXPECT_TRUE(orch_->WaitLogged("engine ready: ", 60s));
  // The plan catalog is read with the first access token, which a refresh (rotating the refresh
  // token) fetches; only then is the session's refresh token the one kept.
  ASSERT_TRUE(
      dovrik::testkit::WaitUntil([&] { return !mirel_.RequestsTo("/plan/models").empty(); }));

  // The session lives in the sealed settings and nowhere else: not in the log, not in a reply,
  // not in any other file.
  ASSERT_EQ(mirel_.LiveRefreshTokens().size(), 1u);
  std::string refresh = mirel_.LiveRefreshTokens()[0];
  std::string settings = dovrik::testkit::ReadFile(orch_->config_dir() / "settings.json");
  EXPECT_THAT(settings, HasSubstr("\"mirel_refresh_token\": \"enc:v1:"));
  EXPECT_THAT(settings, Not(HasSubstr(refresh)));
  EXPECT_THAT(orch_->Stderr(), Not(HasSubstr(refresh)));
  for (const char* path : {"/api/auth/status", "/api/settings", "/api/state"}) {
    EXPECT_THAT(orch_->Call("GET", path).body, Not(HasSubstr(refresh))) << path;
  }
  for (const auto& [path, text] : FilesBesideSettings()) {
    EXPECT_THAT(text, Not(HasSubstr(refresh))) << path;
  }
  EXPECT_THAT(settings, Not(HasSubstr(kClientSecret)));
  EXPECT_THAT(orch_->Stderr(), Not(HasSubstr(kClientSecret)));

  auto out = orch_->Call("POST", "/api/auth/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.Json(), json({{"status", "ok"}}));
  EXPECT_EQ(Status(), json({{"configured", true}, {"logged_in", false}, {"pending", false}}));
  ASSERT_EQ(mirel_.RequestsTo("/auth/logout").size(), 1u);
  EXPECT_EQ(mirel_.RequestsTo("/auth/logout")[0].Json()["refresh"], refresh);
  EXPECT_THAT(mirel_.LiveRefreshTokens(), IsEmpty());
  EXPECT_THAT(dovrik::testkit::ReadFile(orch_->config_dir() / "settings.json"),
              Not(HasSubstr("mirel_")));
}

TEST_F(AccountBlackbox, WithoutAGoogleClientSignInIsNotConfigured) {
  StartOrchestrator(/*configured=*/false);
  EXPECT_EQ(Status()["configured"], false);
  auto login = orch_->Call("POST", "/api/auth/login");
  EXPECT_EQ(login.status, 409);
  EXPECT_EQ(login.Json()["error"],
            "구글 데스크톱 클라이언트가 설정되지 않았어요 (DOVRIK_GOOGLE_CLIENT_ID / "
            "DOVRIK_GOOGLE_CLIENT_SECRET)");
  EXPECT_THAT(opener_.Opened(), IsEmpty());
}

TEST_F(AccountBlackbox, RefusedCallbackLeavesTheAppSignedOut) {
  google_.SetRefuse(true);
  StartOrchestrator();
  ASSERT_EQ(orch_->Call("POST", "/api/auth/login").status, 202);
  auto visit = dovrik::fakes::FollowConsent(opener_.Wait(1));
  EXPECT_EQ(visit.status, 400);
  EXPECT_EQ(visit.body, "로그인 실패: 구글 인증 거부: access_denied");
  EXPECT_EQ(visit.nosniff, "nosniff");
  ASSERT_TRUE(dovrik::testkit::WaitUntil([&] { return Status()["pending"] == false; }));
  EXPECT_EQ(Status()["logged_in"], false);
  // A new attempt can start at once.
  EXPECT_EQ(orch_->Call("POST", "/api/auth/login").status, 202);
}

TEST_F(AccountBlackbox, VersionIsUnknownWhenTheServiceCannotBeReached) {
  dovrik::fakes::FakeMirel closed;
  ASSERT_TRUE(closed.Start());
  std::string addr = closed.BaseURL();
  closed.Stop();
  dovrik::blackbox::OrchestratorProcess orch({"DOVRIK_BACKEND_URL=" + addr}, "dovrik-account-bb-");
  ASSERT_TRUE(orch.WaitListening()) << orch.Stderr();
  auto v = orch.Call("GET", "/api/version");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.Json()["status"], "unknown");
  EXPECT_FALSE(v.Json()["current"].get<std::string>().empty());
  EXPECT_EQ(v.Json()["enforced"], false);
}

// The download address is taken only when it is https on the service itself.
TEST_F(AccountBlackbox, VersionPolicyComesFromTheService) {
  const std::string on_service =
      "https://" + mirel_.BaseURL().substr(mirel_.BaseURL().find("://") + 3) + "/download";
  mirel_.Set("version", {{"enforced", true},
                         {"status", "unsupported"},
                         {"min_supported", "9.0.0"},
                         {"download_url", on_service}});
  StartOrchestrator();
  auto v = orch_->Call("GET", "/api/version").Json();
  EXPECT_EQ(v["status"], "unsupported");
  EXPECT_EQ(v["target"], "9.0.0");
  EXPECT_EQ(v["download_url"], on_service);
  EXPECT_THAT(mirel_.Problems(), IsEmpty());

  mirel_.Set("version",
             {{"status", "unsupported"}, {"download_url", "https://elsewhere.example/x"}});
  v = orch_->Call("GET", "/api/version").Json();
  EXPECT_FALSE(v.contains("download_url") && !v["download_url"].is_null() &&
               !v["download_url"].get<std::string>().empty())
      << v.dump();
}

// The session through restarts: the rotated refresh token is what the next start uses, the plan
// catalog is read back from its kept copy while the service is down, and a refused session is
// cleared.
TEST_F(AccountBlackbox, SessionAndCatalogOutliveRestarts) {
  SetPlanModel("mirel-plan-pro", true, true);
  StartOrchestrator();
  SignIn();
  fs::path cache = orch_->config_dir() / "plan-models.json";
  ASSERT_TRUE(dovrik::testkit::WaitUntil([&] { return fs::exists(cache); }));
  EXPECT_THAT(dovrik::testkit::ReadFile(cache), HasSubstr("mirel-plan-pro"));
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Each start refreshes and the service rotates: only the newest token stays good, so a start
  // that signs in again proves the rotated one was stored.
  for (int i = 0; i < 2; ++i) {
    orch_->Restart();
    ASSERT_TRUE(orch_->WaitListening()) << orch_->Stderr();
    EXPECT_EQ(Status()["logged_in"], true);
    EXPECT_EQ(mirel_.LiveRefreshTokens().size(), 1u);
  }
  EXPECT_THAT(orch_->Stderr(), HasSubstr("plan 모델 1개: mirel-plan-pro"));

  // The service is down: the session is kept and the models come from the kept copy.
  mirel_.Enqueue("/auth/refresh", {.status = 502, .body = "<html>bad gateway</html>"});
  mirel_.Enqueue("/auth/refresh", {.status = 503, .body = R"({"detail":"maintenance"})"});
  orch_->Restart();
  ASSERT_TRUE(orch_->WaitListening()) << orch_->Stderr();
  EXPECT_THAT(orch_->Stderr(), HasSubstr("plan 모델 1개: mirel-plan-pro"));
  EXPECT_EQ(Status()["logged_in"], true);

  // With no usable access token cached, ten settings requests at once refresh once.
  std::size_t before = Refreshes();
  {
    std::vector<std::jthread> pages;
    for (int i = 0; i < 10; ++i) {
      pages.emplace_back([&] { EXPECT_EQ(orch_->Call("GET", "/api/settings").status, 200); });
    }
  }
  EXPECT_EQ(Refreshes(), before + 1);

  // The service refuses the session: the next start finds itself signed out.
  mirel_.Enqueue("/auth/refresh", {.status = 401, .body = R"({"detail":"revoked"})"});
  orch_->Restart();
  ASSERT_TRUE(orch_->WaitListening()) << orch_->Stderr();
  EXPECT_EQ(Status()["logged_in"], false);
  EXPECT_THAT(orch_->Stderr(), HasSubstr("mirel: refresh 거절(401): revoked"));
}

TEST_F(AccountBlackbox, ProfileFollowsTheAccount) {
  mirel_.Set("profile:minji@example.com", {{"callname", "민지님"}, {"instructions", "짧게"}});
  mirel_.SetGoogleUser("김민지", "minji@example.com");
  StartOrchestrator();
  SignIn();
  // Opening the settings shows the account's values.
  auto got = orch_->Call("GET", "/api/settings").Json();
  EXPECT_EQ(got["settings"]["user_callname"], "민지님");
  EXPECT_EQ(got["settings"]["user_instructions"], "짧게");
  // A save goes to the account first and keeps what it answered.
  auto saved = orch_->Call("POST", "/api/settings", json({{"user_callname", " 하늘 "}}).dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(mirel_.Get("profile:minji@example.com")["callname"], "하늘");
  EXPECT_EQ(saved.Json()["settings"]["user_callname"], "하늘");
  // When the account cannot take it, nothing is saved.
  mirel_.Enqueue("/auth/me", {.status = 500, .body = R"({"detail":"db down"})"});
  auto refused = orch_->Call("POST", "/api/settings", json({{"user_callname", "별"}}).dump());
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.Json()["error"],
            "호칭·지침을 계정에 저장하지 못했어요 — 모바일과 어긋나지 않도록 저장을 취소했어요: "
            "프로필 저장 실패: db down");
  EXPECT_THAT(dovrik::testkit::ReadFile(orch_->config_dir() / "settings.json"),
              Not(HasSubstr("별")));
  EXPECT_THAT(mirel_.Problems(), IsEmpty());
}

}  // namespace
