// Going back in a conversation, the work folder's files and the page's own reports, through the
// built orchestrator: a chat against the loopback provider, a code task of the demo producer with
// real git checkpoints, real Word and PowerPoint files, and a recording desktop opener on PATH.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gmock/gmock.h>

#include "fake_provider.h"
#include "task_client.h"
#include "testkit/corpora.h"
#include "testkit/files.h"

namespace dovrik::tasktest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets its own loopback provider and temporary directory from SetUp, then calls Launch
// itself, because the tests differ in whether the orchestrator has a key.
class HistoryEditBlackbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.Start());
    // The handler runs after SetUp has returned, so it owns its copy of the counter; capturing n
    // by reference would leave it dangling.
    int n = 0;
    provider_.SetHandler([n](const fakes::RecordedRequest&) mutable {
      return fakes::TextReply("답변 " + std::to_string(++n));
    });
    ASSERT_FALSE(bin_.path.empty());
    // The desktop: an xdg-open that records what it is given, and no file manager on the bus.
    ASSERT_TRUE(testkit::WriteFile(bin_.path / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" +
                                                               Opened().string() + "'\n"));
    // Without the execute bit a PATH lookup would pass over this script.
    fs::permissions(bin_.path / "xdg-open", fs::perms::owner_all);
  }
  // With a key the chat lane has a model; without one the demo producer runs the code lane alone.
  void Launch(bool with_key = true) {
    // The temporary directory comes first on PATH, so its xdg-open shadows an installed one, while
    // /usr/bin and /bin still supply sh and git. The bus address names a socket that is not
    // created, so no file manager can be reached through it.
    std::vector<std::string> env = {
        "PATH=" + bin_.path.string() + ":/usr/bin:/bin",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (bin_.path / "no-bus").string()};
    if (with_key) {
      env.push_back("DEEPSEEK_API_KEY=sk-blackbox-history-5c2a");
      env.push_back("DEEPSEEK_BASE_URL=" + provider_.BaseURL());
    }
    orch_ = std::make_unique<Orchestrator>(env);
    // A fatal assertion only leaves Launch, not the test that called it, which is why callers wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(orch_->WaitListening()) << orch_->Stderr();
  }
  // The script appends one argument per line, so the records of several opens pile up here in
  // order.
  fs::path Opened() const { return bin_.path / "opened"; }
  json Entries(const std::string& id) {
    return orch_->Call("GET", "/api/tasks/" + id + "/entries").Json();
  }
  // A wrong status is a non-fatal failure, since a fatal assertion cannot be used in a function
  // that returns a value. The body is returned either way.
  std::string Post(const std::string& path, const json& body, int want) {
    auto r = orch_->Call("POST", path, body.dump());
    EXPECT_EQ(r.status, want) << path << " " << r.body;
    return r.body;
  }
  // Asks the running program for its folder, so Launch must come first. The result is empty when
  // the setting is absent, and callers check for that.
  fs::path Work() {
    auto settings = orch_->Call("GET", "/api/settings").Json();
    return settings.value("repo_dir", "");
  }

  // Members are destroyed in reverse order: the orchestrator goes first, then the provider it
  // talks to and the directory its PATH points at.
  testkit::TempDir bin_;
  fakes::FakeProvider provider_;
  std::unique_ptr<Orchestrator> orch_;
};

TEST_F(HistoryEditBlackbox, ForkAChatAndRewindOnlyAtTheUsersOwnMessage) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  auto started = orch_->Call("POST", "/api/tasks", R"({"instruction":"하나","kind":"chat"})");
  ASSERT_EQ(started.status, 202) << started.body;
  std::string id = started.Json().value("task_id", "");
  // Each turn has to finish before the next message, so that its answer is in the log and the
  // entries pair up.
  ASSERT_TRUE(orch_->WaitIdle()) << orch_->Stderr();
  for (std::string text : {"둘", "셋"}) {
    Post("/api/tasks/" + id + "/message", {{"text", text}}, 202);
    ASSERT_TRUE(orch_->WaitIdle()) << orch_->Stderr();
  }
  json log = Entries(id);
  // Positions are kept instead of ids because a position is also a count: the entry at index i has
  // i entries before it.
  std::vector<std::size_t> asked, answered;
  for (std::size_t i = 0; i < log.size(); ++i) {
    std::string type = log[i].value("type", "");
    if (type == "user-instruction") asked.push_back(i);
    if (type == "assistant-message") answered.push_back(i);
  }
  ASSERT_EQ(asked.size(), 3u) << log.dump();
  ASSERT_EQ(answered.size(), 3u) << log.dump();

  // Fork at the second answer, keeping it: the first two exchanges, under new ids.
  json fork = json::parse(Post("/api/tasks/" + id + "/fork",
                               {{"at", log[answered[1]]["id"]}, {"inclusive", true}}, 201));
  std::string copy = fork.value("task_id", "");
  ASSERT_EQ(copy.size(), 32u);
  // An inclusive fork copies indexes 0 to answered[1], hence the extra one: an answer at index 3
  // gives 4 entries.
  EXPECT_EQ(fork["copied"], answered[1] + 1);
  json copied = Entries(copy);
  ASSERT_EQ(copied.size(), answered[1] + 1);
  for (std::size_t i = 0; i < copied.size(); ++i) {
    EXPECT_NE(copied[i]["id"], log[i]["id"]);
    EXPECT_EQ(copied[i]["payload"], log[i]["payload"]);
    EXPECT_EQ(copied[i]["task_id"], copy);
  }
  json task = orch_->Call("GET", "/api/tasks/" + copy).Json();
  EXPECT_EQ(task.value("instruction", ""), "(분기) 하나");
  // The fork must leave its source as it was; the rewind below still counts against the same log.
  EXPECT_EQ(Entries(id).size(), log.size());

  // Rewinding at an answer is refused. This goes through Call directly because the error text is
  // checked along with the status.
  auto r = orch_->Call("POST", "/api/tasks/" + id + "/rewind",
                       json{{"at", log[answered[2]]["id"]}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json().value("error", ""), "되돌리기는 내 메시지에서만 할 수 있어요");

  json rewound =
      json::parse(Post("/api/tasks/" + id + "/rewind", {{"at", log[asked[2]]["id"]}}, 200));
  // The chosen message is removed with everything after it. In a log of 6 with that message at
  // index 4, 2 entries go and 4 stay, and its text comes back for editing.
  EXPECT_EQ(rewound["removed"], log.size() - asked[2]);
  EXPECT_EQ(rewound["restore"]["text"], "셋");
  EXPECT_EQ(Entries(id).size(), asked[2]);
}

TEST_F(HistoryEditBlackbox, RewindingACodeTaskWithFilesPutsTheFolderBackToThatTurn) {
  ASSERT_NO_FATAL_FAILURE(Launch(/*with_key=*/false));
  auto started =
      orch_->Call("POST", "/api/tasks", R"({"instruction":"add a demo line","mode":"auto"})");
  ASSERT_EQ(started.status, 202) << started.body;
  std::string id = started.Json().value("task_id", "");
  ASSERT_TRUE(orch_->WaitIdle()) << orch_->Stderr();
  fs::path work = orch_->Call("GET", "/api/tasks/" + id).Json().value("repo_dir", "");
  ASSERT_FALSE(work.empty());
  const std::string after_first = testkit::ReadFile(work / "DOVRIK_DEMO.md");
  ASSERT_FALSE(after_first.empty());

  Post("/api/tasks/" + id + "/message", {{"text", "one more"}}, 202);
  ASSERT_TRUE(orch_->WaitIdle()) << orch_->Stderr();
  // If the second turn left the file unchanged, the comparison after the rewind would prove
  // nothing.
  ASSERT_NE(testkit::ReadFile(work / "DOVRIK_DEMO.md"), after_first);
  // A file the second turn's instruction did not know about goes too.
  ASSERT_TRUE(testkit::WriteFile(work / "stray.txt", "x"));
  json log = Entries(id);
  // The last user instruction wins. The search starts at index 1, so 0 can stand for no follow-up
  // found.
  std::size_t follow_up = 0;
  for (std::size_t i = 1; i < log.size(); ++i) {
    if (log[i].value("type", "") == "user-instruction") follow_up = i;
  }
  ASSERT_GT(follow_up, 0u) << log.dump();

  json rewound = json::parse(
      Post("/api/tasks/" + id + "/rewind", {{"at", log[follow_up]["id"]}, {"files", true}}, 200));
  EXPECT_EQ(rewound["files_rewound"], true);
  EXPECT_EQ(rewound["restore"]["text"], "one more");
  // The rewind has to do two things on disk: restore a file the second turn changed, and delete
  // one that appeared after the first.
  EXPECT_EQ(testkit::ReadFile(work / "DOVRIK_DEMO.md"), after_first);
  EXPECT_FALSE(fs::exists(work / "stray.txt"));
  EXPECT_EQ(Entries(id).size(), follow_up);
  json task = orch_->Call("GET", "/api/tasks/" + id).Json();
  EXPECT_EQ(task["turns"].size(), 1u) << task.dump();
  EXPECT_EQ(task.value("final_outcome", ""), "approved");
}

TEST_F(HistoryEditBlackbox, WorkFolderFilesDocumentsImagesAndTheDesktop) {
  fs::path corpora = testkit::CorporaDir();
  // Skipping comes before Launch, so no orchestrator is started for nothing.
  if (corpora.empty()) GTEST_SKIP() << "no shared/corpora folder beside the project";
  ASSERT_NO_FATAL_FAILURE(Launch());
  fs::path work = Work();
  ASSERT_FALSE(work.empty());
  fs::copy_file(corpora / "pandoc/test/docx/inline_formatting.docx", work / "보고서.docx");
  fs::copy_file(corpora / "python-pptx/features/steps/test_files/shp-autoshape-adjustments.pptx",
                work / "deck.pptx");
  // A PNG signature followed by script text: the reply must be typed as an image and carry
  // nosniff, so a browser will not reinterpret it as a page.
  ASSERT_TRUE(testkit::WriteFile(work / "a b.png", "\x89PNG\r\n\x1a\n<script>x</script>"));
  fs::create_directories(bin_.path / "outside");
  ASSERT_TRUE(testkit::WriteFile(bin_.path / "outside" / "secret.txt", "s"));
  // The link lies inside the work folder but resolves outside it, so checking the path's text
  // alone would not catch it.
  fs::create_symlink(bin_.path / "outside", work / "out");

  // The query is the percent-encoded UTF-8 of the Korean file name copied above.
  auto doc = orch_->Call("GET", "/api/workspace/file?path=%EB%B3%B4%EA%B3%A0%EC%84%9C.docx");
  ASSERT_EQ(doc.status, 200) << doc.body;
  EXPECT_EQ(doc.Json().value("document", ""), "Word 문서");
  // Bold runs in the Word file come back as Markdown asterisks.
  EXPECT_THAT(doc.Json().value("content", ""), HasSubstr("**"));
  auto deck = orch_->Call("GET", "/api/workspace/file?path=deck.pptx").Json();
  EXPECT_EQ(deck.value("document", ""), "PowerPoint 문서");
  EXPECT_EQ(deck.value("binary", false), true);

  // A plain client is used so the response headers can be read; it therefore has to send the token
  // and Host itself.
  httplib::Client c("127.0.0.1", orch_->port());
  auto raw = c.Get("/api/workspace/file?path=a%20b.png&raw=1",
                   {{"X-Dovrik-Token", kToken}, {"Host", orch_->host()}});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200);
  EXPECT_EQ(raw->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(raw->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(raw->body, testkit::ReadFile(work / "a b.png"));

  // Three ways out of the folder: a parent step, the symlink, and an absolute path hidden by
  // percent-encoding.
  for (std::string path : {"../x.txt", "out/secret.txt", "%2Fetc%2Fpasswd"}) {
    auto r = orch_->Call("GET", "/api/workspace/file?path=" + path);
    EXPECT_EQ(r.status, 400) << path << r.body;
  }

  // Open hands the opener one file URI; reveal falls back to the folder without a file manager.
  Post("/api/workspace/open", {{"path", "보고서.docx"}}, 200);
  Post("/api/workspace/reveal", {{"path", "a b.png"}}, 200);
  std::string folder = "file://";
  for (char ch : work.string()) folder += ch == ' ' ? std::string("%20") : std::string(1, ch);
  // The opener is a separate process that may write after the reply has arrived, so the file is
  // polled. The newline after the folder keeps the URI of a file inside it from matching.
  EXPECT_TRUE(testkit::WaitUntil([&] {
    std::string seen = testkit::ReadFile(Opened());
    return seen.find("%EB%B3%B4%EA%B3%A0%EC%84%9C.docx\n") != std::string::npos &&
           seen.find(folder + "\n") != std::string::npos;
  })) << testkit::ReadFile(Opened());
  EXPECT_THAT(testkit::ReadFile(Opened()), StartsWith("file://"));
}

TEST_F(HistoryEditBlackbox, TwentyFiveClientLogPostsInAMinuteLogTwenty) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  int ok = 0, throttled = 0;
  for (int i = 0; i < 25; ++i) {
    auto r = orch_->Call("POST", "/api/clientlog",
                         json{{"kind", "error"},
                              {"where", "App"},
                              {"message", "실패 " + std::to_string(i) + "\n\x1b[0m"}}
                             .dump());
    std::string status = r.Json().value("status", "");
    // The comparisons add 0 or 1, so any other status counts towards neither total.
    ok += status == "ok";
    throttled += status == "throttled";
  }
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(throttled, 5);
  std::string err = orch_->Stderr();
  int lines = 0;
  // Throttled posts must leave no line in the log, so the lines are counted as well as the
  // replies.
  for (std::size_t at = err.find("clientlog[error] App: 실패 "); at != std::string::npos;
       at = err.find("clientlog[error] App: 실패 ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 20);
  // The newline and escape byte in the message end up as a single space, so one report cannot
  // spread over several log lines.
  EXPECT_THAT(err, HasSubstr("clientlog[error] App: 실패 0 [0m\n"));
  // 20 << 10 is 20480 characters, refused for its size with a 400 even though this minute's
  // allowance is already spent.
  auto big =
      orch_->Call("POST", "/api/clientlog", json{{"message", std::string(20 << 10, 'x')}}.dump());
  EXPECT_EQ(big.status, 400);

  auto preview = orch_->Call("GET", "/api/report").Json();
  // The fallback is true, so a missing field fails the check too.
  EXPECT_EQ(preview.value("can_send", true), false);
  EXPECT_EQ(preview.value("platform", ""), "linux");
  // Posts are numbered from 0, so 19 is the last of the twenty that were logged.
  EXPECT_THAT(preview.value("body", ""), HasSubstr("clientlog[error] App: 실패 19"));
  EXPECT_THAT(preview.value("body", ""), ::testing::Not(HasSubstr("sk-blackbox-history-5c2a")));
}

}  // namespace
}  // namespace dovrik::tasktest
