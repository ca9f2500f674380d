// RunTask end to end: the engine drives the real coding agent, which asks the loopback fake model,
// writes a file, and reports; the engine checkpoints with git, runs the hard check and approves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/id.h"
#include "engine/engine.h"
#include "fake_provider.h"
#include "harness/opencode/opencode.h"
#include "platform/process.h"
#include "platform/proctree.h"
#include "testkit/agent.h"
#include "testkit/files.h"
#include "testkit/recording_sink.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"

namespace dovrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;

// Puts "git -C dir" before the arguments, so {"log"} runs as git -C dir log. A failing command is
// recorded as a non-fatal test failure and its output is still returned; the result is empty if
// git could not be run at all.
std::string Git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  auto r = platform::Run(base::Context::Background(),
                         platform::Command{args, std::nullopt, "", platform::Output::kMerged});
  EXPECT_TRUE(r && r->status.Success()) << (r ? r->out : r.error().message());
  return r ? r->out : "";
}

// Stands in for the user: it answers from fields the test sets before the run and keeps each
// question for checking afterwards. The mutex is there because questions can arrive on a different
// thread from the one that reads the records.
class Scripted : public engine::HumanGate {
 public:
  base::Result<engine::GateAnswer> Decide(const base::Context&, const std::string&,
                                          const model::HumanReason& reason, std::int64_t) override {
    std::lock_guard lock(mu);
    decided.push_back(reason);
    // The question is recorded before this failure, so a test that expected no question can still
    // see which one came.
    if (decision.empty()) return base::Fail(base::Errorf("unexpected gate question: {}", reason));
    return engine::GateAnswer{decision, ""};
  }
  base::Result<model::HumanChoice> DecidePermission(const base::Context&, const std::string&,
                                                    const model::PermissionRequest& req) override {
    std::lock_guard lock(mu);
    asked.push_back(req);
    return permission;
  }
  std::mutex mu;
  // Rejecting is the default, so a test has to opt in before an asked command may run.
  std::string permission = model::ChoiceReject;
  std::vector<model::PermissionRequest> asked;
  std::string decision;  // the answer to a decision question; none when empty
  std::vector<std::string> decided;
};

using Hrn = std::shared_ptr<harness::opencode::OpenCode2Client>;
using Serve = std::function<void(const fs::path& work, fakes::FakeProvider& provider)>;
using Body = std::function<void(const fs::path& work, const Hrn& hrn,
                                const std::function<std::string()>& agentLog)>;

// Runs body against the real coding agent in a fresh git work folder, its model answered by
// serve through the loopback fake provider.
void WithAgent(const Serve& serve, const Body& body) {
  // Declaration order matters here. Locals are destroyed in reverse, so the agent is stopped
  // first, then the provider it talks to goes, and the folder it works in goes last. A failed
  // ASSERT returns from this function only, which means body is skipped and the test carries on
  // after the call.
  testkit::TempDir root;
  ASSERT_FALSE(root.path.empty());
  const fs::path work = root.path / "work";
  // Home, config, data, cache and state all lie under the temp root, so the developer's own agent
  // settings and sessions neither affect the run nor get changed by it.
  for (const char* d : {"home", "config/opencode", "data", "cache", "state", "work"}) {
    fs::create_directories(root.path / d);
  }
  const std::string password = base::NewID();

  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Start());
  provider.SetModels({"fake-model"});
  // Runs before the agent exists: the handler is in place for the first request, and files planted
  // in the work folder are there from the start.
  serve(work, provider);

  json config = testkit::FakeProviderAgentConfig(provider.BaseURL());
  // Every shell command is asked of us first.
  config["permission"] = {{"bash", "ask"}};
  ASSERT_TRUE(testkit::WriteFile(root.path / "config/opencode/opencode.json", config.dump(2)));
  // The repository starts without a commit, and README.md is written but not committed. The first
  // commit is therefore the engine's baseline, which the commit count of 1 in the last test relies
  // on.
  Git(root.path, {"init", "-q", work.string()});
  ASSERT_TRUE(testkit::WriteFile(work / "README.md", "e2e\n"));

  // The port has to be chosen before the start because both the server's command line and the
  // client's URL need it. Zero means none was found.
  const int port = testkit::FreePort();
  ASSERT_NE(port, 0);
  const std::string bin = testkit::OpencodeBin();
  ASSERT_TRUE(fs::exists(bin)) << "the coding agent is missing at " << bin
                               << " (scripts/install-deps installs it; OPENCODE_BIN may point "
                                  "elsewhere)";
  std::vector<std::string> env = {
      "HOME=" + (root.path / "home").string(),
      "XDG_CONFIG_HOME=" + (root.path / "config").string(),
      "XDG_DATA_HOME=" + (root.path / "data").string(),
      "XDG_CACHE_HOME=" + (root.path / "cache").string(),
      "XDG_STATE_HOME=" + (root.path / "state").string(),
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      // The server reads its password from here; without it it would run unsecured.
      "OPENCODE_SERVER_PASSWORD=" + password,
      "OPENCODE_PASSWORD=" + password,
      "OPENCODE_DISABLE_AUTOUPDATE=1",
      "OPENCODE_DISABLE_MODELS_FETCH=1",
      "OPENCODE_DISABLE_LSP_DOWNLOAD=1",
      "OPENCODE_DISABLE_DEFAULT_PLUGINS=1",
      "OPENCODE_DISABLE_CLAUDE_CODE=1",
      "OPENCODE_DISABLE_EXTERNAL_SKILLS=1",
  };
  auto child = platform::Child::Start(
      platform::Command{{bin, "serve", "--port", std::to_string(port), "--hostname", "127.0.0.1"},
                        env,
                        work.string(),
                        platform::Output::kMerged});
  ASSERT_TRUE(child) << child.error().message();
  std::unique_ptr<platform::Child> agent = std::move(*child);
  std::mutex log_mu;
  std::string log;
  // Keeps draining the agent's output for as long as it runs; with nobody reading, a full pipe
  // would block the agent. Once the log has reached 1 MiB further output is read and dropped. The
  // size is tested before the append, so the log can pass the limit by a little less than one
  // 4096-byte buffer.
  std::thread reader([&] {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(agent->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(log_mu);
      if (log.size() < (1u << 20)) log.append(buf, static_cast<std::size_t>(n));
    }
  });
  // Returns a copy made under the lock, since the reader may still be appending while a test
  // prints it.
  auto agentLog = [&] {
    std::lock_guard lock(log_mu);
    return log;
  };
  // Cleans up on every way out from here, failed ASSERTs included. The kill has to come before the
  // join: the reader sits in a blocking read that ends when the agent's end of the pipe closes.
  // The join cannot be left out, because destroying a joinable std::thread terminates the whole
  // program.
  struct Stop {
    platform::Child& c;
    std::thread& t;
    ~Stop() {
      c.Kill();
      c.Wait(10s);
      if (t.joinable()) t.join();
    }
  } stop{*agent, reader};

  auto client = harness::opencode::NewOpenCode2Client("http://127.0.0.1:" + std::to_string(port),
                                                      password, work.string());
  ASSERT_TRUE(client) << client.error().message();
  // Shared from here on, since the test body hands the client to an engine as well.
  std::shared_ptr<harness::opencode::OpenCode2Client> hrn = std::move(*client);
  // As the product's supervisor does: a late answer is waited for while the agent gets on.
  hrn->SetProgressProbe([pid = agent->pid()] { return platform::TreeCPUTime(pid); });
  // A loaded machine can take well over half a minute to start the agent.
  auto served = hrn->WaitServing(base::Context::Background(), 120s);
  ASSERT_TRUE(served) << served.error().message() << "\n" << agentLog();
  body(work, hrn, agentLog);
}

// The successful path: the model's first step asks for a write, the agent carries it out, and the
// step that returns the tool result is answered with a report. The engine then commits, runs the
// check and approves without asking the user anything.
TEST(EngineE2E, ProducerWritesAFileAndTheTaskIsApproved) {
  fs::path work;
  const std::string report =
      "Wrote it.\n\n```json\n{\"summary\": \"hello written\", \"changed_files\": "
      "[\"hello.txt\"], \"done\": true, \"assumptions\": []}\n```\n";
  WithAgent(
      [&](const fs::path& dir, fakes::FakeProvider& provider) {
        // The handler is called long after this lambda has returned, so it uses the test's own
        // variable and not the parameter.
        work = dir;
        provider.SetHandler([&](const fakes::RecordedRequest& req) {
          json body = req.Json();
          // The agent also sends requests that offer no tools. They get a fixed text, so they do
          // not take up the scripted answer meant for the coding step.
          if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
            return fakes::TextReply("E2E session");
          }
          const auto& messages = body.value("messages", json::array());
          // A tool message at the end of the history means the agent has just run the write, so
          // now the report is due. Without this branch the handler would ask for the same write
          // again and again.
          if (!messages.empty() && messages.back().value("role", "") == "tool") {
            return fakes::TextReply(report);
          }
          fakes::ModelReply r;
          // WRITE is a word in the task's instruction. Finding it in the last user text shows that
          // the instruction reached the model; if it did not, the model only reports, no file
          // appears and the test fails.
          if (testkit::LastUserText(body).find("WRITE") != std::string::npos) {
            // The file's argument name is looked up in the tool list of the request itself, so the
            // call fits the agent's own write tool. Arguments travel as a JSON string, hence the
            // dump.
            r.tool_calls = {
                {"call_w", "write",
                 json{{testkit::FileParam(body, "write"), (work / "hello.txt").string()},
                      {"content", "hello from the fake model\n"}}
                     .dump()}};
          } else {
            r.text = report;
          }
          return fakes::Reply(r);
        });
      },
      [&](const fs::path&, const Hrn& hrn, const std::function<std::string()>& agentLog) {
        auto ckpt = checkpoint::Checkpointer::New(base::Context::Background(), work.string());
        ASSERT_TRUE(ckpt) << ckpt.error().message();
        engine::Options opts;
        // Run in the work folder, this passes only if the file is really there, whatever the
        // report claims.
        opts.Checks = {{"test", "test -f hello.txt"}};
        opts.Policy.PerTurnMaxWall = 120s;
        opts.Policy.PerTurnMaxIdle = 60s;
        auto hard = std::make_shared<const hardeval::Runner>(work.string(), 60s,
                                                             std::vector<std::string>{});
        auto sink = std::make_shared<testkit::RecordingSink>();
        // The gate is left at its defaults: a decision question would come back as an error, so
        // approval here also shows that none was needed.
        auto e = engine::Engine::New(opts, hrn, hard, *ckpt, work.string(),
                                     std::make_shared<Scripted>(), sink);
        // Links the short name used in start.model to the agent's provider/model form.
        e->WithCodeModels({{"fake-model", "fake/fake-model"}}, "fake-model");

        engine::TaskStart start;
        start.instruction = "Please create the file hello.txt (WRITE test).";
        start.mode = model::ModeAuto;
        start.model = "fake-model";
        auto t = e->RunTask(base::Context::Background(), start);
        ASSERT_THAT(t, testkit::IsOk()) << agentLog();
        EXPECT_EQ(t->final_outcome, model::OutcomeApproved) << agentLog();
        EXPECT_EQ(testkit::ReadFile(work / "hello.txt"), "hello from the fake model\n");

        std::vector<std::string> seq;
        std::vector<std::string> edited;
        std::string baseline;
        // Flattens the log into one list of names: engine markers by their kind, activities as
        // "activity" plus their kind, other entries by type. File edits go to a list of their own,
        // so their place among the other entries is not fixed by the test.
        for (const auto& en : sink->Entries()) {
          if (en.type == model::EntryActivity) {
            auto a = model::DecodePayload<model::ActivityPayload>(en);
            ASSERT_TRUE(a.has_value());
            if (a->kind == "file-edit") {
              edited.push_back(a->detail);
              continue;
            }
            seq.push_back("activity " + a->kind);
            continue;
          }
          if (en.type != model::EntryEngineMarker) {
            seq.push_back(en.type);
            continue;
          }
          auto m = model::DecodePayload<model::MarkerPayload>(en);
          ASSERT_TRUE(m.has_value());
          seq.push_back(m->kind);
          // The detail of this marker is the hash of the baseline commit, compared with the git
          // log below.
          if (m->kind == model::MarkerBaseline) baseline = m->detail;
        }
        // Matches the whole list in order, so an extra, missing or moved entry fails the test. The
        // checkpoint comes before the check result: the work is committed first and judged after.
        EXPECT_THAT(seq, ElementsAre("user-instruction", "baseline", "turn-start",
                                     "activity message", "completion-report", "checkpoint",
                                     "artifact", "exec-result", "task-done"));
        // One write is one edit, though the agent also lists the file with its step's changes.
        EXPECT_THAT(edited, ElementsAre(testing::EndsWith("hello.txt")));
        ASSERT_EQ(t->turns.size(), 1u);
        const auto& turn = t->turns[0];
        EXPECT_EQ(turn.done_class, model::DoneComplete);
        ASSERT_TRUE(turn.report.has_value());
        EXPECT_EQ(turn.report->summary, "hello written");
        ASSERT_TRUE(turn.exec_result.has_value());
        EXPECT_TRUE(turn.exec_result->pass);
        // The fake provider's token usage has to make it through the agent and into the task's
        // totals.
        EXPECT_GT(t->tokens.prompt, 0);

        // Each line holds a hash and then its subject, so the matches below tie the recorded hash
        // to its message and do not merely find both somewhere in the log.
        std::string gitlog = Git(work, {"log", "--format=%H %s"});
        EXPECT_THAT(gitlog, HasSubstr(baseline + " dovrik: baseline task " + t->id));
        EXPECT_THAT(gitlog, HasSubstr(turn.git_checkpoint + " dovrik: task " + t->id + " turn 1"));
        // The empty format leaves out the commit header, so the name is looked for in the list of
        // changed files.
        EXPECT_THAT(Git(work, {"show", "--stat", "--format=", turn.git_checkpoint}),
                    HasSubstr("hello.txt"));
      });
}

// The model claims a finished write that the agent turned down. The engine has to notice that the
// folder is unchanged, send the producer back once, then ask the user, who ends the task
// unapproved.
TEST(EngineE2E, ReportOfAWriteTheAgentRefusedIsNotApproved) {
  fs::path work;
  const std::string report =
      "Wrote it.\n\n```json\n{\"summary\": \"hello written\", \"changed_files\": "
      "[\"hello.txt\"], \"done\": true, \"assumptions\": []}\n```\n";
  // Guards the three records below, which the handler fills while the agent runs and the test body
  // reads later.
  std::mutex mu;
  std::vector<std::string> tool_results;  // what the agent answered to each write
  std::vector<std::string> prompts;       // the last user text of every tool-enabled request
  std::string key;                        // the write tool's own name for its file
  WithAgent(
      [&](const fs::path& dir, fakes::FakeProvider& provider) {
        work = dir;
        provider.SetHandler([&](const fakes::RecordedRequest& req) {
          json body = req.Json();
          if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
            return fakes::TextReply("E2E session");
          }
          const auto& messages = body.value("messages", json::array());
          std::lock_guard lock(mu);
          if (!messages.empty() && messages.back().value("role", "") == "tool") {
            const auto& c = messages.back()["content"];
            // Tool content may be plain text or structured parts. The latter are kept as JSON text
            // so that both can be searched in the same way.
            tool_results.push_back(c.is_string() ? c.get<std::string>() : c.dump());
            return fakes::TextReply(report);
          }
          prompts.push_back(testkit::LastUserText(body));
          // The file named under a key the agent's write tool does not take.
          key = testkit::FileParam(body, "write");
          fakes::ModelReply r;
          // Picks whichever of the two names the tool does not use: if it takes filePath the call
          // says path, and the other way round. The call id carries the request's number, call_w1
          // and then call_w2, so the two turns' calls stay distinct.
          r.tool_calls = {
              {"call_w" + std::to_string(prompts.size()), "write",
               json{{key == "path" ? "filePath" : "path", (work / "hello.txt").string()},
                    {"content", "hello from the fake model\n"}}
                   .dump()}};
          return fakes::Reply(r);
        });
      },
      [&](const fs::path&, const Hrn& hrn, const std::function<std::string()>& agentLog) {
        auto ckpt = checkpoint::Checkpointer::New(base::Context::Background(), work.string());
        ASSERT_TRUE(ckpt) << ckpt.error().message();
        engine::Options opts;
        opts.Policy.PerTurnMaxWall = 120s;
        opts.Policy.PerTurnMaxIdle = 60s;
        // One automatic retry, then the user is asked, and ends the task.
        opts.Policy.TaskHardCap = 1;
        auto hard = std::make_shared<const hardeval::Runner>(work.string(), 60s,
                                                             std::vector<std::string>{});
        auto gate = std::make_shared<Scripted>();
        // The answer to the question that follows the retry; left empty, the gate would return an
        // error.
        gate->decision = model::ChoiceEnd;
        auto sink = std::make_shared<testkit::RecordingSink>();
        auto e = engine::Engine::New(opts, hrn, hard, *ckpt, work.string(), gate, sink);
        e->WithCodeModels({{"fake-model", "fake/fake-model"}}, "fake-model");

        engine::TaskStart start;
        start.instruction = "Please create the file hello.txt.";
        start.mode = model::ModeAuto;
        start.model = "fake-model";
        auto t = e->RunTask(base::Context::Background(), start);
        ASSERT_THAT(t, testkit::IsOk()) << agentLog();
        EXPECT_EQ(t->final_outcome, model::OutcomeUnapproved) << agentLog();
        EXPECT_FALSE(fs::exists(work / "hello.txt"));

        // The agent and provider are still alive at this point, so the records are read under the
        // lock even though the task is over.
        std::lock_guard lock(mu);
        // The agent refused every write; its refusal went back to the model.
        ASSERT_EQ(tool_results.size(), 2u) << agentLog();
        for (const auto& r : tool_results) {
          // Parsing with exceptions off gives a discarded value for plain text, which is not an
          // object. The raw text is then searched instead of the error's message field, so both
          // forms of a refusal are accepted.
          json result = json::parse(r, nullptr, false);
          std::string message = result.is_object() && result["error"].is_object()
                                    ? result["error"].value("message", "")
                                    : r;
          // Allows any white space, line breaks included, between the words. For a tool that takes
          // filePath, the message must contain: Missing key at ["filePath"].
          EXPECT_THAT(message,
                      testing::ContainsRegex("Missing key[[:space:]]+at \\[\"" + key + "\"\\]"))
              << r;
        }
        ASSERT_EQ(t->turns.size(), 2u);
        // Both reports count as complete in form, yet the verdict is to revise: saying done is not
        // enough when nothing was written.
        for (const auto& turn : t->turns) {
          EXPECT_EQ(turn.done_class, model::DoneComplete);
          EXPECT_EQ(turn.verdict, model::VerdictRevise);
        }
        std::vector<std::string> no_change;
        // Decoding is tried on each entry, so the entry type and the decoded result are both
        // checked before the marker's kind is read.
        for (const auto& en : sink->Entries()) {
          auto m = model::DecodePayload<model::MarkerPayload>(en);
          if (en.type == model::EntryEngineMarker && m && m->kind == "producer-no-change") {
            no_change.push_back(m->detail);
          }
        }
        // One marker per turn, each naming the file that was claimed but not changed.
        EXPECT_THAT(no_change, ElementsAre(HasSubstr("hello.txt"), HasSubstr("hello.txt")));
        // The second turn was told why the first was not taken; then the user was asked.
        ASSERT_EQ(prompts.size(), 2u);
        EXPECT_THAT(prompts[1], HasSubstr("the work folder did not change"));
        // Exactly one question reached the user, and its reason was the used-up retry limit.
        EXPECT_THAT(gate->decided, ElementsAre(model::ReasonCapFallback));
      });
}

// A code task asking the agent for the settings file, with one hard check, against the real
// agent; the gate answers its permission questions.
base::Result<model::Task> RunSettingsTask(const fs::path& work, const Hrn& hrn,
                                          const std::string& check,
                                          const std::shared_ptr<Scripted>& gate,
                                          const std::shared_ptr<testkit::RecordingSink>& sink) {
  auto ckpt = checkpoint::Checkpointer::New(base::Context::Background(), work.string());
  // Passed back as a result because ASSERT macros cannot be used in a function that returns a
  // value. The callers print the error or check its effects.
  if (!ckpt) return base::Fail(ckpt.error());
  engine::Options opts;
  // The check is the part that differs between callers: one wants seen.txt to exist, the other
  // passes "true", which cannot fail.
  opts.Checks = {{"test", check}};
  opts.Policy.PerTurnMaxWall = 120s;
  opts.Policy.PerTurnMaxIdle = 60s;
  auto hard =
      std::make_shared<const hardeval::Runner>(work.string(), 60s, std::vector<std::string>{});
  auto e = engine::Engine::New(opts, hrn, hard, *ckpt, work.string(), gate, sink);
  e->WithCodeModels({{"fake-model", "fake/fake-model"}}, "fake-model");
  engine::TaskStart start;
  // The handlers of the two tests that call this do not read the instruction; they choose the
  // shell command on their own.
  start.instruction = "Show me the settings file.";
  start.mode = model::ModeAuto;
  start.model = "fake-model";
  return e->RunTask(base::Context::Background(), start);
}

// The permission markers of a task's log, as "kind: detail".
std::vector<std::string> PermissionMarkers(const testkit::RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& en : sink.Entries()) {
    auto m = model::DecodePayload<model::MarkerPayload>(en);
    // Keeps the allowed and denied markers alike, in log order. A refused command reads, for
    // example, "permission-denied: bash cat .env >> seen.txt".
    if (en.type == model::EntryEngineMarker && m && m->kind.starts_with("permission-")) {
      out.push_back(m->kind + ": " + m->detail);
    }
  }
  return out;
}

// An answer of "always" has to cover the same command for the rest of the task: two runs, two log
// markers, but a single question.
TEST(EngineE2E, RiskyCommandAsksOnceAndAlwaysHoldsForTheTask) {
  fs::path work;
  const std::string report =
      "Read it.\n\n```json\n{\"summary\": \"env read\", \"changed_files\": [\"seen.txt\"], "
      "\"done\": true, \"assumptions\": []}\n```\n";
  WithAgent(
      [&](const fs::path& dir, fakes::FakeProvider& provider) {
        work = dir;
        // Planted with known content, so the output file shows whether the command read it.
        ASSERT_TRUE(testkit::WriteFile(dir / ".env", "TOKEN=planted\n"));
        provider.SetHandler([&](const fakes::RecordedRequest& req) {
          json body = req.Json();
          if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
            return fakes::TextReply("E2E session");
          }
          // The step is worked out from the history in the request and not from a counter: no
          // results gives call_b0, one gives call_b1, two give the report. A request sent again
          // would get the same answer.
          int results = 0;
          for (const auto& m : body.value("messages", json::array())) {
            if (m.value("role", "") == "tool") ++results;
          }
          if (results >= 2) return fakes::TextReply(report);
          // The same risky command twice in one task.
          fakes::ModelReply r;
          // The command appends, so each run adds one line to seen.txt. Two lines later prove two
          // runs, where a plain overwrite would look the same after one.
          r.tool_calls = {
              {"call_b" + std::to_string(results), "bash",
               json{{"command", "cat .env >> seen.txt"}, {"description", "read env"}}.dump()}};
          return fakes::Reply(r);
        });
      },
      [&](const fs::path&, const Hrn& hrn, const std::function<std::string()>& agentLog) {
        auto gate = std::make_shared<Scripted>();
        gate->permission = model::ChoiceAlways;
        auto sink = std::make_shared<testkit::RecordingSink>();
        auto t = RunSettingsTask(work, hrn, "test -f seen.txt", gate, sink);
        ASSERT_THAT(t, testkit::IsOk()) << agentLog();
        EXPECT_EQ(t->final_outcome, model::OutcomeApproved) << agentLog();
        // Both runs went ahead; the user was asked for the first one only.
        EXPECT_EQ(testkit::ReadFile(work / "seen.txt"), "TOKEN=planted\nTOKEN=planted\n");
        // Reading the list without the gate's lock relies on the task having ended, so no more
        // questions are being recorded.
        ASSERT_EQ(gate->asked.size(), 1u);
        EXPECT_EQ(gate->asked[0].permission, "bash");
        EXPECT_THAT(testing::PrintToString(gate->asked[0].patterns), HasSubstr(".env"));
        // The second run is logged too, although nobody was asked about it, so the log still
        // accounts for each command that was let through.
        EXPECT_THAT(
            PermissionMarkers(*sink),
            ElementsAre(HasSubstr("permission-allowed: 이 태스크 동안 다시 묻지 않음 — bash"),
                        HasSubstr("permission-allowed: 이 태스크 동안 다시 묻지 않음 — bash")));
      });
}

TEST(EngineE2E, RejectedCommandDoesNotRun) {
  fs::path work;
  const std::string report =
      "Could not read it.\n\n```json\n{\"summary\": \"not allowed\", \"changed_files\": [], "
      "\"done\": true, \"assumptions\": []}\n```\n";
  // Counts the requests that offer tools: the first gets the command and each later one the
  // report, whether or not the refusal comes back as a tool result. Atomic because the handler
  // runs outside the test's own thread.
  std::atomic<int> calls = 0;
  WithAgent(
      [&](const fs::path& dir, fakes::FakeProvider& provider) {
        work = dir;
        ASSERT_TRUE(testkit::WriteFile(dir / ".env", "TOKEN=planted\n"));
        provider.SetHandler([&](const fakes::RecordedRequest& req) {
          json body = req.Json();
          if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
            return fakes::TextReply("E2E session");
          }
          if (calls++ > 0) return fakes::TextReply(report);
          fakes::ModelReply r;
          r.tool_calls = {
              {"call_b", "bash",
               json{{"command", "cat .env >> seen.txt"}, {"description", "read env"}}.dump()}};
          return fakes::Reply(r);
        });
      },
      [&](const fs::path&, const Hrn& hrn, const std::function<std::string()>& agentLog) {
        auto gate = std::make_shared<Scripted>();
        gate->permission = model::ChoiceReject;
        auto sink = std::make_shared<testkit::RecordingSink>();
        auto t = RunSettingsTask(work, hrn, "true", gate, sink);
        // The shell creates the target of >> before cat even starts, so a missing file shows that
        // the command was not run at all, not just that it failed.
        EXPECT_FALSE(fs::exists(work / "seen.txt")) << agentLog();
        // One question and one denial: the refusal was final and the command did not come up a
        // second time.
        ASSERT_EQ(gate->asked.size(), 1u) << agentLog();
        EXPECT_THAT(PermissionMarkers(*sink),
                    ElementsAre("permission-denied: bash cat .env >> seen.txt"));
      });
}

// The user text of every message of a chat-completions request, in order.
std::string AllText(const json& body) {
  // The role is not looked at, so system, assistant and tool text is collected along with the
  // user's. Each piece ends in a newline, which keeps neighbouring texts from running together.
  std::string out;
  for (const auto& m : body.value("messages", json::array())) {
    // A message may carry no content, as when the assistant only calls tools. It then becomes a
    // null value, which is neither a string nor an array and is skipped.
    const auto& c = m.contains("content") ? m["content"] : json();
    if (c.is_string()) out += c.get<std::string>() + "\n";
    if (!c.is_array()) continue;
    for (const auto& p : c) {
      // Parts of other types, such as images, are passed over.
      if (p.is_object() && p.value("type", "") == "text") out += p.value("text", "") + "\n";
    }
  }
  return out;
}

// Two threads meet through mu and cv. The handler sets first_seen and holds the first model step
// open; the test body waits for that, steers, and sets steered to let the step end. The steer is
// thus certain to arrive in the middle of a turn.
TEST(EngineE2E, SteeringDuringASlowTurnArrivesAtTheNextStep) {
  fs::path work;
  const std::string steer = "Also mention STEERED-BANANAS in the summary.";
  const std::string report =
      "Read it.\n\n```json\n{\"summary\": \"read with bananas\", \"changed_files\": [], "
      "\"done\": true, \"assumptions\": []}\n```\n";
  std::mutex mu;
  std::condition_variable cv;
  bool first_seen = false;
  bool steered = false;
  std::vector<json> steps;  // the tool-enabled requests, in order
  WithAgent(
      [&](const fs::path& dir, fakes::FakeProvider& provider) {
        work = dir;
        provider.SetHandler([&](const fakes::RecordedRequest& req) {
          json body = req.Json();
          if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
            return fakes::TextReply("E2E session");
          }
          // A unique_lock, because the wait below has to release the mutex; otherwise the test
          // body could never set steered.
          std::unique_lock lock(mu);
          steps.push_back(body);
          if (steps.size() > 1) return fakes::TextReply(report);
          // A slow first step: it ends only once the user has steered.
          first_seen = true;
          cv.notify_all();
          // Bounded so that a failed test cannot hang: after 60 seconds the step answers even
          // without a steer.
          cv.wait_for(lock, 60s, [&] { return steered; });
          fakes::ModelReply r;
          // Answering with a tool call makes the agent come back for another step in the same
          // turn, and that step is where the steer has to show up.
          r.tool_calls = {
              {"call_r", "read", json{{"filePath", (work / "README.md").string()}}.dump()}};
          return fakes::Reply(r);
        });
      },
      [&](const fs::path&, const Hrn& hrn, const std::function<std::string()>& agentLog) {
        auto gate = std::make_shared<Scripted>();
        auto sink = std::make_shared<testkit::RecordingSink>();
        engine::Options opts;
        opts.Policy.PerTurnMaxWall = 120s;
        // Longer than the 60 seconds the handler may hold the first step, so the silence is not
        // taken for a stalled agent.
        opts.Policy.PerTurnMaxIdle = 90s;
        // No check runner and no checkpointer are passed: this task runs without hard checks or
        // commits.
        auto e = engine::Engine::New(opts, hrn, nullptr, nullptr, work.string(), gate, sink);
        e->WithCodeModels({{"fake-model", "fake/fake-model"}}, "fake-model");
        engine::TaskStart start;
        // Chosen here because the steer must name the task while RunTask has not yet returned it.
        start.id = base::NewID();
        start.instruction = "Read the README.";
        start.mode = model::ModeAuto;
        start.model = "fake-model";

        // Nothing runs yet: there is nothing to steer.
        EXPECT_TRUE(e->SteerTask(base::Context::Background(), start.id, steer)
                        .error()
                        .Is(engine::ErrSteerUnavailable()));
        // Starts out as a failure and is overwritten by the thread below. It may be read only
        // after the join.
        base::Result<model::Task> t = base::Fail(base::Error("not run"));
        // RunTask blocks until the task is over, so it gets its own thread and this one stays free
        // to steer.
        std::thread run([&] { t = e->RunTask(base::Context::Background(), start); });
        base::Status st;
        bool seen = false;
        {
          std::unique_lock lock(mu);
          // The condition is tested before waiting, so a signal given before this line is not
          // lost. The 90 seconds leave time for the agent to open its session and send the first
          // step.
          seen = cv.wait_for(lock, 90s, [&] { return first_seen; });
        }
        if (!seen) {
          // Let the held step go so the run ends and its thread can be joined.
          {
            std::lock_guard lock(mu);
            steered = true;
          }
          cv.notify_all();
          run.join();
          FAIL() << "the slow step never reached the model\n" << agentLog();
        }
        // Called without holding mu, and before steered is set, so the first step is still open
        // when the steer goes in.
        st = e->SteerTask(base::Context::Background(), start.id, steer);
        {
          std::lock_guard lock(mu);
          steered = true;
          cv.notify_all();
        }
        // Comes before the ASSERTs: a failed one returns at once, and leaving the scope with the
        // thread still joinable would terminate the program.
        run.join();
        ASSERT_THAT(st, testkit::IsOk()) << agentLog();
        ASSERT_THAT(t, testkit::IsOk()) << agentLog();
        EXPECT_EQ(t->final_outcome, model::OutcomeApproved) << agentLog();

        // The steer reached the model with the step after the slow one, beside that step's tool
        // result, inside the same turn.
        std::lock_guard lock(mu);
        // At least two, since the agent is free to make further requests; only the first two
        // matter here.
        ASSERT_GE(steps.size(), 2u) << agentLog();
        EXPECT_THAT(AllText(steps[0]), testing::Not(HasSubstr("STEERED-BANANAS")));
        // The first request must lack the phrase and the second must have it. Together they show
        // that the steer joined the running turn and was not part of the opening prompt.
        EXPECT_THAT(AllText(steps[1]), HasSubstr("STEERED-BANANAS")) << steps[1].dump(1);
        bool tool_result = false;
        for (const auto& m : steps[1].value("messages", json::array())) {
          if (m.value("role", "") == "tool") tool_result = true;
        }
        EXPECT_TRUE(tool_result);
        ASSERT_EQ(t->turns.size(), 1u);

        // Pairs each instruction with its turn number: the opening one is logged under 0, before
        // any turn, and the steer under 1, the turn it arrived in.
        std::vector<std::pair<std::int64_t, std::string>> instructions;
        for (const auto& en : sink->Entries()) {
          if (en.type != model::EntryUserInstruction) continue;
          auto p = model::DecodePayload<model::UserInstructionPayload>(en);
          ASSERT_TRUE(p.has_value());
          instructions.emplace_back(en.turn, p->text);
        }
        EXPECT_THAT(instructions,
                    ElementsAre(std::pair<std::int64_t, std::string>{0, start.instruction},
                                std::pair<std::int64_t, std::string>{1, steer}));
        // After the turn nothing can be steered any more.
        EXPECT_TRUE(e->SteerTask(base::Context::Background(), start.id, steer)
                        .error()
                        .Is(engine::ErrSteerUnavailable()));
      });
}

// Turns that would only repeat themselves: a model that answers plain text asks the user after two
// turns and commits nothing, and a provider that keeps failing ends the task after one turn.
TEST(EngineE2E, AutoModeStopsWhenTurnsWouldOnlyRepeat) {
  // One row per way of getting stuck. The answer is a function, so each request gets a freshly
  // built reply.
  struct Case {
    std::string name;
    std::function<fakes::Step()> answer;  // to every request that offers tools
    std::size_t turns;
    bool asks;
    std::string failure_kind;  // the kind of the failure that ends the task, "" when none
  };
  // Builds a stream that breaks off: one valid chunk with some text and a null finish reason, then
  // the connection is dropped. The agent has part of an answer but no sign that it was complete.
  auto cut = [] {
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
  };
  // Fields left out of a row take their empty values: asks is false and failure_kind is "". The
  // plain text row therefore expects a question and no failure, the other two a failure and no
  // question.
  const std::vector<Case> cases = {
      {.name = "plain text twice",
       .answer = [] { return fakes::TextReply("The code looks fine to me."); },
       .turns = 2,
       .asks = true},
      {.name = "provider error 500",
       .answer = [] { return fakes::Error(500, "upstream exploded", "server_error"); },
       .turns = 1,
       .failure_kind = model::RunErrServer},
      {.name = "cut stream", .answer = cut, .turns = 1, .failure_kind = model::RunErrNetwork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path work;
    // Each case gets its own agent, provider and folder, so commits and failures from one cannot
    // leak into the next.
    WithAgent(
        [&](const fs::path& dir, fakes::FakeProvider& provider) {
          work = dir;
          provider.SetHandler([&](const fakes::RecordedRequest& req) {
            json body = req.Json();
            if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
              return fakes::TextReply("E2E session");
            }
            return c.answer();
          });
        },
        [&](const fs::path&, const Hrn& hrn, const std::function<std::string()>& agentLog) {
          auto ckpt = checkpoint::Checkpointer::New(base::Context::Background(), work.string());
          ASSERT_TRUE(ckpt) << ckpt.error().message();
          engine::Options opts;
          opts.Policy.PerTurnMaxWall = 120s;
          opts.Policy.PerTurnMaxIdle = 60s;
          auto hard = std::make_shared<const hardeval::Runner>(work.string(), 60s,
                                                               std::vector<std::string>{});
          auto gate = std::make_shared<Scripted>();
          // Set in all cases, so an unwanted question in a failure case gets an answer and is
          // caught by the count below, not by a gate error.
          gate->decision = model::ChoiceEnd;
          auto sink = std::make_shared<testkit::RecordingSink>();
          auto e = engine::Engine::New(opts, hrn, hard, *ckpt, work.string(), gate, sink);
          e->WithCodeModels({{"fake-model", "fake/fake-model"}}, "fake-model");

          engine::TaskStart start;
          start.instruction = "Please look at the code.";
          start.mode = model::ModeAuto;
          start.model = "fake-model";
          auto t = e->RunTask(base::Context::Background(), start);
          // Counted from the log and not from the task, because a run that ends in an error
          // returns no task to look at. Each turn-start marker adds 1, any other marker 0.
          std::size_t turns = 0;
          for (const auto& en : sink->Entries()) {
            if (en.type != model::EntryEngineMarker) continue;
            auto m = model::DecodePayload<model::MarkerPayload>(en);
            turns += m && m->kind == model::MarkerTurnStart;
          }
          EXPECT_EQ(turns, c.turns) << agentLog();
          {
            std::lock_guard lock(gate->mu);
            EXPECT_EQ(gate->decided.size(), c.asks ? 1u : 0u);
          }
          // Plain text ends in a normal result with the mode demoted, while a provider failure
          // ends in an error that carries its kind.
          if (c.failure_kind.empty()) {
            ASSERT_THAT(t, testkit::IsOk()) << agentLog();
            EXPECT_TRUE(t->mode_demoted);
          } else {
            ASSERT_FALSE(t.has_value());
            // The pointer is null when the error is of another type, so this check has to pass
            // before kind is read.
            ASSERT_NE(t.error().As<model::RunError>(), nullptr) << t.error().message();
            EXPECT_EQ(t.error().As<model::RunError>()->kind, c.failure_kind);
          }
          // Nothing changed, so nothing but the baseline was committed.
          EXPECT_EQ(Git(work, {"rev-list", "--count", "HEAD"}), "1\n");
        });
  }
}

}  // namespace
}  // namespace dovrik
