// One real coding agent (the pinned opencode) in a temporary git work folder with its own HOME and
// XDG folders, its password set, and a provider pointing at the loopback fake model. Every turn
// goes through RunTurn with the opencode harness, exactly as the engine runs it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/id.h"
#include "fake_provider.h"
#include "harness/opencode/opencode.h"
#include "harness/turn.h"
#include "platform/process.h"
#include "platform/proctree.h"
#include "testkit/agent.h"
#include "testkit/files.h"
#include "testkit/process.h"
#include "testkit/wait.h"
#include "toollive/toollive.h"

namespace dovrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::Event;
using nlohmann::json;
using testkit::ReadFile;

constexpr auto kTurnLimit = 45s;  // every turn here takes a few seconds

// The processes running `sleep 30` with dir as their working folder.
std::vector<pid_t> SleepsIn(const fs::path& dir) {
  std::vector<pid_t> out;
  const fs::path want = fs::weakly_canonical(dir);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadFile(e.path() / "cmdline") != std::string("sleep\0"
                                                      "30\0",
                                                      9))
      continue;
    std::error_code cwd_ec;
    if (fs::read_symlink(e.path() / "cwd", cwd_ec) != want) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (testkit::Alive(pid)) out.push_back(pid);
  }
  return out;
}

const char kReport[] =
    "Done.\n\n```json\n{\"summary\": \"e2e turn done\", \"changed_files\": [\"hello.txt\"], "
    "\"done\": true, "
    "\"assumptions\": []}\n```\n";

// A command whose output far outgrows what the agent reports of it at a time, in bursts, with
// lines of two- and three-byte characters among plain ones.
constexpr char kLongCommand[] =
    "for b in $(seq 1 8); do seq -f 'step %05g: 모듈 빌드 — linking objects, writing artefacts' "
    "$((b*300-299)) $((b*300)); sleep 0.4; done";

class AgentE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("dovrik-e2e-" + base::NewID());
    work_ = root_ / "work";
    for (const char* d : {"home", "config/opencode", "data", "cache", "state", "work"}) {
      fs::create_directories(root_ / d);
    }
    password_ = base::NewID();

    provider_ = new fakes::FakeProvider();
    ASSERT_TRUE(provider_->Start());
    provider_->SetModels({"fake-model"});
    provider_->SetHandler([](const fakes::RecordedRequest& req) { return Answer(req); });

    json config = testkit::FakeProviderAgentConfig(provider_->BaseURL());
    // Every shell command is asked of us first.
    config["permission"] = {{"bash", "ask"}};
    std::ofstream(root_ / "config/opencode/opencode.json") << config.dump(2);

    auto git = platform::Run(
        base::Context::Background(),
        platform::Command{
            {"git", "init", "-q", work_.string()}, std::nullopt, "", platform::Output::kMerged});
    ASSERT_TRUE(git && git->status.Success());
    std::ofstream(work_ / "README.md") << "e2e\n";

    port_ = testkit::FreePort();
    ASSERT_NE(port_, 0);
    std::string bin = testkit::OpencodeBin();
    ASSERT_TRUE(fs::exists(bin))
        << "the coding agent is missing at " << bin
        << " (scripts/install-deps installs it; OPENCODE_BIN may point elsewhere)";
    std::vector<std::string> env = {
        "HOME=" + (root_ / "home").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_DATA_HOME=" + (root_ / "data").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
        "XDG_STATE_HOME=" + (root_ / "state").string(),
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        // The server reads its password from here; without it it would run unsecured.
        "OPENCODE_SERVER_PASSWORD=" + password_,
        "OPENCODE_PASSWORD=" + password_,
        "OPENCODE_DISABLE_AUTOUPDATE=1",
        "OPENCODE_DISABLE_MODELS_FETCH=1",
        "OPENCODE_DISABLE_LSP_DOWNLOAD=1",
        "OPENCODE_DISABLE_DEFAULT_PLUGINS=1",
        "OPENCODE_DISABLE_CLAUDE_CODE=1",
        "OPENCODE_DISABLE_EXTERNAL_SKILLS=1",
    };
    platform::Command cmd{
        {bin, "serve", "--port", std::to_string(port_), "--hostname", "127.0.0.1"},
        env,
        work_.string(),
        platform::Output::kMerged};
    auto child = platform::Child::Start(cmd);
    ASSERT_TRUE(child) << child.error().message();
    agent_ = child->release();
    log_reader_ = new std::thread([] {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(agent_->stdout_fd(), buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(log_mu_);
        if (log_.size() < (1u << 20)) log_.append(buf, static_cast<std::size_t>(n));
      }
    });

    auto c = harness::opencode::NewOpenCode2Client("http://127.0.0.1:" + std::to_string(port_),
                                                   password_, work_.string());
    ASSERT_TRUE(c) << c.error().message();
    client_ = c->release();
    // As the product's supervisor does: a late answer is waited for while the agent gets on.
    client_->SetProgressProbe([pid = agent_->pid()] { return platform::TreeCPUTime(pid); });
    // A loaded machine can take well over half a minute to start the agent.
    auto served = client_->WaitServing(base::Context::Background(), 120s);
    ASSERT_TRUE(served) << served.error().message() << "\n" << AgentLog();
    client_->SetModel("fake/fake-model");
  }

  static void TearDownTestSuite() {
    delete client_;
    client_ = nullptr;
    if (agent_ != nullptr) {
      agent_->Kill();
      agent_->Wait(10s);
    }
    if (log_reader_ != nullptr) {
      log_reader_->join();
      delete log_reader_;
      log_reader_ = nullptr;
    }
    delete agent_;
    agent_ = nullptr;
    if (provider_ != nullptr) provider_->Stop();
    delete provider_;
    provider_ = nullptr;
    // DOVRIK_E2E_KEEP=1 keeps the agent's folders for a look after a failure.
    if (const char* keep = std::getenv("DOVRIK_E2E_KEEP");
        keep == nullptr || std::string(keep) != "1") {
      std::error_code ec;
      fs::remove_all(root_, ec);
    } else {
      std::cerr << "agent folders kept in " << root_ << "\n";
    }
  }

  static std::string AgentLog() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // The fake model: a tool call chosen by the keyword in the user's text, then the report once the
  // tool's result is back; requests without tools (titles, summaries) get a short text.
  static constexpr int kFail500 = 1, kCutStream = 2, kFail429 = 3;
  static inline std::atomic<int> failing_{0};
  static fakes::Step Answer(const fakes::RecordedRequest& req) {
    json body = req.Json();
    if (failing_ != 0 && body.is_object() && body.contains("tools")) return Failing(failing_);
    if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
      return fakes::TextReply("E2E session");
    }
    const auto& messages = body.value("messages", json::array());
    if (!messages.empty() && messages.back().value("role", "") == "tool")
      return fakes::TextReply(kReport);
    std::string user = testkit::LastUserText(body);
    fakes::ModelReply r;
    if (user.find("WRITE") != std::string::npos) {
      r.tool_calls = {{"call_w", "write",
                       json{{testkit::FileParam(body, "write"), (work_ / "hello.txt").string()},
                            {"content", "hello from the fake model\n"}}
                           .dump()}};
    } else if (user.find("BASHRUN") != std::string::npos) {
      r.tool_calls = {
          {"call_b", "bash",
           json{{"command", "echo ran > ran.txt"}, {"description", "write a marker"}}.dump()}};
    } else if (user.find("BASHREJECT") != std::string::npos) {
      r.tool_calls = {
          {"call_r", "bash",
           json{{"command", "echo no > refused.txt"}, {"description", "refused"}}.dump()}};
    } else if (user.find("NAP") != std::string::npos) {
      r.tool_calls = {
          {"call_n", "bash", json{{"command", "sleep 6"}, {"description", "nap"}}.dump()}};
    } else if (user.find("LONGOUT") != std::string::npos) {
      r.tool_calls = {{"call_l", "bash",
                       json{{"command", kLongCommand}, {"description", "long output"}}.dump()}};
    } else if (user.find("SLEEP") != std::string::npos) {
      r.tool_calls = {
          {"call_s", "bash",
           json{{"command", "sleep 30; echo woke > woke.txt"}, {"description", "sleep"}}.dump()}};
    } else {
      r.text = kReport;
    }
    return fakes::Reply(r);
  }

  // A provider failing the way mode says.
  static fakes::Step Failing(int mode) {
    if (mode == kFail500) return fakes::Error(500, "upstream exploded", "server_error");
    if (mode == kFail429) {
      return fakes::Error(429, "Rate limit reached for requests", "rate_limit_exceeded");
    }
    // The stream breaks off after the first piece of the answer.
    fakes::Step st;
    st.headers = {{"Content-Type", "text/event-stream"}};
    st.chunks = {"data: " +
                 json{{"id", "x"},
                      {"object", "chat.completion.chunk"},
                      {"created", 1},
                      {"model", "fake-model"},
                      {"choices",
                       {{{"index", 0},
                         {"delta", {{"role", "assistant"}, {"content", "부분 응답 "}}},
                         {"finish_reason", nullptr}}}}}
                     .dump() +
                 "\n\n"};
    st.abort = true;
    return st;
  }

  static harness::Result<harness::TurnResult> Turn(const std::string& session,
                                                   const std::string& prompt,
                                                   const harness::EventCallback& cb) {
    return harness::RunTurn(base::Context::Background(), *client_,
                            {.session_id = session,
                             .prompt = prompt,
                             .on_event = cb,
                             .max_edits = 500,
                             .max_wall = kTurnLimit,
                             .max_idle = kTurnLimit});
  }

  static std::string NewSession() {
    auto s = client_->CreateSession(base::Context::Background());
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : "";
  }

  // Answers permission questions on a thread of its own, as the engine does.
  static harness::EventCallback Answering(const std::string& reply,
                                          std::vector<std::thread>& threads,
                                          std::atomic<int>& asked) {
    return [reply, &threads, &asked](const Event& ev) {
      if (ev.Type != harness::EventPermissionAsked) return;
      harness::PermissionAskedPayload p;
      if (!harness::DecodePayload(ev.Payload, p)) return;
      ++asked;
      threads.emplace_back([p, reply] {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
        auto st = client_->ReplyPermission(ctx, p.session_id, p.id, reply);
        EXPECT_TRUE(st) << (st ? "" : st.error().message());
        cancel();
      });
    };
  }

  static inline fs::path root_, work_;
  static inline std::string password_;
  static inline int port_ = 0;
  static inline fakes::FakeProvider* provider_ = nullptr;
  static inline platform::Child* agent_ = nullptr;
  static inline std::thread* log_reader_ = nullptr;
  static inline std::mutex log_mu_;
  static inline std::string log_;
  static inline harness::opencode::OpenCode2Client* client_ = nullptr;
};

TEST_F(AgentE2E, WritesAFileAndEndsComplete) {
  std::string s = NewSession();
  ASSERT_FALSE(s.empty());
  auto dir = client_->SessionDirectory(base::Context::Background(), s);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, work_.string());

  auto r = Turn(s, "Please create the file (WRITE test).", {});
  ASSERT_TRUE(r) << r.error().message() << "\n" << AgentLog();
  EXPECT_EQ(r->DoneClass, model::DoneComplete) << r->ErrorMessage << r->CapReason << "\n"
                                               << AgentLog();
  ASSERT_TRUE(r->Report.has_value());
  EXPECT_EQ(r->Report->summary, "e2e turn done");
  EXPECT_EQ(r->Message, "Done.");
  // One write is one edit, though the agent also lists the file with its step's changes.
  EXPECT_EQ(r->Edits, 1);
  EXPECT_GT(r->Usage.prompt, 0);
  EXPECT_EQ(ReadFile(work_ / "hello.txt"), "hello from the fake model\n");
}

TEST_F(AgentE2E, PermissionAnsweredOnceRunsTheCommand) {
  std::string s = NewSession();
  std::vector<std::thread> threads;
  std::atomic<int> asked{0};
  auto r = Turn(s, "Run a command (BASHRUN test).", Answering("once", threads, asked));
  for (auto& t : threads) t.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(r->DoneClass, model::DoneComplete) << r->ErrorMessage << r->CapReason << "\n"
                                               << AgentLog();
  EXPECT_EQ(ReadFile(work_ / "ran.txt"), "ran\n");
  bool ran = false;
  for (const auto& ev : r->Events)
    ran = ran ||
          (ev.Type == harness::EventToolRun && ev.Payload.find("echo ran") != std::string::npos);
  EXPECT_TRUE(ran);
}

TEST_F(AgentE2E, RejectedPermissionEndsForcedIncomplete) {
  std::string s = NewSession();
  std::vector<std::thread> threads;
  std::atomic<int> asked{0};
  auto r = Turn(s, "Run a command (BASHREJECT test).", Answering("reject", threads, asked));
  for (auto& t : threads) t.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DoneClass, model::DoneForcedIncomplete) << r->ErrorMessage << "\n" << AgentLog();
  EXPECT_EQ(r->CapReason, harness::kRejectedPermission);
  EXPECT_FALSE(fs::exists(work_ / "refused.txt"));
}

TEST_F(AgentE2E, InterruptStopsARunningCommand) {
  std::string s = NewSession();
  std::vector<std::thread> threads;
  std::atomic<int> asked{0};
  std::vector<pid_t> sleeps;
  auto answer = Answering("once", threads, asked);
  auto r = Turn(s, "Run a long command (SLEEP test).", [&](const Event& ev) {
    answer(ev);
    if (ev.Type == harness::EventPermissionReplied) {
      // Stop the command once its sleep is seen running.
      threads.emplace_back([s, &sleeps] {
        EXPECT_TRUE(testkit::WaitUntil([&] { return !(sleeps = SleepsIn(work_)).empty(); }, 30s))
            << "the command's sleep never started";
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
        auto st = client_->Abort(ctx, s);
        EXPECT_TRUE(st) << (st ? "" : st.error().message());
        cancel();
      });
    }
  });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DoneClass, model::DoneError) << "\n" << AgentLog();
  EXPECT_EQ(r->ErrorMessage, "생산자 실행이 중단되었습니다 (stopped)");
  // Left alone the command would have finished and written its marker: the failed call and the
  // missing marker show it was stopped.
  bool stopped_call = false;
  for (const auto& ev : r->Events) {
    stopped_call = stopped_call || (ev.Type == harness::EventToolRun &&
                                    ev.Payload.find(R"("failed":true)") != std::string::npos);
  }
  EXPECT_TRUE(stopped_call);
  EXPECT_FALSE(fs::exists(work_ / "woke.txt"));
  // The agent's process itself is gone, not only its marker missing.
  ASSERT_FALSE(sleeps.empty());
  for (pid_t pid : sleeps) {
    EXPECT_TRUE(testkit::Dead(pid, 30s)) << "sleep " << pid << " survived";
  }
  EXPECT_TRUE(testkit::WaitUntil([] { return SleepsIn(work_).empty(); }, 30s));
}

// Two steering texts sent close together while a command runs: the agent answers both with one
// reply, which names only the later one as its parent. The turn still ends with that reply.
TEST_F(AgentE2E, TwoSteersCloseTogetherEndWithTheReply) {
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;
  };
  for (const Case& c :
       {Case{.name = "0.1 s apart", .gap = 100ms}, Case{.name = "2.5 s apart", .gap = 2500ms}}) {
    SCOPED_TRACE(c.name);
    std::string s = NewSession();
    ASSERT_FALSE(s.empty());
    std::vector<std::thread> threads;
    std::atomic<int> asked{0};
    std::atomic<int> steered{0};
    auto answer = Answering("once", threads, asked);
    auto r = Turn(s, "Take a nap (NAP test).", [&](const Event& ev) {
      answer(ev);
      if (ev.Type != harness::EventPermissionReplied) return;
      threads.emplace_back([s, gap = c.gap, &steered] {
        std::this_thread::sleep_for(500ms);
        for (const char* text : {"first steer: keep going", "second steer: and report"}) {
          auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
          auto st = client_->Steer(ctx, s, text);
          cancel();
          EXPECT_TRUE(st) << (st ? "" : st.error().message());
          if (st) ++steered;
          std::this_thread::sleep_for(gap);
        }
      });
    });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(steered.load(), 2);
    // Left hanging, the turn would run into its no-progress limit and end forced-incomplete.
    EXPECT_EQ(r->DoneClass, model::DoneComplete) << r->ErrorMessage << r->CapReason << "\n"
                                                 << AgentLog();
    ASSERT_TRUE(r->Report.has_value());
    EXPECT_EQ(r->Report->summary, "e2e turn done");
  }
}

// A provider that keeps failing: the agent asks it again by itself, and after a few tries the
// turn ends on the provider's failure instead of waiting out its limits.
TEST_F(AgentE2E, AProviderThatKeepsFailingEndsTheTurn) {
  struct Case {
    const char* name;
    int mode;
    const char* kind;
  };
  for (const Case& c :
       {Case{.name = "server error", .mode = kFail500, .kind = model::RunErrServer},
        Case{.name = "cut stream", .mode = kCutStream, .kind = model::RunErrNetwork},
        Case{.name = "rate limit", .mode = kFail429, .kind = model::RunErrRateLimit}}) {
    SCOPED_TRACE(c.name);
    failing_ = c.mode;
    std::string s = NewSession();
    auto r = Turn(s, "Say hello.", {});
    failing_ = 0;
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->DoneClass, model::DoneError) << r->CapReason << "\n" << AgentLog();
    ASSERT_TRUE(r->Failure.has_value());
    EXPECT_EQ(r->Failure->kind, c.kind) << r->Failure->message;
    if (c.mode == kFail429) {
      EXPECT_EQ(r->Failure->status, 429);
    }
    // The failed attempts' pieces of text are no answer.
    EXPECT_EQ(r->Message, "");
  }
}

// The agent reports only the tail of a long command's output, behind a marker of its own; the
// live output pieces its reports together into the whole output, sent about once.
// DOVRIK_RECORD_LONG_OUTPUT=<file> keeps the reports as the live output's fixture.
TEST_F(AgentE2E, LongCommandOutputIsPiecedFromTheAgentsReports) {
  std::string s = NewSession();
  ASSERT_FALSE(s.empty());
  std::vector<std::thread> threads;
  std::atomic<int> asked{0};
  auto answer = Answering("once", threads, asked);
  std::mutex mu;
  std::vector<harness::ToolProgressPayload> reports;
  auto r = Turn(s, "Run a command with a long output (LONGOUT test).", [&](const Event& ev) {
    answer(ev);
    harness::ToolProgressPayload p;
    if (ev.Type == harness::EventToolProgress && harness::DecodePayload(ev.Payload, p)) {
      std::lock_guard lock(mu);
      reports.push_back(p);
    }
  });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_GE(reports.size(), 2u) << AgentLog();
  ASSERT_TRUE(reports.back().done);

  auto ran = platform::Run(
      base::Context::Background(),
      platform::Command{
          {"bash", "-c", kLongCommand}, std::nullopt, work_.string(), platform::Output::kSeparate});
  ASSERT_TRUE(ran && ran->status.Success());
  const std::string& whole = ran->out;
  // The agent did cut its reports: otherwise this shows nothing about piecing.
  ASSERT_LT(reports.back().output.size(), whole.size() / 2);

  if (const char* path = std::getenv("DOVRIK_RECORD_LONG_OUTPUT")) {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& p : reports) {
      out << json{{"output", p.output}, {"done", p.done}}.dump() << "\n";
    }
  }

  std::vector<toollive::Frame> frames;
  auto tracker = toollive::Tracker::New(
      nullptr, [&](const toollive::Frame& f) { frames.push_back(f); }, 0ms);
  for (const auto& p : reports) tracker->Update("task", p);
  std::string shown;
  std::size_t bytes = 0;
  for (const auto& f : frames) {
    EXPECT_EQ(f.mode, "append") << "frame " << f.seq;
    shown += f.text;
    bytes += f.text.size();
  }
  EXPECT_TRUE(shown == whole) << shown.size() << " bytes shown of " << whole.size();
  EXPECT_LE(bytes, whole.size() * 12 / 10);
}

}  // namespace
}  // namespace dovrik
