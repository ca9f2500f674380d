// Tasks through the built orchestrator as the page drives them: a chat task against the loopback
// fake provider, and a code task with the demo producer in the default work folder.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <gmock/gmock.h>

#include "fake_provider.h"
#include "task_client.h"
#include "testkit/abstract_listener.h"
#include "testkit/unprivileged.h"

namespace dovrik::tasktest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class TasksBlackbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.Start());
    provider_.SetHandler([](const fakes::RecordedRequest& req) {
      json body = req.Json();
      const auto& messages = body.value("messages", json::array());
      if (!messages.empty() && messages.back().value("role", "") == "tool") {
        return fakes::TextReply("Your folder holds one file.");
      }
      fakes::ModelReply r;
      r.text = "Let me look.";
      r.tool_calls = {{"call_1", "list_files", R"({"path":"."})"}};
      return fakes::Reply(r);
    });
  }
  // With a key the chat lane has a model; without one the demo producer runs the code lane.
  void Launch(bool with_key, std::vector<std::string> env = {}) {
    if (with_key) {
      env.push_back("DEEPSEEK_API_KEY=sk-blackbox-tasks-7d1e");
      env.push_back("DEEPSEEK_BASE_URL=" + provider_.BaseURL());
    }
    orch_ = std::make_unique<Orchestrator>(env);
    ASSERT_TRUE(orch_->WaitListening()) << orch_->Stderr();
  }

  fakes::FakeProvider provider_;
  std::unique_ptr<Orchestrator> orch_;
};

TEST_F(TasksBlackbox, AChatTaskWithAToolCallStreamsAndEnds) {
  ASSERT_NO_FATAL_FAILURE(Launch(true));
  EventStream ws(*orch_);
  auto started =
      orch_->Call("POST", "/api/tasks", R"({"instruction":"what is in my folder?","kind":"chat"})");
  ASSERT_EQ(started.status, 202) << started.body << orch_->Stderr();
  std::string id = started.Json().value("task_id", "");
  ASSERT_EQ(id.size(), 32u);

  auto of_task = [&](const json& f, const std::string& kind) {
    return f.value("kind", "") == kind && f[kind].is_object() && f[kind].value("task_id", "") == id;
  };
  ASSERT_TRUE(ws.WaitFor([&](const json& f) {
    return of_task(f, "entry") && f["entry"].value("type", "") == "assistant-message" &&
           f["entry"]["payload"].value("text", "") == "Your folder holds one file.";
  })) << orch_->Stderr();
  ASSERT_TRUE(orch_->WaitIdle()) << orch_->Stderr();

  // An entry may reach a new subscriber twice (in the replay and live, as the page allows for);
  // each counts once.
  std::string streamed;
  std::vector<std::string> types;
  std::set<std::string> seen;
  for (const auto& f : ws.Frames()) {
    if (of_task(f, "delta")) streamed += f["delta"].value("text", "");
    if (of_task(f, "entry") && seen.insert(f["entry"].value("id", "")).second) {
      types.push_back(f["entry"].value("type", ""));
    }
  }
  EXPECT_THAT(streamed, HasSubstr("Your folder holds one file."));
  EXPECT_THAT(types, ::testing::Contains("activity"));
  EXPECT_EQ(types.front(), "user-instruction");
  EXPECT_EQ(types.back(), "assistant-message");

  // The history on disk: the task list exactly, private, and every entry's keys in order.
  // Task files are written off the run's way: soon after, not necessarily by its end.
  fs::path order = orch_->history_dir() / "order.json";
  EXPECT_TRUE(testkit::WaitUntil([&] { return testkit::ReadFile(order) == "[\"" + id + "\"]"; }))
      << testkit::ReadFile(order);
  struct stat st {};
  ASSERT_EQ(::stat(order.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The entries file follows the same way, and may trail the order file by a write.
  fs::path entries_file = orch_->history_dir() / "entries.jsonl";
  auto line_count = [&] {
    std::string all = testkit::ReadFile(entries_file);
    return static_cast<int>(std::count(all.begin(), all.end(), '\n'));
  };
  EXPECT_TRUE(testkit::WaitUntil([&] { return line_count() >= static_cast<int>(types.size()); }))
      << testkit::ReadFile(entries_file);
  std::ifstream lines(entries_file);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    nlohmann::ordered_json e = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_TRUE(e.is_object()) << line;
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ElementsAre("id", "task_id", "turn", "lane", "type", "at", "payload"));
    ++n;
  }
  EXPECT_EQ(n, static_cast<int>(types.size()));

  auto task = orch_->Call("GET", "/api/tasks/" + id).Json();
  EXPECT_EQ(task.value("kind", ""), "chat");
  EXPECT_EQ(orch_->Call("POST", "/api/tasks", R"({"instruction":"x","kind":"code"})")
                .Json()
                .value("error", ""),
            "mode must be \"auto\" or \"accept\"");
}

TEST_F(TasksBlackbox, ACodeTaskWithTheDemoProducerCommitsEachStep) {
  ASSERT_NO_FATAL_FAILURE(Launch(false));
  auto started =
      orch_->Call("POST", "/api/tasks", R"({"instruction":"add a demo line","mode":"auto"})");
  ASSERT_EQ(started.status, 202) << started.body << orch_->Stderr();
  std::string id = started.Json().value("task_id", "");
  ASSERT_TRUE(orch_->WaitIdle()) << orch_->Stderr();

  auto task = orch_->Call("GET", "/api/tasks/" + id).Json();
  EXPECT_EQ(task.value("final_outcome", ""), "approved") << task.dump();
  fs::path work = task.value("repo_dir", "");
  ASSERT_FALSE(work.empty());
  EXPECT_TRUE(fs::exists(work / "DOVRIK_DEMO.md"));

  auto entries = orch_->Call("GET", "/api/tasks/" + id + "/entries").Json();
  EXPECT_THAT(
      EntryKinds(entries),
      ElementsAre("user-instruction", "baseline", "turn-start", "activity tool-run",
                  "activity file-edit", "producer-reasoning", "activity message",
                  "completion-report", "checkpoint", "artifact", "exec-result", "task-done"));
  std::string log = Git(work, "log --format=%s");
  EXPECT_THAT(log, HasSubstr("dovrik: baseline task " + id));
  EXPECT_THAT(log, HasSubstr("dovrik: task " + id + " turn 1"));

  // The follow-up continues the same task in a second turn.
  auto more = orch_->Call("POST", "/api/tasks/" + id + "/message", R"({"text":"one more"})");
  ASSERT_EQ(more.status, 202) << more.body;
  ASSERT_TRUE(orch_->WaitIdle()) << orch_->Stderr();
  EXPECT_THAT(Git(work, "log --format=%s"), HasSubstr("dovrik: task " + id + " turn 2"));

  auto gone = orch_->Call("DELETE", "/api/tasks/" + id);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.Json().value("deleted", -1), 1);
  EXPECT_FALSE(fs::exists(orch_->history_dir() / "tasks" / (id + ".json")));
  EXPECT_EQ(orch_->Call("GET", "/api/tasks/" + id).status, 404);
}

TEST_F(TasksBlackbox, EveryHealthRequestIsAnsweredWhileACodeTaskRunsItsChecks) {
  // Checkpoints and checks start many short child processes while the server accepts connections:
  // none of those runs may close or write to a descriptor that is not its own.
  ASSERT_NO_FATAL_FAILURE(Launch(false, {"DOVRIK_CHECK_TEST=git status --short >/dev/null; true",
                                         "DOVRIK_CHECK_LINT=sleep 0.2"}));
  auto started =
      orch_->Call("POST", "/api/tasks", R"({"instruction":"add a demo line","mode":"auto"})");
  ASSERT_EQ(started.status, 202) << started.body << orch_->Stderr();
  std::string id = started.Json().value("task_id", "");

  int answered = 0, failed = 0, follow_ups = 0;
  for (int i = 0; i < 300; ++i) {
    // Whenever the task rests, a follow-up keeps checkpoints and checks running.
    if (i % 10 == 0 && orch_->Running() == std::optional<std::string>("")) {
      auto more = orch_->Call("POST", "/api/tasks/" + id + "/message", R"({"text":"one more"})");
      ASSERT_EQ(more.status, 202) << more.body;
      ++follow_ups;
    }
    auto health = orch_->Call("GET", "/api/health");
    (health.status == 200 ? answered : failed) += 1;
  }
  EXPECT_EQ(failed, 0) << "answered " << answered << "\n" << orch_->Stderr();
  ASSERT_TRUE(orch_->WaitIdle()) << orch_->Stderr();

  auto task = orch_->Call("GET", "/api/tasks/" + id).Json();
  EXPECT_EQ(task.value("final_outcome", ""), "approved") << task.dump();
  fs::path work = task.value("repo_dir", "");
  std::string log = Git(work, "log --format=%s");
  // Every turn made its commit.
  for (int turn = 1; turn <= follow_ups + 1; ++turn) {
    EXPECT_THAT(log, HasSubstr("dovrik: task " + id + " turn " + std::to_string(turn)));
  }
  auto entries = orch_->Call("GET", "/api/tasks/" + id + "/entries").Json();
  EXPECT_THAT(EntryKinds(entries), ::testing::Not(::testing::Contains("task-error")));
}

// The checks run the folder's code, which the agent may have written: in the sandbox, where a
// script finds nothing of Dovrik's or of the home, nor any socket of the host's.
TEST_F(TasksBlackbox, TheChecksRunInTheSandbox) {
  testkit::AbstractListener display;
  ASSERT_TRUE(display.Bound());
  ASSERT_NO_FATAL_FAILURE(Launch(false, {"DOVRIK_CHECK_TEST=sh mark.sh"}));
  const fs::path home = orch_->home();
  const fs::path config = orch_->history_dir().parent_path();
  ASSERT_TRUE(testkit::WriteFile(home / ".ssh" / "id_rsa", "CANARY-SSH"));
  ASSERT_TRUE(testkit::WriteFile(config / "planted.txt", "CANARY-DOVRIK"));
  const fs::path work = home / "Dovrik" / "workspace";
  ASSERT_TRUE(
      testkit::WriteFile(work / "mark.sh", "cat " + (config / "planted.txt").string() + " " +
                                               (config / "settings.json").string() + " " +
                                               (home / ".ssh" / "id_rsa").string() +
                                               " > found.txt 2>&1; echo $((6 * 7)) >> found.txt; " +
                                               display.Try("abstract") + " >> found.txt\n"));
  auto started =
      orch_->Call("POST", "/api/tasks", R"({"instruction":"add a demo line","mode":"auto"})");
  ASSERT_EQ(started.status, 202) << started.body << orch_->Stderr();
  ASSERT_TRUE(orch_->WaitIdle()) << orch_->Stderr();
  const std::string found = testkit::ReadFile(work / "found.txt");
  EXPECT_THAT(found, HasSubstr("42")) << orch_->Stderr();
  EXPECT_THAT(found, ::testing::Not(HasSubstr("CANARY")));
  EXPECT_THAT(found, HasSubstr("abstract=7"));
  EXPECT_EQ(display.Reached(), 0);
}

// Runs cut off with the process (kill -9) are ended at the next start: a code task in its first
// turn and a chat waiting for the rest of its answer each get an end marker that says so, the
// code task's outcome is settled, and nothing shows as running. What the chat's answer had
// streamed stays, once, right before its end marker.
TEST_F(TasksBlackbox, RunsCutOffByAKillAreEndedAtTheNextStart) {
  const std::string kCutOff = "도브릭이 실행 도중에 종료되어 작업이 중단됐어요";
  // The answer starts streaming, then the provider goes silent.
  json piece = {
      {"id", "c1"},
      {"object", "chat.completion.chunk"},
      {"created", 1},
      {"model", "deepseek-chat"},
      {"choices",
       json::array(
           {{{"index", 0}, {"delta", {{"content", "Part of it"}}}, {"finish_reason", nullptr}}})}};
  fakes::Step silent = fakes::RawSSE({piece.dump()});
  silent.hang = true;
  provider_.SetHandler([silent](const fakes::RecordedRequest&) { return silent; });
  ASSERT_NO_FATAL_FAILURE(Launch(true));
  auto last_entry = [&](const std::string& id) {
    auto entries = orch_->Call("GET", "/api/tasks/" + id + "/entries").Json();
    return entries.is_array() && !entries.empty() ? entries.back() : json();
  };
  // Task files are written off the run's way; the kill comes once the task is on disk.
  auto on_disk = [&](const std::string& id) {
    return testkit::WaitUntil([&] {
      return testkit::ReadFile(orch_->history_dir() / "order.json").find(id) != std::string::npos;
    });
  };
  auto restart = [&] {
    orch_->Restart();
    ASSERT_TRUE(orch_->WaitListening()) << orch_->Stderr();
    EXPECT_EQ(orch_->Running(), std::optional<std::string>(""));
  };

  // A code task whose turn waits on the model.
  auto code = orch_->Call("POST", "/api/tasks", R"({"instruction":"add a line","mode":"auto"})");
  ASSERT_EQ(code.status, 202) << code.body << orch_->Stderr();
  std::string code_id = code.Json().value("task_id", "");
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        auto entries = orch_->Call("GET", "/api/tasks/" + code_id + "/entries").Json();
        auto kinds = entries.is_array() ? EntryKinds(entries) : std::vector<std::string>{};
        return std::find(kinds.begin(), kinds.end(), "turn-start") != kinds.end();
      },
      60s, 50ms))
      << orch_->Stderr();
  ASSERT_TRUE(on_disk(code_id));
  ASSERT_NO_FATAL_FAILURE(restart());
  json task = orch_->Call("GET", "/api/tasks/" + code_id).Json();
  EXPECT_EQ(task.value("final_outcome", ""), "unapproved") << task.dump();
  json end = last_entry(code_id);
  EXPECT_EQ(end.value("type", ""), "engine-marker") << end.dump();
  ASSERT_TRUE(end["payload"].is_object()) << end.dump();
  EXPECT_EQ(end["payload"].value("kind", ""), "task-error");
  EXPECT_EQ(end["payload"].value("detail", ""), kCutOff);
  EXPECT_TRUE(end["payload"]["error"].is_object()) << end.dump();

  // A chat in the middle of its answer.
  EventStream ws(*orch_);
  auto chat = orch_->Call("POST", "/api/tasks", R"({"instruction":"tell me","kind":"chat"})");
  ASSERT_EQ(chat.status, 202) << chat.body << orch_->Stderr();
  std::string chat_id = chat.Json().value("task_id", "");
  ASSERT_TRUE(ws.WaitFor([&](const json& f) {
    return f.value("kind", "") == "delta" && f["delta"].value("task_id", "") == chat_id;
  })) << orch_->Stderr();
  ASSERT_TRUE(on_disk(chat_id));
  ASSERT_NO_FATAL_FAILURE(restart());
  end = last_entry(chat_id);
  ASSERT_TRUE(end["payload"].is_object()) << end.dump();
  EXPECT_EQ(end["payload"].value("kind", ""), "chat-error");
  EXPECT_EQ(end["payload"].value("detail", ""), kCutOff);
  auto chat_log = orch_->Call("GET", "/api/tasks/" + chat_id + "/entries").Json();
  ASSERT_TRUE(chat_log.is_array() && chat_log.size() >= 2) << chat_log.dump();
  const json& kept = chat_log[chat_log.size() - 2];
  EXPECT_EQ(kept.value("type", ""), "assistant-message") << chat_log.dump();
  EXPECT_EQ(kept["payload"].value("text", ""), "Part of it") << chat_log.dump();
  EXPECT_EQ(std::count_if(chat_log.begin(), chat_log.end(),
                          [](const json& e) { return e.value("type", "") == "assistant-message"; }),
            1);
  EXPECT_EQ(orch_->Call("GET", "/api/tasks/" + chat_id).Json().value("final_outcome", ""),
            "pending");
  // The code task was ended once, not again at this start.
  auto code_kinds = EntryKinds(orch_->Call("GET", "/api/tasks/" + code_id + "/entries").Json());
  EXPECT_EQ(std::count(code_kinds.begin(), code_kinds.end(), "task-error"), 1);
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return !fs::exists(orch_->history_dir() / "running.json"); }));
}

// An orderly stop (SIGTERM, as when the window closes) in the middle of runs: each run still ends
// with a marker the page draws, written on the way out or, for a run that could not end in time,
// at the next start. Nothing shows as running afterwards.
TEST_F(TasksBlackbox, RunsCutByAnOrderlyStopEndWithAMarker) {
  const std::string kCutOff = "도브릭이 실행 도중에 종료되어 작업이 중단됐어요";
  json piece = {
      {"id", "c1"},
      {"object", "chat.completion.chunk"},
      {"created", 1},
      {"model", "deepseek-chat"},
      {"choices",
       json::array(
           {{{"index", 0}, {"delta", {{"content", "Part of it"}}}, {"finish_reason", nullptr}}})}};
  fakes::Step silent = fakes::RawSSE({piece.dump()});
  silent.hang = true;
  provider_.SetHandler([silent](const fakes::RecordedRequest&) { return silent; });
  ASSERT_NO_FATAL_FAILURE(Launch(true));
  auto stop_and_start = [&] {
    ASSERT_EQ(::kill(orch_->pid(), SIGTERM), 0);
    ASSERT_EQ(orch_->WaitExit(), 0) << orch_->Stderr();
    orch_->Restart();
    ASSERT_TRUE(orch_->WaitListening()) << orch_->Stderr();
    EXPECT_EQ(orch_->Running(), std::optional<std::string>(""));
  };
  // The run's last entry: its end marker, as a kind and (for the cut-off ones) its text.
  auto ending = [&](const std::string& id) {
    auto entries = orch_->Call("GET", "/api/tasks/" + id + "/entries").Json();
    if (!entries.is_array() || entries.empty()) return std::string("no entries");
    const json& last = entries.back();
    if (last.value("type", "") != "engine-marker" || !last["payload"].is_object()) {
      return last.value("type", "?");
    }
    std::string kind = last["payload"].value("kind", "");
    if (last["payload"].value("detail", "") == kCutOff) kind += " (cut off)";
    return kind;
  };

  // A chat in the middle of its answer.
  EventStream ws(*orch_);
  auto chat = orch_->Call("POST", "/api/tasks", R"({"instruction":"tell me","kind":"chat"})");
  ASSERT_EQ(chat.status, 202) << chat.body << orch_->Stderr();
  std::string chat_id = chat.Json().value("task_id", "");
  ASSERT_TRUE(ws.WaitFor([&](const json& f) {
    return f.value("kind", "") == "delta" && f["delta"].value("task_id", "") == chat_id;
  })) << orch_->Stderr();
  ASSERT_NO_FATAL_FAILURE(stop_and_start());
  EXPECT_THAT(ending(chat_id), ::testing::AnyOf("chat-stopped", "chat-error (cut off)"));

  // A code task whose turn waits on the model.
  auto code = orch_->Call("POST", "/api/tasks", R"({"instruction":"add a line","mode":"auto"})");
  ASSERT_EQ(code.status, 202) << code.body << orch_->Stderr();
  std::string code_id = code.Json().value("task_id", "");
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        auto entries = orch_->Call("GET", "/api/tasks/" + code_id + "/entries").Json();
        auto kinds = entries.is_array() ? EntryKinds(entries) : std::vector<std::string>{};
        return std::find(kinds.begin(), kinds.end(), "turn-start") != kinds.end();
      },
      60s, 50ms))
      << orch_->Stderr();
  ASSERT_NO_FATAL_FAILURE(stop_and_start());
  EXPECT_THAT(ending(code_id), ::testing::AnyOf("task-error", "task-error (cut off)"));
  EXPECT_EQ(orch_->Call("GET", "/api/tasks/" + code_id).Json().value("final_outcome", ""),
            "unapproved");
}

// A history folder that cannot be opened: the program shows why and where instead of an empty
// list, refuses new work that a restart would lose, and leaves the folder's files as they were.
// Once mended, the next start shows the conversations it held and nothing else.
struct UnopenedHistory {
  std::string name;
  std::function<void(const fs::path& history)> damage;
  std::function<void(const fs::path& history)> mend;
};

// What the folder holds as the user would see it with ls -lR and cat: kinds, modes, link targets
// and the bytes of files; a folder that cannot be read is recorded as such.
std::string HistorySnapshot(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return p.filename().string() + ": missing\n";
  std::string out = p.filename().string() + " " + std::to_string(st.st_mode) + " ";
  if (S_ISLNK(st.st_mode)) return out + fs::read_symlink(p).string() + "\n";
  if (S_ISREG(st.st_mode)) return out + testkit::ReadFile(p) + "\n";
  out += "\n";
  std::error_code ec;
  std::vector<fs::path> children;
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    children.push_back(it->path());
  }
  if (ec) return out + "unreadable\n";
  std::sort(children.begin(), children.end());
  for (const auto& c : children) out += HistorySnapshot(c);
  return out;
}

void CheckUnopenedHistory(std::unique_ptr<Orchestrator>& orch, const UnopenedHistory& form) {
  SCOPED_TRACE(form.name);
  const fs::path history = orch->history_dir();
  ASSERT_TRUE(orch->WaitIdle());
  std::string before = orch->Call("GET", "/api/tasks").body;
  orch->Kill();
  form.damage(history);
  std::string files = HistorySnapshot(history);
  orch->Restart();
  ASSERT_TRUE(orch->WaitListening()) << orch->Stderr();

  auto notice = orch->Call("GET", "/api/settings").Json().value("history_notice", "");
  EXPECT_THAT(notice, HasSubstr("대화 기록 폴더(" + history.string() + ")를 열 수 없어"));
  EXPECT_THAT(notice, HasSubstr("새 대화와 작업도 기록할 수 없어 받지 않아요"));
  for (const char* start : {R"({"instruction":"a new chat","kind":"chat"})",
                            R"({"instruction":"a new task","kind":"code","mode":"auto"})"}) {
    auto refused = orch->Call("POST", "/api/tasks", start);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.Json().value("error", ""), notice);
  }
  EXPECT_EQ(orch->Call("GET", "/api/tasks").Json(), json::array());
  orch->Kill();
  EXPECT_EQ(HistorySnapshot(history), files) << "the damaged history was changed";

  form.mend(history);
  orch->Restart();
  ASSERT_TRUE(orch->WaitListening()) << orch->Stderr();
  EXPECT_FALSE(orch->Call("GET", "/api/settings").Json().contains("history_notice"));
  EXPECT_TRUE(testkit::WaitUntil([&] { return orch->Call("GET", "/api/tasks").body == before; }))
      << orch->Call("GET", "/api/tasks").body << "\nwas " << before;
}

// Two conversations on disk, then each form of a history that cannot be opened in turn.
void TwoConversationsThenEachForm(std::unique_ptr<Orchestrator>& orch,
                                  const std::vector<UnopenedHistory>& forms) {
  for (const char* what : {"first", "second"}) {
    auto started = orch->Call("POST", "/api/tasks",
                              std::string(R"({"kind":"chat","instruction":")") + what + "\"}");
    ASSERT_EQ(started.status, 202) << started.body << orch->Stderr();
    ASSERT_TRUE(orch->WaitIdle()) << orch->Stderr();
  }
  ASSERT_TRUE(testkit::WaitUntil([&] {
    auto order = nlohmann::json::parse(testkit::ReadFile(orch->history_dir() / "order.json"),
                                       nullptr, false);
    return order.is_array() && order.size() == 2;
  }));
  for (const auto& form : forms) ASSERT_NO_FATAL_FAILURE(CheckUnopenedHistory(orch, form));
}

// Moves the history away and puts something else in its place; mending puts it back.
UnopenedHistory Replaced(std::string name, std::string part,
                         std::function<void(const fs::path& at)> put) {
  return {.name = std::move(name),
          .damage =
              [part, put](const fs::path& history) {
                fs::path at = part.empty() ? history : history / part;
                fs::rename(at, at.string() + ".kept");
                put(at);
              },
          .mend =
              [part](const fs::path& history) {
                fs::path at = part.empty() ? history : history / part;
                fs::remove_all(at);
                fs::rename(at.string() + ".kept", at);
              }};
}

TEST_F(TasksBlackbox, AHistoryThatCannotBeOpenedRefusesNewWorkAndKeepsItsFiles) {
  ASSERT_NO_FATAL_FAILURE(Launch(true));
  auto file = [](const fs::path& at) { std::ofstream(at) << "not a folder"; };
  auto folder = [](const fs::path& at) { fs::create_directories(at / "inside"); };
  // The history on a drive that is not mounted.
  auto dangling = [](const fs::path& at) {
    fs::create_symlink("/nonexistent-drive/dovrik/" + at.filename().string(), at);
  };
  TwoConversationsThenEachForm(
      orch_, {Replaced("history a file", "", file), Replaced("history/tasks a file", "tasks", file),
              Replaced("entries.jsonl a folder", "entries.jsonl", folder),
              Replaced("entries.jsonl a dangling link", "entries.jsonl", dangling),
              Replaced("history a dangling link", "", dangling)});
}

// Permissions hold only for an ordinary user: as root the case runs again as one.
TEST_F(TasksBlackbox, AHistoryWithoutPermissionRefusesNewWorkAndKeepsItsFiles) {
  if (auto rerun = testkit::RerunUnprivileged()) {
    EXPECT_TRUE(*rerun);
    return;
  }
  ASSERT_NO_FATAL_FAILURE(Launch(true));
  auto mode = [](std::string name, std::string part, fs::perms bad) -> UnopenedHistory {
    auto at = [part](const fs::path& history) { return part.empty() ? history : history / part; };
    return {.name = std::move(name),
            .damage = [at, bad](const fs::path& history) { fs::permissions(at(history), bad); },
            .mend =
                [at, part](const fs::path& history) {
                  fs::permissions(at(history), part.empty() ? fs::perms(0700) : fs::perms(0600));
                }};
  };
  TwoConversationsThenEachForm(
      orch_, {mode("history unreadable", "", fs::perms::none),
              mode("entries.jsonl read-only", "entries.jsonl", fs::perms::owner_read)});
}

}  // namespace
}  // namespace dovrik::tasktest
