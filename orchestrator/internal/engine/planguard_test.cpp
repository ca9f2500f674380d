/*
 * Runs whole engine turns against a scripted fake harness and checks how the plan guard reacts:
 * which prompts go out, which plan markers reach the sink and what the plan store holds
 * afterwards. The scripts given to AddRun are used one per turn, in order, and one may carry a
 * callback that changes the plan as the agent's tool call would. Store, harness and sink belong to
 * the fixture and are shared with the engine, so a test reads its results from them once Run has
 * returned. The last two tests start no run: one asks the guard directly, the other checks the
 * path, size, inventory and prompt functions.
 */
#include "engine/planguard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/producer.h"
#include "engine/turn_test_util.h"
#include "fake_harness.h"
#include "testkit/files.h"
#include "testkit/recording_sink.h"
#include "testkit/tempdir.h"
#include "workplan/store.h"

namespace dovrik::engine {
namespace {

using harness::Event;
using harness::MustEvent;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using turntest::EndGate;
using turntest::Idle;
using turntest::kReport;
using turntest::Msg;

// The path goes into the list as well as into file, so editedFile answers from the list here and
// skips a plan path found in it.
Event Edit(std::string path, std::string message) {
  harness::FileEditPayload p;
  p.file = path;
  p.files = {path};
  p.message_id = std::move(message);
  return MustEvent(harness::EventFileEdited, p);
}
// An edit as the agent's write call reports it: the file alone, without the step's file list.
Event FileOnly(std::string path, std::string message) {
  harness::FileEditPayload p;
  p.file = std::move(path);
  p.message_id = std::move(message);
  return MustEvent(harness::EventFileEdited, p);
}
// The message id matters as much as the name: the tests use it to put a call in the same message
// as the report or in a later one.
Event Tool(std::string name, std::string message) {
  harness::ToolRunPayload p;
  p.tool = std::move(name);
  p.message_id = std::move(message);
  return MustEvent(harness::EventToolRun, p);
}

// The engine's view of the plans, straight over a store (the local API's own book adds the kin
// rule, which these tests do not need).
class StoreBook : public PlanBook {
 public:
  // The store is borrowed, not owned, so it has to outlive each engine that holds this book.
  explicit StoreBook(workplan::Store& s) : s_(s) {}
  bool Active(const std::string& f) override { return s_.Active(f); }
  int Boxes(const std::string& f) override { return static_cast<int>(s_.Boxes(f)); }
  std::int64_t Seq(const std::string& f) override { return s_.Seq(f); }
  std::int64_t ClaimSeq(const std::string& f, const std::string& t) override {
    return s_.ClaimSeq(f, t);
  }
  std::int64_t ReportSeq(const std::string& f, const std::string& t) override {
    return s_.ReportSeq(f, t);
  }
  std::optional<std::pair<std::string, std::string>> Held(const std::string& f,
                                                          const std::string& t) override {
    // No box held is a normal answer and is passed on as nullopt; otherwise the id and title are
    // what the engine gets.
    auto b = s_.Held(f, t);
    if (!b) return std::nullopt;
    return std::pair(b->id, b->title);
  }
  Result<std::string> AutoClaim(const std::string& f, const std::string& t,
                                const std::string& text) override {
    return s_.AutoClaim(f, t, text);
  }
  Result<bool> AutoNote(const std::string& f, const std::string& t,
                        const std::string& note) override {
    return s_.AutoNote(f, t, note);
  }
  std::optional<std::pair<std::string, std::string>> Delegate(const std::string&,
                                                              const std::string&,
                                                              const std::string&,
                                                              const std::string&) override {
    // These tests hand no box to a sub-session, so this and Delegated below answer that there is
    // nothing.
    return std::nullopt;
  }
  std::vector<DelegatedBox> Delegated(const std::string&, const std::string&) override {
    return {};
  }

 private:
  workplan::Store& s_;
};

class PlanGuardTest : public testing::Test {
 protected:
  // The new plan has no boxes yet, but it is what puts the folder under the guard; the exemption
  // test below shows that a folder without one is not guarded.
  void SetUp() override { ASSERT_TRUE(plans_.Create(Dir())); }
  std::string Dir() const { return dir_.path.string(); }
  // Each call builds a new engine over the same store, harness and sink, with the temporary folder
  // as its work folder.
  std::shared_ptr<Engine> Make() {
    Options o;
    o.Plans = std::make_shared<StoreBook>(plans_);
    return Engine::New(o, fake_, nullptr, nullptr, Dir(), std::make_shared<EndGate>(), sink_);
  }
  // What the tool server does for the agent's plan_start and plan_report.
  std::function<Status()> Claims(std::string title) {
    // The callback runs later, during a scripted turn, so it keeps its own copy of the title and a
    // pointer to the fixture.
    return [this, title] {
      auto b = plans_.Apply(
          Dir(), kTask, workplan::Record::kClaim,
          [&](const workplan::Plan& p, const workplan::IDSource& ids) -> Result<workplan::Changed> {
            // Adding and claiming happen inside one Apply, so the store is not left with a box
            // that nobody holds if the claim fails.
            std::string id = ids();
            workplan::Patch patch;
            patch.title = title;
            auto added = p.Add(id, patch, std::chrono::system_clock::now());
            if (!added) return base::Fail(added.error());
            // The claim is made on the plan that Add returned, because p is the plan from before
            // and does not contain the new box.
            return added->plan.Claim(id, kTask, std::chrono::system_clock::now());
          });
      return b ? Status() : Status(base::Fail(b.error()));
    };
  }
  std::function<Status()> Reports() {
    return [this] {
      auto b = plans_.Apply(
          Dir(), kTask, workplan::Record::kReport,
          [&](const workplan::Plan& p, const workplan::IDSource&) -> Result<workplan::Changed> {
            workplan::Patch patch;
            patch.comment = "끝";
            // The task must already have a box when this runs, since the answer of Mine is used
            // directly. A script with Reports therefore has to follow one with Claims.
            return p.ReportWith(p.Mine(kTask)->id, kTask, {}, workplan::kDone, patch,
                                std::chrono::system_clock::now());
          });
      return b ? Status() : Status(base::Fail(b.error()));
    };
  }
  // The instruction is also what the first test expects as the box title when the app has to claim
  // for the agent, so changing it means changing that test.
  Result<model::Task> Run() {
    return Make()->RunTask(
        Context::Background(),
        {.id = kTask, .instruction = "로그인 화면을 만들어 줘", .mode = model::ModeAuto});
  }
  // Entries that do not decode as markers, and markers of other kinds, are left out, so an empty
  // result says that the guard complained about nothing, not that the sink is empty.
  std::vector<std::pair<std::string, std::string>> PlanMarkers() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : sink_->Entries()) {
      auto m = model::DecodePayload<model::MarkerPayload>(e);
      if (m && m->kind.starts_with("plan-")) out.emplace_back(m->kind, m->detail);
    }
    return out;
  }
  // One prompt is one started turn, so the size of this list is how the tests count the guard's
  // extra turns.
  std::vector<std::string> Prompts() const {
    std::vector<std::string> out;
    for (const auto& p : fake_->Prompts()) out.push_back(p.Prompt);
    return out;
  }

  static constexpr const char* kTask = "t1";
  // Declared first and so destroyed last, after the store and the fakes that were used with the
  // folder.
  testkit::TempDir dir_;
  workplan::Store plans_;
  std::shared_ptr<fakes::FakeHarness> fake_ = std::make_shared<fakes::FakeHarness>();
  std::shared_ptr<testkit::RecordingSink> sink_ = std::make_shared<testkit::RecordingSink>();
};

// None of the five scripts has a callback, so the agent never touches the plan: two check-in
// turns, the work turn and two check-out turns all pass without effect.
TEST_F(PlanGuardTest, ATurnThatNeverClaimsNorReportsIsCaughtAndRecorded) {
  fake_->AddRun({Msg("알겠어요"), Idle()});
  fake_->AddRun({Msg("알겠어요"), Idle()});
  // The completion report in this turn's text is no report on the plan, so the check-out still
  // follows.
  fake_->AddRun({Edit("a.txt", "m1"), Msg(kReport), Idle()});
  fake_->AddRun({Msg("네"), Idle()});
  fake_->AddRun({Msg("네"), Idle()});
  ASSERT_TRUE(Run());
  auto prompts = Prompts();
  // Two check-ins, one work turn and two check-outs make 5; a third try in either phase would make
  // it 6.
  ASSERT_EQ(prompts.size(), 5u);
  EXPECT_THAT(prompts[0], StartsWith("[Plan check-in — before you start]\n"));
  EXPECT_THAT(prompts[0], HasSubstr("(for reference only — do not act on it yet):\n로그인 화면을 "
                                    "만들어 줘"));
  EXPECT_THAT(prompts[1], StartsWith("[Plan check-in]\n"));
  // The box can only come from the app here, and it must exist before the work turn, whose prompt
  // names its id.
  auto held = plans_.Held(Dir(), kTask);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->title, "로그인 화면을 만들어 줘");
  EXPECT_THAT(prompts[2], HasSubstr("Work plan: this workspace is run plan-first and this session "
                                    "holds box " +
                                    held->id + " \"로그인 화면을 만들어 줘\". "));
  EXPECT_THAT(prompts[3], StartsWith("[Plan check-out — before this turn closes]\n"));
  EXPECT_THAT(prompts[4], StartsWith("[Plan check-out]\n"));
  EXPECT_THAT(
      PlanMarkers(),
      ElementsAre(std::pair<std::string, std::string>(
                      "plan-start-missing",
                      "모델이 계획에 이 작업을 등록하지 않아 앱이 대신 박스를 만들었습니다."),
                  std::pair<std::string, std::string>(
                      "plan-report-missing",
                      "모델이 작업 뒤 계획을 갱신하지 않았습니다 — 박스의 상태는 그대로이고, "
                      "코멘트에 누락을 적어 두었습니다.")));
  auto snap = plans_.Get(Dir());
  // The missing report is kept in the plan itself as well as in the marker, so it can be seen
  // without the conversation.
  EXPECT_EQ(snap->plan->boxes[0].comment, kOwnReportMissing);
}

TEST_F(PlanGuardTest, AnAgentThatClaimsAndReportsTurnsNoExtraTurns) {
  // The callback makes the claim, not the tool event: later tests claim with no tool event at all
  // and pass the check-in just the same.
  fake_->AddRun({Tool("dovrik_plan_read", "m0"), Msg("맡았어요"), Idle()}, Claims("로그인"));
  // Two things after the report must not count as work. The bash call shares message m2 with the
  // report, and the edit in m3 is the plan's temporary file, which isPlanFilePath recognizes once
  // ".tmp-123" is cut off.
  fake_->AddRun({Edit("a.txt", "m1"), Tool("dovrik_plan_report", "m2"), Tool("bash", "m2"),
                 Edit(".dovrik/plan.json.tmp-123", "m3"), Msg(kReport), Idle()},
                Reports());
  ASSERT_TRUE(Run());
  // One check-in and one work turn, with no second try in either phase.
  EXPECT_EQ(Prompts().size(), 2u);
  EXPECT_TRUE(PlanMarkers().empty());
  EXPECT_EQ(plans_.Get(Dir())->plan->boxes[0].status, workplan::kDone);
}

// An edit after the report is work whether a call names its file alone or the step's list names
// it, unless it is the plan file or part of the report's own message.
TEST_F(PlanGuardTest, EditsAfterTheReportAreWorkButThePlanFileAndTheReportsOwnMessage) {
  struct Case {
    const char* name;
    Event edit;
    bool extra_turn;  // whether the edit after the report asks for another report
  };
  // The report is always made in m2, so m2 stands for the report's own message and m3 for a later
  // one. Each path form is tried with the plan file, with m2 and with m3, and only an ordinary
  // file in m3 asks for more.
  const Case cases[] = {
      {"plan file alone", FileOnly("/w/.dovrik/plan.json", "m3"), false},
      {"file alone, the report's message", FileOnly("/w/a.txt", "m2"), false},
      {"file alone, later message", FileOnly("/w/a.txt", "m3"), true},
      {"list with the plan file", Edit("/w/.dovrik/plan.json", "m3"), false},
      {"list, the report's message", Edit("/w/a.txt", "m2"), false},
      {"list, later message", Edit("/w/a.txt", "m3"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps one case's box and prompts out of the next. TestBody is
    // needed because testing::Test leaves it abstract, and the using lines open the protected
    // members to the loop.
    struct Fresh : PlanGuardTest {
      void TestBody() override {}
      using PlanGuardTest::Claims;
      using PlanGuardTest::fake_;
      using PlanGuardTest::Prompts;
      using PlanGuardTest::Reports;
      using PlanGuardTest::Run;
      using PlanGuardTest::SetUp;
    } f;
    // The framework calls SetUp only on fixtures it creates itself, so here it is called by hand;
    // without it there would be no plan to guard.
    f.SetUp();
    f.fake_->AddRun({Msg("맡았어요"), Idle()}, f.Claims("로그인"));
    f.fake_->AddRun({Tool("dovrik_plan_report", "m2"), c.edit, Msg(kReport), Idle()}, f.Reports());
    // Used only when the guard asks again; in the other cases this script stays unplayed and the
    // count is 2.
    f.fake_->AddRun({Msg("네"), Idle()}, f.Reports());
    ASSERT_TRUE(f.Run());
    auto prompts = f.Prompts();
    ASSERT_EQ(prompts.size(), c.extra_turn ? 3u : 2u);
    if (c.extra_turn) {
      EXPECT_THAT(prompts[2], StartsWith("[Plan check-out — before this turn closes]\n"));
    }
  }
}

TEST_F(PlanGuardTest, WorkAfterTheReportInALaterMessageNeedsAnotherReport) {
  fake_->AddRun({Msg("맡았어요"), Idle()}, Claims("로그인"));
  // A command counts as work just as an edit does: the same bash call in m2 was ignored above,
  // while in m3 it makes the first report out of date.
  fake_->AddRun({Tool("dovrik_plan_report", "m2"), Tool("bash", "m3"), Msg(kReport), Idle()},
                Reports());
  fake_->AddRun({Msg("네"), Idle()}, Reports());
  ASSERT_TRUE(Run());
  auto prompts = Prompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_THAT(prompts[2], StartsWith("[Plan check-out — before this turn closes]\n"));
  // The second report came within the allowed extra turns, so the omission is not recorded.
  EXPECT_TRUE(PlanMarkers().empty());
}

TEST_F(PlanGuardTest, APlanBootstrapRunIsExemptUntilItsPlanHasBoxes) {
  auto e = Make();
  auto guards = NewPlanGuards(*e);
  model::Task t;
  t.id = kTask;
  t.kind = model::KindCode;
  t.repo_dir = Dir();
  t.plan_bootstrap = true;
  EXPECT_TRUE(guards->planExempt(t));
  // Exempt and guarded are separate answers: a bootstrap run in a folder with a plan is both at
  // once.
  EXPECT_TRUE(guards->planGuard(t));
  // The first box ends the exemption although plan_bootstrap is still set on the task.
  ASSERT_TRUE(plans_.AutoClaim(Dir(), kTask, "x"));
  EXPECT_FALSE(guards->planExempt(t));
  EXPECT_TRUE(guards->holdsBox(t));
  t.kind = model::KindChat;
  EXPECT_FALSE(guards->planGuard(t));
  t.kind = model::KindCode;
  t.repo_dir = (dir_.path / "elsewhere").string();
  EXPECT_FALSE(guards->planGuard(t));
}

TEST(PlanManifest, SizesPathsAndTheInventory) {
  struct {
    std::int64_t n;
    // The unit changes exactly at 1024 and 1048576 bytes, not after rounding: 1048575 is 1023.999
    // KB, which prints as "1024.0 KB" and not as "1.0 MB".
    std::string text;
  } sizes[] = {{1023, "1023 B"}, {1024, "1.0 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}};
  for (const auto& c : sizes) EXPECT_EQ(humanSize(c.n), c.text);

  struct {
    std::string path;
    // The folder must be a whole path segment, so "x.dovrik" fails, and only a ".tmp-" ending is
    // cut off, so "plan.jsonx" fails too.
    bool plan;
  } paths[] = {{".dovrik/plan.json", true},       {"/w/.dovrik/plan.json", true},
               {"sub\\.dovrik\\plan.json", true}, {".dovrik/plan.json.tmp-8812", true},
               {"x.dovrik/plan.json", false},     {".dovrik/plan.jsonx", false},
               {" .dovrik/plan.json ", true}};
  for (const auto& c : paths) EXPECT_EQ(isPlanFilePath(c.path), c.plan) << c.path;

  // DocCount 5 less the 2 listed gives the "3 more" line, and 4 sessions with one title show that
  // the number in brackets is the total, not the number of titles.
  PlanManifest m{.HasDocs = true,
                 .Docs = {{"README.md", 600, true}, {"docs/a.md", 2048, false}},
                 .DocCount = 5,
                 .Files = 3,
                 .Commits = 2,
                 .Titles = {"첫 \"작업\""},
                 .Sessions = 4,
                 .Truncated = true};
  EXPECT_EQ(found(m),
            "- Planning/status documents: README.md (600 B)\n"
            "- Other documents: docs/a.md (2.0 KB)\n"
            "- …and 3 more documents not listed here\n"
            "- Other files: 3 · git commits: 2\n"
            "- Earlier conversations in this app for this folder (4): \"첫 \\\"작업\\\"\"\n"
            "- (The folder is large: the app stopped counting early, so these numbers are lower "
            "bounds.)\n");
  // The lines on conversations and on a large folder are left out when there is nothing to say,
  // while documents and counts are stated even at zero.
  EXPECT_EQ(found({}),
            "- Documents: none found at the top level or under a docs folder\n"
            "- Other files: 0 · git commits: 0\n");
  std::string docs = PlanBootstrapPrompt(m);
  EXPECT_THAT(docs, StartsWith("[Plan bootstrap — read, summarize, ask. Do not build the plan "
                               "yet]\n"));
  EXPECT_THAT(docs, HasSubstr("(names, sizes and counts only — the app read none of it):\n" +
                              found(m) + "\nDo this now:\n"));
  EXPECT_THAT(docs, HasSubstr("planning/status ones first"));
  // The flag alone picks the wording: the list in m still holds two documents, yet the prompt
  // turns to the git log.
  m.HasDocs = false;
  EXPECT_THAT(PlanBootstrapPrompt(m), HasSubstr("git log --oneline -20"));
}

}  // namespace
}  // namespace dovrik::engine
