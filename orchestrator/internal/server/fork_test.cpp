/*
 * Tests forking and rewinding at two levels: forkPrefix is called directly, and the routes are
 * driven through the server's handler with in-memory requests. The fixture builds a server over a
 * memory store and, when asked, an engine working in a temporary folder. A test sets git_ if it
 * needs checkpoints, calls Launch, stores a task with its log, posts a request, and then checks
 * both the response and what the store holds. Entry ids are generated, so tests address entries
 * through the list that Store returns.
 */
#include "server/fork.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "engine/engine.h"
#include "hardeval/hardeval.h"
#include "harness/demo.h"
#include "history/store.h"
#include "server/server_test_util.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::server {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Answers without a person: Decide fails and DecidePermission rejects. The engine needs a gate to
// be built, and with this one a test cannot end up waiting for input.
class RejectingGate : public engine::HumanGate {
 public:
  base::Result<engine::GateAnswer> Decide(const base::Context&, const std::string&,
                                          const model::HumanReason&, std::int64_t) override {
    return base::Fail(base::Error("no user here"));
  }
  base::Result<model::HumanChoice> DecidePermission(const base::Context&, const std::string&,
                                                    const model::PermissionRequest&) override {
    return std::string(model::ChoiceReject);
  }
};

// Dereferences the result unchecked, so the payload must be one that NewEntry accepts. The entry's
// id is set here, before it is stored, which lets Store collect ids up front.
model::Entry Make(const std::string& task, std::int64_t turn, const char* lane, const char* type,
                  const auto& payload) {
  return *model::NewEntry(task, turn, lane, type, payload, model::Time::Now());
}
model::Entry Instruction(const std::string& task, std::int64_t turn, const std::string& text,
                         std::vector<std::string> attachments = {}) {
  return Make(task, turn, model::LaneUser, model::EntryUserInstruction,
              model::UserInstructionPayload{.text = text, .attachments = std::move(attachments)});
}
// The payload is plain JSON because these tests need a reply only as an entry that is not a user
// instruction.
model::Entry Reply(const std::string& task, std::int64_t turn) {
  return Make(task, turn, model::LaneAssistant, model::EntryAssistantMessage,
              base::OrderedJson{{"text", "ok"}});
}
// Here ref becomes the marker's detail, the value baselineOfTurn returns and a rewind hands to the
// engine.
model::Entry Baseline(const std::string& task, std::int64_t turn, const std::string& ref) {
  return Make(task, turn, model::LaneEngine, model::EntryEngineMarker,
              model::MarkerPayload{.kind = model::MarkerBaseline, .detail = ref});
}
// Sets just the two fields that decide a task's outcome; the others keep their defaults.
model::Turn TurnWith(const char* verdict, bool rolled_back = false) {
  model::Turn t;
  t.verdict = verdict;
  t.rolled_back = rolled_back;
  return t;
}

// A server over an in-memory history whose engine works in a folder of its own, with git
// checkpoints when git_ is set.
class ForkRewind : public ::testing::Test {
 protected:
  // The temporary path is made canonical before "work" is appended, so work_ holds no symbolic
  // links when it is stored as a task's repo_dir and compared with the engine's folder.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    work_ = fs::canonical(tmp_.path) / "work";
    fs::create_directories(work_);
  }
  // Must come before Store and Post, since it creates the store and the server. Without an engine
  // no builder is set, which is how a test reaches the branch where the folder cannot be reset at
  // all.
  void Launch(bool with_engine = true) {
    store_ = history::Store::NewMemoryStore();
    Options o{.store = store_};
    if (with_engine) {
      // Captures the fixture and reads git_, work_ and store_ when it is called, so git_ has to be
      // set before Launch.
      o.builder = [this](const config::Settings&) -> base::Result<BuildResult> {
        BuildResult b;
        b.info["repo_dir"] = work_.string();
        // Stays null unless git_ is set, which gives an engine without checkpoints.
        std::shared_ptr<checkpoint::Checkpointer> ckpt;
        if (git_) {
          auto made = checkpoint::Checkpointer::New(base::Context::Background(), work_.string());
          if (!made) return base::Fail(made.error());
          ckpt = *made;
        }
        std::shared_ptr<harness::Harness> hrn(harness::NewDemoHarness(work_).release());
        auto hard = std::make_shared<const hardeval::Runner>(
            hardeval::NewRunner(work_.string(), std::chrono::seconds(30), {}));
        // The engine gets the same store_ as the server, so both work on one history.
        b.engine = engine::Engine::New({}, hrn, hard, ckpt, work_.string(),
                                       std::make_shared<RejectingGate>(), store_);
        return b;
      };
    }
    server_ = NewServer(std::move(o));
  }
  // Calls the handler directly, with no socket. The request carries a host and a token header, and
  // passes through routing like any other, so the path in each test matters.
  ResponseRecorder Post(const std::string& path, const std::string& body) {
    ResponseRecorder w;
    Request r = Req("POST", path, {{"Host", kHost}, {"X-Dovrik-Token", kLaunch}});
    r.SetBodyForTests(body);
    server_->Handler()(w, r);
    return w;
  }
  // Parses with exceptions turned off: a body that is not JSON gives a discarded value instead of
  // throwing here.
  static base::Json Body(const ResponseRecorder& w) {
    return base::Json::parse(w.body(), nullptr, false);
  }
  // Falls back to the whole body when there is no "error" key, so a failed comparison prints what
  // the server really sent.
  static std::string ErrorOf(const ResponseRecorder& w) { return Body(w).value("error", w.body()); }
  // Stores the task and its log; gives the entries' ids.
  std::vector<std::string> Store(const model::Task& t, std::vector<model::Entry> entries) {
    store_->TaskUpdated(t);
    std::vector<std::string> ids;
    for (auto& e : entries) {
      // The id is saved before the entry is moved into the store; after the move it could no
      // longer be read.
      ids.push_back(e.id);
      store_->Emit(std::move(e));
    }
    return ids;
  }
  std::vector<std::string> IDs(const std::string& task) {
    std::vector<std::string> out;
    for (const auto& e : store_->Entries(task)) out.push_back(e.id);
    return out;
  }

  // Members are destroyed in reverse order, so server_, whose builder points back at this fixture,
  // goes before the store and the folder it uses.
  testkit::TempDir tmp_;
  fs::path work_;
  // Off by default, so tests that do not need checkpoints run on machines without git.
  bool git_ = false;
  std::shared_ptr<history::Store> store_;
  std::shared_ptr<Server> server_;
};

// Checks the cut without a server. Every chat entry is in turn 0, so a cut by turn would keep
// nothing or everything; the counts 2 and 3 can come only from a cut by position.
TEST(ForkPrefix, ChatsCutByPositionCodeTasksBetweenTurns) {
  model::Task chat{.id = "c", .kind = model::KindChat};
  std::vector<model::Entry> log = {Instruction("c", 0, "a"), Reply("c", 0),
                                   Instruction("c", 0, "b"), Reply("c", 0)};
  EXPECT_EQ(forkPrefix(chat, log, 2, false).entries.size(), 2u);
  EXPECT_EQ(forkPrefix(chat, log, 2, true).entries.size(), 3u);
  EXPECT_EQ(forkPrefix(chat, log, 2, true).turns, 0);

  model::Task code{.id = "k", .kind = model::KindCode};
  code.turns = {TurnWith(model::VerdictApproved), TurnWith(model::VerdictApproved),
                TurnWith(model::VerdictApproved)};
  // Six entries in turns 0, 0, 1, 2, 3, 3, matching three recorded turns.
  std::vector<model::Entry> turns = {
      Instruction("k", 0, "go"),   Baseline("k", 0, "b0"), Reply("k", 1), Reply("k", 2),
      Instruction("k", 3, "more"), Reply("k", 3)};
  // Entry 3 is in turn 2: the exclusive cut copies the three entries below turn 2 and keeps one
  // turn, the inclusive one copies four and keeps two. Entry 0 would keep -1 turns and is clamped
  // to 0. Entry 5, inclusive, gives b = 4, so all six entries and all three turns stay.
  struct Case {
    std::size_t at;
    bool inclusive;
    std::size_t copied;
    std::int64_t turns;
  } cases[] = {
      {.at = 3, .inclusive = false, .copied = 3, .turns = 1},
      {.at = 3, .inclusive = true, .copied = 4, .turns = 2},
      {.at = 0, .inclusive = false, .copied = 0, .turns = 0},
      {.at = 5, .inclusive = true, .copied = 6, .turns = 3},
  };
  for (const auto& c : cases) {
    auto cut = forkPrefix(code, turns, c.at, c.inclusive);
    EXPECT_EQ(cut.entries.size(), c.copied) << c.at << c.inclusive;
    EXPECT_EQ(cut.turns, c.turns) << c.at << c.inclusive;
  }
}

// Covers a chat fork from start to end: what is copied, what is reset, and that the source log
// keeps its entries.
TEST_F(ForkRewind, AForkCopiesTheBeginningWithNewIdsAndMarksTheTitleOnce) {
  Launch();
  // The instruction already carries the fork mark, and the session, cost and context fields are
  // not empty, so the checks below fail if the mark is doubled or a reset is forgotten.
  model::Task t{.id = "chat1",
                .kind = model::KindChat,
                .session_id = "s1",
                .session_ids = {"s1"},
                .instruction = "(분기) 보고서 만들어 줘",
                .final_outcome = model::OutcomePending,
                .cost_usd = 0.5,
                .context_tokens = 900,
                .parent_id = "p",
                .title = "보고서"};
  t.tokens.prompt = 10;
  auto ids = Store(t, {Instruction("chat1", 0, "보고서 만들어 줘"), Reply("chat1", 0),
                       Instruction("chat1", 0, "표도 넣어 줘", {"a.csv"}), Reply("chat1", 0)});

  // Names the second instruction without "inclusive", which then defaults to false: the two
  // entries before it are copied and its text and attachment come back as the draft.
  auto w = Post("/api/tasks/chat1/fork", R"({"at":")" + ids[2] + R"("})");
  ASSERT_EQ(w.status(), 201) << w.body();
  auto j = Body(w);
  EXPECT_EQ(j["copied"], 2);
  EXPECT_EQ(j["restore"], base::Json::parse(R"({"text":"표도 넣어 줘","attachments":["a.csv"]})"));
  std::string id = j["task_id"];
  auto copy = store_->Task(id);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->instruction, "(분기) 보고서 만들어 줘");
  EXPECT_TRUE(copy->session_id.empty() && copy->session_ids.empty());
  EXPECT_EQ(copy->tokens, model::TokenUsage{});
  EXPECT_EQ(copy->cost_usd, 0);
  EXPECT_EQ(copy->context_tokens, 0);
  // parent_id and title are not reset by the fork, so they must match the source task.
  EXPECT_EQ(copy->parent_id, "p");
  EXPECT_EQ(copy->title, "보고서");
  auto copied = store_->Entries(id);
  ASSERT_EQ(copied.size(), 2u);
  for (std::size_t i = 0; i < copied.size(); ++i) {
    // Copies need ids of their own, while the payload must stay the same as in the source entry.
    EXPECT_NE(copied[i].id, ids[i]);
    EXPECT_EQ(copied[i].payload, store_->Entries("chat1")[i].payload);
  }
  // The original is as it was.
  EXPECT_THAT(IDs("chat1"), ElementsAreArray(ids));

  // With inclusive set the instruction is itself in the copy, so three entries are copied and no
  // draft is offered.
  j = Body(Post("/api/tasks/chat1/fork", R"({"at":")" + ids[2] + R"(","inclusive":true})"));
  EXPECT_EQ(j["copied"], 3);
  EXPECT_FALSE(j.contains("restore"));
}

// The source task is stored as approved each time, so an outcome that was merely copied would fail
// the unapproved and pending cases.
TEST_F(ForkRewind, AForkedCodeTaskTakesItsOutcomeFromItsLastKeptTurn) {
  Launch();
  // The fork point is the reply of turn 2: exclusive keeps one recorded turn, inclusive keeps two.
  // In the last case the kept turn is approved but rolled back, which must count as unapproved.
  struct Case {
    std::vector<model::Turn> turns;
    bool inclusive;
    std::string outcome;
    std::size_t kept;
  } cases[] = {
      {.turns = {TurnWith(model::VerdictApproved), TurnWith("rejected")},
       .inclusive = false,
       .outcome = model::OutcomeApproved,
       .kept = 1},
      {.turns = {TurnWith(model::VerdictApproved), TurnWith("rejected")},
       .inclusive = true,
       .outcome = model::OutcomeUnapproved,
       .kept = 2},
      {.turns = {TurnWith(model::VerdictApproved, true), TurnWith(model::VerdictApproved)},
       .inclusive = false,
       .outcome = model::OutcomeUnapproved,
       .kept = 1},
  };
  // The cases reuse one task id, so the checks look only at the outcome and the turn count, not at
  // how many entries were copied.
  for (const auto& c : cases) {
    model::Task t{.id = "code1", .kind = model::KindCode, .final_outcome = model::OutcomeApproved};
    t.turns = c.turns;
    auto ids = Store(t, {Instruction("code1", 0, "go"), Reply("code1", 1), Reply("code1", 2)});
    auto j = Body(Post("/api/tasks/code1/fork", R"({"at":")" + ids[2] + R"(","inclusive":)" +
                                                    (c.inclusive ? "true" : "false") + "}"));
    auto copy = store_->Task(j.value("task_id", ""));
    ASSERT_TRUE(copy) << j.dump();
    EXPECT_EQ(copy->final_outcome, c.outcome);
    EXPECT_EQ(copy->turns.size(), c.kept);
  }
  // Nothing kept: pending.
  model::Task t{.id = "code2", .kind = model::KindCode, .final_outcome = model::OutcomeApproved};
  t.turns = {TurnWith(model::VerdictApproved)};
  auto ids = Store(t, {Instruction("code2", 0, "go"), Reply("code2", 1)});
  // Forking at the instruction of turn 0 leaves no entries and no turns, so the task's approval
  // must not carry over.
  auto j = Body(Post("/api/tasks/code2/fork", R"({"at":")" + ids[0] + R"("})"));
  EXPECT_EQ(j["copied"], 0);
  EXPECT_EQ(store_->Task(j.value("task_id", ""))->final_outcome, model::OutcomePending);
}

// Rewinds the same task twice, so the second request also proves that the first left a log and a
// task that can be cut again.
TEST_F(ForkRewind, RewindCutsAtAUserInstructionAndEndsTheCodeTaskThere) {
  Launch();
  model::Task t{.id = "code1",
                .kind = model::KindCode,
                .session_id = "s2",
                .session_ids = {"s1", "s2"},
                .repo_dir = work_.string(),
                .final_outcome = model::OutcomeApproved};
  t.turns = {TurnWith(model::VerdictApproved), TurnWith("rejected")};
  auto ids = Store(t, {Instruction("code1", 0, "go", {"spec.md"}), Reply("code1", 1),
                       Instruction("code1", 2, "more"), Reply("code1", 2)});

  // Names an assistant reply; only a user instruction is accepted as the point to go back to.
  auto w = Post("/api/tasks/code1/rewind", R"({"at":")" + ids[1] + R"("})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(ErrorOf(w), "되돌리기는 내 메시지에서만 할 수 있어요");

  // Removes the instruction of turn 2 and its reply. One recorded turn remains, the approved one,
  // so the outcome stays approved although the rejected turn was the last.
  w = Post("/api/tasks/code1/rewind", R"({"at":")" + ids[2] + R"("})");
  ASSERT_EQ(w.status(), 200) << w.body();
  // Compares the exact text, which pins the key order and the closing newline, and shows that no
  // files_ keys appear when the folder was not touched.
  EXPECT_EQ(w.body(), R"({"removed":2,"restore":{"text":"more"}})"
                      "\n");
  auto now = store_->Task("code1");
  EXPECT_EQ(now->turns.size(), 1u);
  EXPECT_EQ(now->final_outcome, model::OutcomeApproved);
  EXPECT_EQ(now->session_id, "");
  // The list of past sessions survives a rewind; only the current session_id is emptied.
  EXPECT_THAT(now->session_ids, ElementsAre("s1", "s2"));

  // Going back to the first instruction empties the log but keeps the task itself, now pending and
  // without turns.
  w = Post("/api/tasks/code1/rewind", R"({"at":")" + ids[0] + R"(","files":false})");
  EXPECT_EQ(w.body(), R"({"removed":2,"restore":{"text":"go","attachments":["spec.md"]}})"
                      "\n");
  EXPECT_THAT(IDs("code1"), IsEmpty());
  EXPECT_THAT(store_->Task("code1")->turns, IsEmpty());
  EXPECT_EQ(store_->Task("code1")->final_outcome, model::OutcomePending);
}

// Needs git, because without checkpoints the engine is refused before the search for a baseline
// and k2 would get a different message.
TEST_F(ForkRewind, FilesAreIgnoredForAChatAndRefusedWhenTheFolderCannotBeRewound) {
  git_ = checkpoint::GitInstalled();
  if (!git_) GTEST_SKIP() << "git is not installed";
  Launch();
  model::Task chat{.id = "chat1", .kind = model::KindChat, .final_outcome = model::OutcomePending};
  auto chat_ids = Store(chat, {Instruction("chat1", 0, "hi"), Reply("chat1", 0)});
  EXPECT_EQ(
      Post("/api/tasks/chat1/rewind", R"({"at":")" + chat_ids[0] + R"(","files":true})").body(),
      R"({"removed":2,"restore":{"text":"hi"}})"
      "\n");

  // This task does have a baseline marker, but its folder differs from the engine's. The folder is
  // compared before the marker is looked up, so the reset stops there and the made-up ref is never
  // used.
  const std::string elsewhere = (tmp_.path / "elsewhere").string();
  model::Task there{.id = "k1", .kind = model::KindCode, .repo_dir = elsewhere};
  auto there_ids =
      Store(there, {Instruction("k1", 0, "go"), Baseline("k1", 0, std::string(40, 'a'))});
  // The folder matches here, but the log has no baseline marker, so this one gets as far as the
  // last check.
  model::Task here{.id = "k2", .kind = model::KindCode, .repo_dir = work_.string()};
  auto here_ids = Store(here, {Instruction("k2", 0, "go"), Reply("k2", 1)});
  struct Case {
    std::string task, at;
    int status;
    std::string error;
  } cases[] = {
      {.task = "k1",
       .at = there_ids[0],
       .status = 409,
       .error = "이 대화의 작업 폴더(" + elsewhere + ")로 바꾼 뒤 되돌릴 수 있어요"},
      {.task = "k2",
       .at = here_ids[0],
       .status = 409,
       .error =
           "이 지시의 턴에는 체크포인트가 없어 작업 폴더를 되돌릴 수 없어요 — 대화만 되돌릴 수 "
           "있어요"},
      {.task = "k2", .at = "nope", .status = 404, .error = "entry nope not in task k2"},
      {.task = "nope", .at = "x", .status = 404, .error = "task nope not found"},
  };
  for (const auto& c : cases) {
    auto w = Post("/api/tasks/" + c.task + "/rewind", R"({"at":")" + c.at + R"(","files":true})");
    EXPECT_EQ(w.status(), c.status) << c.task;
    EXPECT_EQ(ErrorOf(w), c.error) << c.task;
  }
  // Nothing was cut.
  EXPECT_THAT(IDs("k1"), ElementsAreArray(there_ids));
  EXPECT_THAT(IDs("k2"), ElementsAreArray(here_ids));
  // The body is parsed before the task is looked up. rfind with position 0 tests for a prefix,
  // which leaves the parser's own wording free to change.
  EXPECT_EQ(ErrorOf(Post("/api/tasks/k2/rewind", "{")).rfind("invalid body: ", 0), 0u);
}

// The task has no repo_dir, so the folder comparison is skipped and the missing engine is what
// refuses the request. The second request omits "files" and succeeds, which also shows that the
// refusal left the entry in place.
TEST_F(ForkRewind, WithoutAnEngineOnlyTheConversationRewinds) {
  Launch(/*with_engine=*/false);
  model::Task t{.id = "k", .kind = model::KindCode};
  auto ids = Store(t, {Instruction("k", 0, "go"), Baseline("k", 0, std::string(40, 'a'))});
  auto w = Post("/api/tasks/k/rewind", R"({"at":")" + ids[0] + R"(","files":true})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(ErrorOf(w), "git 이 없어 작업 폴더를 되돌릴 수 없어요 — 대화만 되돌릴 수 있어요");
  EXPECT_EQ(Post("/api/tasks/k/rewind", R"({"at":")" + ids[0] + R"("})").status(), 200);
}

// Claims stand in for real runs: each lasts as long as its block's run variable, so the first is
// gone before the second is taken.
TEST_F(ForkRewind, TheRunningTaskIsNeitherForkedNorRewoundNorItsFolderResetUnderAnotherRun) {
  Launch();
  model::Task t{.id = "k", .kind = model::KindCode, .repo_dir = work_.string()};
  auto ids = Store(t, {Instruction("k", 0, "go")});
  model::Task other{.id = "o", .kind = model::KindChat};
  Store(other, {});
  {
    auto run = server_->Runs().Claim("k");
    ASSERT_TRUE(run);
    // With the task itself running, both routes are refused by taskForEdit, before the log is
    // read.
    for (std::string route : {"fork", "rewind"}) {
      auto w = Post("/api/tasks/k/" + route, R"({"at":")" + ids[0] + R"("})");
      EXPECT_EQ(w.status(), 409) << route;
      EXPECT_EQ(ErrorOf(w), "task is running") << route;
    }
  }
  {
    auto run = server_->Runs().Claim("o");
    ASSERT_TRUE(run);
    // Here k is idle and passes taskForEdit, so it is the callback given to HoldForDelete that
    // refuses, because another task runs and files are to be reset.
    auto w = Post("/api/tasks/k/rewind", R"({"at":")" + ids[0] + R"(","files":true})");
    EXPECT_EQ(w.status(), 409);
    EXPECT_EQ(ErrorOf(w), "다른 작업이 도는 동안에는 작업 폴더를 되돌릴 수 없어요");
    EXPECT_THAT(IDs("k"), ElementsAreArray(ids));
  }
}

}  // namespace
}  // namespace dovrik::server
