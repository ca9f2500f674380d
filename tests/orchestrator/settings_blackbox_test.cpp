// The settings dialog's back end through the built orchestrator: a save over HTTP rebuilds the
// engine, checks the new key's model list at a loopback provider, and reads back redacted.
#include <sys/stat.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/apitoken.h"
#include "fake_provider.h"
#include "orchestrator_process.h"
#include "testkit/files.h"

namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

using dovrik::blackbox::kToken;
// Distinctive enough that finding either key in a reply, the log or a file can only mean it
// leaked.
const std::string kDeepSeekKey = "sk-blackbox-deepseek-5f1c2e";
const std::string kTavilyKey = "tvly-blackbox-search-91ad7e";
// The builder's line: one at start, one per rebuild.
const std::string kBuilt = "engine ready: ";

// The settings dialog's provider is the loopback one.
class Orchestrator : public dovrik::blackbox::OrchestratorProcess {
 public:
  // The address travels in the child's environment, so the provider must already be listening when
  // this is constructed.
  explicit Orchestrator(const std::string& deepseek_base)
      : OrchestratorProcess({"DEEPSEEK_BASE_URL=" + deepseek_base}, "dovrik-settings-bb-") {}
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class SettingsBlackbox : public ::testing::Test {
 protected:
  // The order matters: the provider starts first because its address goes into the orchestrator's
  // environment, and its model list is set before anything can ask for it.
  void SetUp() override {
    ASSERT_TRUE(provider_.Start());
    provider_.SetModelList(
        {{{"id", "deepseek-v4-pro"}}, {{"id", "deepseek-lab-9"}, {"name", "DeepSeek Lab 9"}}});
    orch_ = std::make_unique<Orchestrator>(provider_.BaseURL() + "/v1");
    ASSERT_TRUE(orch_->WaitListening()) << orch_->Stderr();
  }

  // Declared before orch_, so it is destroyed after it and the orchestrator never outlives its
  // provider.
  dovrik::fakes::FakeProvider provider_;
  std::unique_ptr<Orchestrator> orch_;
};

TEST_F(SettingsBlackbox, SaveRebuildsChecksTheKeyAndReadsBackRedacted) {
  // The baseline from startup, so that the second line below can be put down to the save.
  EXPECT_EQ(Count(orch_->Stderr(), kBuilt), 1u);
  // The name is padded with spaces on purpose; it has to come back trimmed.
  json save = {{"deepseek_api_key", kDeepSeekKey},
               {"tavily_api_key", kTavilyKey},
               {"user_callname", " 민지 "}};
  auto r = orch_->Call("POST", "/api/settings", save.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Count(orch_->Stderr(), kBuilt), 2u) << "a save rebuilds the engine before answering";
  json reply = json::parse(r.body);
  EXPECT_TRUE(reply.contains("git_available"));
  EXPECT_TRUE(reply["catalog"].is_array());
  EXPECT_EQ(reply["settings"]["user_callname"], "민지");
  // Only the first four characters of a stored key are shown.
  EXPECT_EQ(reply["settings"]["providers"][0]["keys"][0]["key"], "sk-b····");
  // The new key was checked at the provider before the answer.
  ASSERT_EQ(provider_.ListRequests().size(), 1u);
  EXPECT_EQ(provider_.ListRequests()[0].Header("authorization"), "Bearer " + kDeepSeekKey);
  json view = reply["discovery"]["deepseek"];
  EXPECT_EQ(view["status"], "ok");
  // The count covers both listed models, while extra starts with the second one, so the first is
  // counted without heading that list.
  EXPECT_EQ(view["count"], 2);
  EXPECT_EQ(view["extra"][0]["id"], "deepseek-lab-9");

  auto got = orch_->Call("GET", "/api/settings");
  ASSERT_EQ(got.status, 200);
  // A later read must show the same redacted settings as the save's own answer.
  EXPECT_EQ(json::parse(got.body)["settings"], reply["settings"]);
  // Each key is looked for in both answers, the log and the settings file, so it may not be stored
  // there in plain text either.
  for (const auto& secret : {kDeepSeekKey, kTavilyKey}) {
    EXPECT_THAT(got.body, Not(HasSubstr(secret)));
    EXPECT_THAT(r.body, Not(HasSubstr(secret)));
    EXPECT_THAT(orch_->Stderr(), Not(HasSubstr(secret)));
    EXPECT_THAT(dovrik::testkit::ReadFile(orch_->config_dir() / "settings.json"),
                Not(HasSubstr(secret)));
  }
  // The struct keyword is needed because stat also names the function called on the next line.
  struct stat st {};
  ASSERT_EQ(::stat((orch_->config_dir() / "model-discovery.json").c_str(), &st), 0);
  // The mask drops the file type bits, so a regular file of mode 0100600 compares as 0600:
  // readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsBlackbox, RefusalsOverHTTP) {
  // A case that leaves out token is sent with kToken, and one that leaves out error has only its
  // status checked, as for the oversized body. That body carries 2 << 20, or 2,097,152, filler
  // characters.
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::string token;
    int status;
    std::string error;
  } cases[] = {
      {.name = "no way to a model",
       .path = "/api/settings",
       .body = R"({"providers": []})",
       .status = 400,
       .error = "API 키를 하나 넣거나 미렐 계정으로 로그인해 주세요"},
      {.name = "code-lane token",
       .path = "/api/settings",
       .body = R"({"deepseek_api_key": "sk-x"})",
       .token = dovrik::base::CodeAPIToken(kToken),
       .status = 403,
       .error = "이 변경은 앱 화면에서만 할 수 있어요"},
      {.name = "oversized body",
       .path = "/api/settings",
       .body = R"({"user_instructions": ")" + std::string(2 << 20, 'x') + R"("})",
       .status = 413},
      {.name = "unknown provider",
       .path = "/api/models/discover",
       .body = R"({"provider":"nope"})",
       .status = 400,
       .error = "알 수 없는 공급자예요"},
      {.name = "trailing data",
       .path = "/api/models/discover",
       .body = R"({"provider":"deepseek"} {"provider":"openai"})",
       .status = 400,
       .error = "invalid body: trailing data"},
      {.name = "no stored key",
       .path = "/api/models/discover",
       .body = R"({"provider":"openai"})",
       .status = 409,
       .error = "이 공급자에 저장된 키가 없어요"},
      {.name = "login with no Google client installed",
       .path = "/api/auth/login",
       .status = 409,
       .error = "구글 데스크톱 클라이언트가 설정되지 않았어요 (DOVRIK_GOOGLE_CLIENT_ID / "
                "DOVRIK_GOOGLE_CLIENT_SECRET)"},
  };
  for (const auto& c : cases) {
    auto r = orch_->Call("POST", c.path, c.body, c.token.empty() ? kToken : c.token);
    // Status 0 ends the test here, before the body is parsed as JSON.
    ASSERT_NE(r.status, 0) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(json::parse(r.body)["error"], c.error) << c.name;
    }
  }
  // Checked after the whole table, so one count covers every case: the single line is the one from
  // startup.
  EXPECT_EQ(Count(orch_->Stderr(), kBuilt), 1u) << "no refused save rebuilds";
  // None of the refused discovery calls got as far as the provider, not even the one that names
  // deepseek and has trailing data.
  EXPECT_TRUE(provider_.ListRequests().empty());
}

}  // namespace
