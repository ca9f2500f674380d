// The settings dialog's back end through the built orchestrator: a save over HTTP rebuilds the
// engine, checks the new key's model list at a loopback provider, and reads back redacted.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/apitoken.h"
#include "fake_provider.h"
#include "testkit/files.h"
#include "testkit/net.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kToken(64, 'b');
const std::string kDeepSeekKey = "sk-blackbox-deepseek-5f1c2e";
const std::string kTavilyKey = "tvly-blackbox-search-91ad7e";
// The builder's line: one at start, one per rebuild.
const std::string kBuilt = "engine ready: ";

class Orchestrator {
 public:
  explicit Orchestrator(const std::string& deepseek_base) {
    fs::create_directories(home_.path / "config");
    fs::create_directories(home_.path / "work");
    port_ = dovrik::testkit::FreePort();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_") || kv.starts_with("DOVRIK_") ||
          kv.starts_with("DEEPSEEK_")) {
        continue;
      }
      env.push_back(kv);
    }
    env.push_back("HOME=" + home_.path.string());
    env.push_back("XDG_CONFIG_HOME=" + (home_.path / "config").string());
    env.push_back("XDG_DATA_HOME=" + (home_.path / "data").string());
    env.push_back("DOVRIK_ADDR=127.0.0.1:" + std::to_string(port_));
    env.push_back("DEEPSEEK_BASE_URL=" + deepseek_base);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    int pipefd[2];
    EXPECT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[0], 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&fa, (home_.path / "work").c_str());
    std::string bin = ORCHESTRATOR_BIN;
    char* argv[] = {bin.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[0]);
    stdin_fd_ = pipefd[1];
    std::string line = kToken + "\n";
    EXPECT_EQ(::write(stdin_fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  ~Orchestrator() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    ::close(stdin_fd_);
  }

  fs::path err_path() const { return home_.path / "stderr"; }
  fs::path config_dir() const { return home_.path / "config" / "dovrik"; }
  std::string Stderr() const { return dovrik::testkit::ReadFile(err_path()); }
  // False when the process ended first or took too long.
  bool WaitListening() {
    return dovrik::testkit::WaitUntil(
               [&] {
                 int st = 0;
                 if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                   pid_ = -1;
                   return true;
                 }
                 return Stderr().find("listening on") != std::string::npos;
               },
               60s, 20ms) &&
           pid_ > 0;
  }

  httplib::Result Call(const std::string& method, const std::string& path,
                       const std::string& body = "", const std::string& token = kToken) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    httplib::Headers h = {{"X-Dovrik-Token", token},
                          {"Host", "127.0.0.1:" + std::to_string(port_)}};
    if (method == "GET") return c.Get(path, h);
    return c.Post(path, h, body, "application/json");
  }

 private:
  dovrik::testkit::TempDir home_{"dovrik-settings-bb-"};
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

std::size_t Count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class SettingsBlackbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.Start());
    provider_.SetModelList(
        {{{"id", "deepseek-v4-pro"}}, {{"id", "deepseek-lab-9"}, {"name", "DeepSeek Lab 9"}}});
    orch_ = std::make_unique<Orchestrator>(provider_.BaseURL() + "/v1");
    ASSERT_TRUE(orch_->WaitListening()) << orch_->Stderr();
  }

  dovrik::fakes::FakeProvider provider_;
  std::unique_ptr<Orchestrator> orch_;
};

TEST_F(SettingsBlackbox, SaveRebuildsChecksTheKeyAndReadsBackRedacted) {
  EXPECT_EQ(Count(orch_->Stderr(), kBuilt), 1u);
  json save = {{"deepseek_api_key", kDeepSeekKey},
               {"tavily_api_key", kTavilyKey},
               {"user_callname", " 민지 "}};
  auto r = orch_->Call("POST", "/api/settings", save.dump());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Count(orch_->Stderr(), kBuilt), 2u) << "a save rebuilds the engine before answering";
  json reply = json::parse(r->body);
  EXPECT_TRUE(reply.contains("git_available"));
  EXPECT_TRUE(reply["catalog"].is_array());
  EXPECT_EQ(reply["settings"]["user_callname"], "민지");
  EXPECT_EQ(reply["settings"]["providers"][0]["keys"][0]["key"], "sk-b····");
  // The new key was checked at the provider before the answer.
  ASSERT_EQ(provider_.ListRequests().size(), 1u);
  EXPECT_EQ(provider_.ListRequests()[0].Header("authorization"), "Bearer " + kDeepSeekKey);
  json view = reply["discovery"]["deepseek"];
  EXPECT_EQ(view["status"], "ok");
  EXPECT_EQ(view["count"], 2);
  EXPECT_EQ(view["extra"][0]["id"], "deepseek-lab-9");

  auto got = orch_->Call("GET", "/api/settings");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200);
  EXPECT_EQ(json::parse(got->body)["settings"], reply["settings"]);
  for (const auto& secret : {kDeepSeekKey, kTavilyKey}) {
    EXPECT_THAT(got->body, Not(HasSubstr(secret)));
    EXPECT_THAT(r->body, Not(HasSubstr(secret)));
    EXPECT_THAT(orch_->Stderr(), Not(HasSubstr(secret)));
    EXPECT_THAT(dovrik::testkit::ReadFile(orch_->config_dir() / "settings.json"),
                Not(HasSubstr(secret)));
  }
  struct stat st {};
  ASSERT_EQ(::stat((orch_->config_dir() / "model-discovery.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsBlackbox, RefusalsOverHTTP) {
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
      {.name = "login without the account sign-in",
       .path = "/api/auth/login",
       .status = 409,
       .error = "로그인이 이 빌드에서 비활성이에요"},
  };
  for (const auto& c : cases) {
    auto r = orch_->Call("POST", c.path, c.body, c.token.empty() ? kToken : c.token);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    if (!c.error.empty()) {
      EXPECT_EQ(json::parse(r->body)["error"], c.error) << c.name;
    }
  }
  EXPECT_EQ(Count(orch_->Stderr(), kBuilt), 1u) << "no refused save rebuilds";
  EXPECT_TRUE(provider_.ListRequests().empty());
}

}  // namespace
