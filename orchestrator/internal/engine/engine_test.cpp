/*
 * Runs the engine's task loop against a scripted agent, a scripted human gate and a recording
 * sink, then checks the entries, prompts, commits and task snapshots that come out. Tests queue
 * agent runs in the order the engine will ask for them, set options and checks, build the engine
 * with Make, and call RunTask or ContinueTask. The work folder, git commits and check commands are
 * real, so a verdict depends on which files a scripted run leaves on disk. Tests that stop a task
 * or watch it midway run the engine on a second thread and poll the fake, the gate or the sink
 * until a known point is reached.
 */
#include "engine/engine.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/thread_start.h"
#include "engine/turn_test_util.h"
#include "fake_harness.h"
#include "platform/process.h"
#include "testkit/files.h"
#include "testkit/recording_sink.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

namespace dovrik::engine {
namespace {

using namespace std::chrono_literals;
using harness::Event;
using harness::MustEvent;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testkit::IsOk;
using turntest::Idle;
using turntest::kReport;
using turntest::Msg;

// The payload carries the failure twice, as plain text and as the whole RunError, so a test can
// later compare the kind and the retryable flag the engine stored with the ones it sent in.
Event SessionError(const model::RunError& info) {
  return MustEvent(harness::EventSessionError, harness::ErrorPayload{info.message, info});
}
// The shortest run that ends in a usable report: one message holding the report, then idle. The
// idle event closes the turn, which is why tests that need a turn to stay open leave it out.
std::vector<Event> Complete() { return {Msg(kReport), Idle()}; }

// Answers the human gate from a script; without an answer left it waits for the context.
class ScriptedGate : public HumanGate {
 public:
  // One question the engine put to the gate. It is recorded whether or not an answer follows, so a
  // test can use its arrival as the sign that the engine has reached the gate.
  struct Asked {
    std::string task_id;
    std::string reason;
    std::int64_t turn = 0;
  };
  // Answers are handed out first in, first out. Queue them before the engine gets to the gate:
  // Decide looks at the queue once and then waits on the context alone, so an answer added later
  // does not wake it.
  void Add(std::string choice, std::string note = "") {
    std::lock_guard lock(mu_);
    answers_.push_back({std::move(choice), std::move(note)});
  }
  // Notes the question first, then takes the next scripted answer. With the queue empty it blocks
  // until the context ends and returns the context's error, so a test that queues no answer must
  // cancel the context itself.
  Result<GateAnswer> Decide(const Context& ctx, const std::string& task_id,
                            const model::HumanReason& reason, std::int64_t turn) override {
    {
      // The lock ends with this block, before the wait below. Holding it longer would block
      // AskedList, and a test polling for the question could then never see it and cancel.
      std::lock_guard lock(mu_);
      asked_.push_back({task_id, reason, turn});
      if (!answers_.empty()) {
        auto a = answers_.front();
        answers_.pop_front();
        return a;
      }
    }
    ctx.Done().Wait();
    return base::Fail(*ctx.Err());
  }
  // Refuses each permission request without recording it; tests about refusals script the asked
  // and replied events themselves.
  Result<model::HumanChoice> DecidePermission(const Context&, const std::string&,
                                              const model::PermissionRequest&) override {
    return std::string(model::ChoiceReject);
  }
  // Returns a copy taken under the lock, since tests poll this while the engine's thread may still
  // be adding questions.
  std::vector<Asked> AskedList() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  // Guards both containers below: Decide runs on the thread that runs the task, while Add and
  // AskedList are called from the test.
  std::mutex mu_;
  std::deque<GateAnswer> answers_;
  std::vector<Asked> asked_;
};

// Runs git on the given folder and returns its output with the trailing newline, which exact
// comparisons such as "1\n" count on. A failure is reported through EXPECT, so the test goes on: a
// git that exits with an error still gives its output, one that could not be run gives an empty
// string.
std::string Git(const std::filesystem::path& dir, std::vector<std::string> args) {
  // The -C option makes git work in dir whatever the current directory of the test program is.
  args.insert(args.begin(), {"git", "-C", dir.string()});
  auto r = platform::Run(base::Context::Background(),
                         platform::Command{args, std::nullopt, "", platform::Output::kMerged});
  EXPECT_TRUE(r && r->status.Success()) << (r ? r->out : r.error().message());
  return r ? r->out : "";
}

// Shared set-up of the engine tests. The fake, the gate and the sink are held by the fixture and
// by the engine together, so a test can script them before a run and read them during and after
// it.
class EngineTest : public testing::Test {
 protected:
  // Called by the test framework before each test, and again by hand in table tests that want a
  // new fake, sink and gate for each case. It leaves opts_ and checks_ as they are and sets dir_
  // back to the same work folder, so a case that needs another folder must assign dir_ after this
  // call.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path / "work";
    std::filesystem::create_directories(dir_);
    fake_ = std::shared_ptr<fakes::FakeHarness>(fakes::NewFakeHarness().release());
    sink_ = std::make_shared<testkit::RecordingSink>();
    gate_ = std::make_shared<ScriptedGate>();
  }

  // Builds the engine; call after setting opts_, checks and git.
  std::shared_ptr<Engine> Make(bool git = true) {
    // Stays null when git is off. The engine then runs without a baseline, checkpoints or
    // artifacts, as WithoutGitNoCheckpointsAndNoRegression shows.
    std::shared_ptr<checkpoint::Checkpointer> ckpt;
    if (git) {
      auto c = checkpoint::Checkpointer::New(base::Context::Background(), dir_.string());
      // EXPECT and not ASSERT, because a fatal assertion returns void and cannot be used in a
      // function that returns a value.
      EXPECT_TRUE(c.has_value());
      if (c) ckpt = *c;
    }
    // The checks are copied here, so a later change to checks_ does not reach an engine that is
    // already built.
    opts_.Checks = checks_;
    auto hard = std::make_shared<const hardeval::Runner>(dir_.string(), std::chrono::seconds(60),
                                                         std::vector<std::string>{});
    // Engines built in one test share the fixture's fake, gate and sink: a second one takes its
    // runs from the same queue, and its entries follow those of the first.
    return Engine::New(opts_, fake_, hard, ckpt, dir_.string(), gate_, sink_);
  }

  // A run that writes name into the work folder, then reports.
  void RunWriting(const std::string& name, std::vector<Event> events = Complete()) {
    // The path is fixed now and captured by value, so dir_ must already be the folder of the case
    // when this is called. The content is the same each time: writing one name in two turns would
    // leave the second turn with no change, which is why the tests pick new names.
    auto path = dir_ / name;
    fake_->AddRun(std::move(events), [path] {
      testkit::WriteFile(path, "x\n");
      return base::Status();
    });
  }

  // Markers by kind, other entries by type.
  std::vector<std::string> Seq() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->Entries()) {
      if (e.type == model::EntryEngineMarker) {
        auto m = model::DecodePayload<model::MarkerPayload>(e);
        // A marker that cannot be decoded shows up as "?" and breaks the sequence comparison,
        // where dropping it could hide the problem.
        out.push_back(m ? m->kind : "?");
      } else {
        out.push_back(e.type);
      }
    }
    return out;
  }
  // Decoded markers of one kind, in the order they were recorded; an empty list if there are none.
  // Tests read the first with at(0), which throws on an empty list and so fails the test instead
  // of reading past the end.
  std::vector<model::MarkerPayload> Markers(const std::string& kind) const {
    std::vector<model::MarkerPayload> out;
    for (const auto& e : sink_->Entries()) {
      if (e.type != model::EntryEngineMarker) continue;
      auto m = model::DecodePayload<model::MarkerPayload>(e);
      if (m && m->kind == kind) out.push_back(*m);
    }
    return out;
  }

  // Leaves the id unset, so the engine has to make one; BaselineLeavesSecretFilesOut sets its own
  // to show that a given id is kept.
  TaskStart Start(std::string instruction = "make it", std::string mode = model::ModeAuto) {
    TaskStart s;
    s.instruction = std::move(instruction);
    s.mode = std::move(mode);
    s.model = "m";
    return s;
  }

  testkit::TempDir tmp_;
  // The work folder of the engine under test, read by Make and RunWriting at the moment they are
  // called. Normally a folder inside tmp_, while some table tests point it at a folder of their
  // own.
  std::filesystem::path dir_;
  std::shared_ptr<fakes::FakeHarness> fake_;
  std::shared_ptr<testkit::RecordingSink> sink_;
  std::shared_ptr<ScriptedGate> gate_;
  Options opts_;
  // The default check passes once ok.txt stands at the top of the work folder. That is the switch
  // most tests turn: a run writing ok.txt can be approved, a run writing another name fails the
  // check and leads to another turn or to the user.
  std::vector<hardeval::Check> checks_ = {{"test", "test -f ok.txt"}};
};

// The plain path through the engine: one turn, one change, a passing check. Its entry order is the
// pattern that the other sequences in these tests vary.
TEST_F(EngineTest, ApprovedOnTheFirstTurn) {
  auto e = Make();
  RunWriting("ok.txt");
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->final_outcome, model::OutcomeApproved);
  EXPECT_EQ(t->id.size(), 32u);
  // Checkpoint and artifact come before exec-result, because the turn is committed and its diff
  // taken before the checks run. Counting from zero the artifact is entry 6, the index used
  // further down.
  EXPECT_THAT(Seq(), ElementsAre("user-instruction", "baseline", "turn-start", "activity",
                                 "completion-report", "checkpoint", "artifact", "exec-result",
                                 "task-done"));
  ASSERT_EQ(t->turns.size(), 1u);
  const auto& turn = t->turns[0];
  EXPECT_EQ(turn.verdict, model::VerdictApproved);
  EXPECT_EQ(turn.done_class, model::DoneComplete);
  ASSERT_TRUE(turn.report.has_value());
  EXPECT_EQ(turn.report->summary, "did it");
  const std::string baseline = Markers("baseline").at(0).detail;
  // The reference is a git range from where the turn started to where it ended. In a first turn
  // the start is the baseline, so baseline A and checkpoint B give "A..B".
  EXPECT_EQ(turn.diff_ref, baseline + ".." + turn.git_checkpoint);
  EXPECT_EQ(Markers("task-done").at(0).detail, "approved");
  // The prompt ends with the operating contract; the entries carry the task's id.
  auto prompts = fake_->Prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(prompts[0].Prompt.starts_with("make it\n\n"));
  EXPECT_TRUE(prompts[0].Prompt.ends_with(kOperatingContract));
  EXPECT_EQ(prompts[0].SessionID, t->session_id);
  for (const auto& en : sink_->Entries()) EXPECT_EQ(en.task_id, t->id);
  // The diff shows the turn's file; the log has both commits.
  auto artifact = model::DecodePayload<model::ArtifactPayload>(sink_->Entries()[6]);
  ASSERT_TRUE(artifact.has_value());
  EXPECT_THAT(artifact->diff, HasSubstr("ok.txt"));
  std::string log = Git(dir_, {"log", "--format=%H %s"});
  EXPECT_THAT(log, HasSubstr(baseline + " dovrik: baseline task " + t->id));
  EXPECT_THAT(log, HasSubstr(turn.git_checkpoint + " dovrik: task " + t->id + " turn 1"));
  // The last snapshot the sink received is the finished task.
  EXPECT_EQ(sink_->Tasks().back().final_outcome, model::OutcomeApproved);
}

// The checks run once the turn is committed (beside its diff): what they write into the work
// folder is not the turn's work, and waits for the next checkpoint.
TEST_F(EngineTest, WhatACheckWritesStaysOutOfTheTurnsCheckpoint) {
  // The shell writes check-output.txt only after the test for ok.txt has succeeded, so the file
  // appears while the check runs and after the turn's commit was made.
  checks_ = {{"test", "test -f ok.txt && echo built > check-output.txt"}};
  auto e = Make();
  RunWriting("ok.txt");
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->final_outcome, model::OutcomeApproved);
  EXPECT_THAT(Seq(), ElementsAre("user-instruction", "baseline", "turn-start", "activity",
                                 "completion-report", "checkpoint", "artifact", "exec-result",
                                 "task-done"));
  ASSERT_EQ(t->turns.size(), 1u);
  // The empty format removes the commit header, which leaves just the names of the files this
  // commit changed.
  EXPECT_EQ(Git(dir_, {"show", "--format=", "--name-only", t->turns[0].git_checkpoint}),
            "ok.txt\n");
  auto artifact = model::DecodePayload<model::ArtifactPayload>(sink_->Entries()[6]);
  ASSERT_TRUE(artifact.has_value());
  EXPECT_THAT(artifact->diff, Not(HasSubstr("check-output.txt")));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "check-output.txt"));
}

// A secret file present when the task starts must stay out of the commits, yet remain untouched on
// disk. The ordinary notes.md beside it shows that the baseline does take in files that were
// already there.
TEST_F(EngineTest, BaselineLeavesSecretFilesOut) {
  auto e = Make();
  // Written after Make but before RunTask. That is early enough, since the baseline commit is made
  // when the task starts and not when the checkpointer is built.
  testkit::WriteFile(dir_ / ".env", "DEEPSEEK_API_KEY=sk-planted\n");
  testkit::WriteFile(dir_ / "notes.md", "hello\n");
  RunWriting("ok.txt");
  TaskStart s = Start();
  s.id = "given-id";
  auto t = e->RunTask(base::Context::Background(), s);
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->id, "given-id");
  std::string baseline = Markers("baseline").at(0).detail;
  // ls-tree lists the whole tree of the commit and not just what changed in it, so the file's
  // absence holds for the full snapshot.
  std::string files = Git(dir_, {"ls-tree", "-r", "--name-only", baseline});
  EXPECT_THAT(files, HasSubstr("notes.md"));
  EXPECT_THAT(files, testing::Not(HasSubstr(".env")));
  EXPECT_THAT(Git(dir_, {"ls-tree", "-r", "--name-only", t->turns[0].git_checkpoint}),
              testing::Not(HasSubstr(".env")));
  EXPECT_EQ(testkit::ReadFile(dir_ / ".env"), "DEEPSEEK_API_KEY=sk-planted\n");
}

// Turn 1 writes a.txt, so the check for ok.txt fails and its failure becomes the critique in the
// prompt of turn 2, which writes ok.txt and passes.
TEST_F(EngineTest, FailingCheckThenCritiqueThenApproval) {
  auto e = Make();
  RunWriting("a.txt");
  RunWriting("ok.txt");
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->final_outcome, model::OutcomeApproved);
  EXPECT_THAT(Seq(), ElementsAre("user-instruction", "baseline", "turn-start", "activity",
                                 "completion-report", "checkpoint", "artifact", "exec-result",
                                 "auto-advance", "turn-start", "activity", "completion-report",
                                 "checkpoint", "artifact", "exec-result", "task-done"));
  // The detail reads as advances used over the cap: this is the first of the 30 that the default
  // policy allows.
  EXPECT_EQ(Markers("auto-advance").at(0).detail, "1/30");
  ASSERT_EQ(t->turns.size(), 2u);
  // The flag belongs to the turn that an automatic advance started, not to the failing turn before
  // it. The first turn was started by the user and does not count.
  EXPECT_FALSE(t->turns[0].auto_advance_counted);
  EXPECT_TRUE(t->turns[1].auto_advance_counted);
  EXPECT_EQ(t->turns[0].verdict, model::VerdictRevise);
  // The second diff starts where the first turn ended.
  EXPECT_EQ(t->turns[1].diff_ref, t->turns[0].git_checkpoint + ".." + t->turns[1].git_checkpoint);
  auto prompts = fake_->Prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_THAT(prompts[0].Prompt, testing::Not(HasSubstr("## Critique")));
  // The critique names the check and quotes its command. Nothing follows the colon, because `test
  // -f` prints nothing when it fails.
  EXPECT_THAT(prompts[1].Prompt,
              HasSubstr("make it\n\n## Critique of the previous attempt (address all of it)\n"
                        "Hard check failures:\n- test (`test -f ok.txt`):\n"));
  EXPECT_TRUE(prompts[1].Prompt.ends_with(kOperatingContract));
}

// The first turn is the user's own and the cap allows 30 automatic ones after it, so 31 failing
// turns fit. When turn 31 fails no advance is left, auto mode is given up and the gate is asked.
TEST_F(EngineTest, CapOfAutoAdvancesDemotesAndFallsBackToTheUser) {
  auto e = Make();
  // Each run writes a new name so that no turn is idle. Two turns in a row without a change would
  // end auto mode long before the cap does.
  for (int i = 0; i < 31; ++i) RunWriting("a" + std::to_string(i) + ".txt");
  gate_->Add(model::ChoiceEnd);
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->final_outcome, model::OutcomeUnapproved);
  ASSERT_EQ(t->turns.size(), 31u);
  auto advances = Markers("auto-advance");
  ASSERT_EQ(advances.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(advances[i].detail, fmt::format("{}/30", i + 1));
  auto seq = Seq();
  // The last ten entries are exactly the final turn: six for the turn itself, then demotion,
  // question, answer and the end of the task.
  std::vector<std::string> tail(seq.end() - 10, seq.end());
  EXPECT_THAT(tail,
              ElementsAre("turn-start", "activity", "completion-report", "checkpoint", "artifact",
                          "exec-result", "demoted", "human-gate", "gate-decision", "task-done"));
  EXPECT_EQ(Markers("demoted").at(0).detail,
            "자동 진행이 한도(30회)에 이르러 auto 모드를 accept 모드로 바꿨어요 — 이 작업에서 auto "
            "모드는 다시 이어지지 않아요");
  EXPECT_EQ(Markers("human-gate").at(0).detail, "cap-fallback");
  // Demotion is kept in its own flag and mode still says auto. Code that needs to know how the
  // task really behaves has to look at both.
  EXPECT_TRUE(t->mode_demoted);
  EXPECT_EQ(t->mode, model::ModeAuto);
  ASSERT_EQ(gate_->AskedList().size(), 1u);
  EXPECT_EQ(gate_->AskedList()[0].turn, 31);
  ASSERT_TRUE(t->turns[30].human_decision.has_value());
  EXPECT_EQ(t->turns[30].human_decision->choice, model::ChoiceEnd);

  // A follow-up gets the whole cap again but stays demoted: the next failure goes to the user.
  RunWriting("b.txt");
  gate_->Add(model::ChoiceAccept);
  TaskFollowUp more;
  more.text = "again";
  // Asking for auto again does not lift the demotion. The gate's reason is therefore accept-gate
  // this time, not cap-fallback, although the advance count has started afresh.
  more.mode = model::ModeAuto;
  auto t2 = e->ContinueTask(base::Context::Background(), *t, more);
  ASSERT_THAT(t2, IsOk());
  EXPECT_EQ(t2->final_outcome, model::OutcomeForcedApproved);
  EXPECT_EQ(gate_->AskedList().back().reason, "accept-gate");
  EXPECT_EQ(t2->mode, model::ModeAuto);
}

// A report over the given changed files.
std::string ReportOf(const std::vector<std::string>& files) {
  // The report is a fenced JSON block after a line of text and always says done. The file list is
  // whatever the caller passes, independent of what the run writes, which lets tests set a claim
  // against the real diff.
  nlohmann::json j = {
      {"summary", "did it"}, {"changed_files", files}, {"done", true}, {"assumptions", {}}};
  return "Done.\n```json\n" + j.dump() + "\n```";
}

// With no checks configured, the verdict rests on the report and the diff alone. Turn 1 claims
// four files and changes none, so it must be revised; turn 2 really writes a file and is approved.
TEST_F(EngineTest, ReportOfChangesTheTurnDidNotMakeIsNotApproved) {
  checks_ = {};
  auto e = Make();
  // The agent refused the write, so only the report arrives.
  fake_->AddRun({Msg(ReportOf({"a.txt", "b.txt", "c.txt", "d.txt"})), Idle()});
  RunWriting("a.txt");
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->final_outcome, model::OutcomeApproved);
  EXPECT_THAT(Seq(), ElementsAre("user-instruction", "baseline", "turn-start", "activity",
                                 "completion-report", "checkpoint", "artifact",
                                 "producer-no-change", "exec-result", "auto-advance", "turn-start",
                                 "activity", "completion-report", "checkpoint", "artifact",
                                 "exec-result", "task-done"));
  // The message names the first three files and counts the rest: four claimed files give three
  // names and "1 more".
  EXPECT_EQ(Markers("producer-no-change").at(0).detail,
            "완료 보고에 바뀐 파일(a.txt, b.txt, c.txt 외 1개)이 적혀 있지만 이 턴에 실제로 바뀐 "
            "내용이 없어요 — 완료로 보지 않습니다");
  ASSERT_EQ(t->turns.size(), 2u);
  // The turn keeps what the agent said; only the verdict differs.
  EXPECT_EQ(t->turns[0].done_class, model::DoneComplete);
  EXPECT_TRUE(t->turns[0].report.has_value());
  EXPECT_EQ(t->turns[0].verdict, model::VerdictRevise);
  EXPECT_TRUE(t->turns[1].auto_advance_counted);
  EXPECT_THAT(fake_->Prompts().at(1).Prompt,
              HasSubstr("## Critique of the previous attempt (address all of it)\nNote: the "
                        "previous run's completion report listed changed files, but the work "
                        "folder did not change"));
}

// An empty diff does not by itself make a report untrue. It passes when the report names no file,
// or when the agent was seen editing a file that checkpoints ignore; a named file with no such
// edit gets the marker, and in accept mode the user is asked at once.
TEST_F(EngineTest, WhichReportsOverAnEmptyDiffFinishTheTask) {
  // Fields a case leaves out fall back to false, so a case without want_marker expects that no
  // marker was written.
  struct Case {
    std::string name;
    std::vector<std::string> changed;
    bool ignored_edit;  // the agent edits a file that checkpoints ignore
    std::string mode;
    std::string want_outcome;
    bool want_marker;
  };
  std::vector<Case> cases = {
      {.name = "names no file",
       .changed = {},
       .mode = model::ModeAuto,
       .want_outcome = model::OutcomeApproved},
      {.name = "the edit went to an ignored file",
       .changed = {"build/out.txt"},
       .ignored_edit = true,
       .mode = model::ModeAuto,
       .want_outcome = model::OutcomeApproved},
      {.name = "accept mode asks the user",
       .changed = {"a.txt"},
       .mode = model::ModeAccept,
       .want_outcome = model::OutcomeUnapproved,
       .want_marker = true},
  };
  for (const auto& tc : cases) {
    // A new fake, sink and gate for each case, so that entries, leftover runs and unused answers
    // do not carry over. dir_ has to be replaced after this call, which sets it.
    SetUp();
    testkit::TempDir fresh;
    dir_ = fresh.path;
    checks_ = {};
    // Written before the task starts, so it belongs to the baseline and does not show up as a
    // change made by the turn.
    testkit::WriteFile(dir_ / ".gitignore", "build/\n");
    auto e = Make();
    std::vector<Event> events;
    if (tc.ignored_edit) {
      // The edit event carries the absolute path while the report names the file relative to the
      // work folder. The case passes only if both are understood as the same file.
      harness::FileEditPayload p;
      p.file = (dir_ / "build/out.txt").string();
      events.push_back(MustEvent(harness::EventFileEdited, p));
    }
    events.push_back(Msg(ReportOf(tc.changed)));
    events.push_back(Idle());
    if (tc.ignored_edit) {
      RunWriting("build/out.txt", events);
    } else {
      fake_->AddRun(events);
    }
    // Queued for each case, though only the accept mode case reaches the gate. The others are
    // approved without a question and their answer is dropped with the gate at the next SetUp.
    gate_->Add(model::ChoiceEnd);
    auto t = e->RunTask(base::Context::Background(), Start("make it", tc.mode));
    ASSERT_THAT(t, IsOk()) << tc.name;
    EXPECT_EQ(t->final_outcome, tc.want_outcome) << tc.name;
    EXPECT_EQ(t->turns.size(), 1u) << tc.name;
    EXPECT_EQ(Markers("producer-no-change").size(), tc.want_marker ? 1u : 0u) << tc.name;
    if (tc.mode == model::ModeAccept) {
      ASSERT_EQ(gate_->AskedList().size(), 1u) << tc.name;
      EXPECT_EQ(gate_->AskedList()[0].reason, model::ReasonAcceptGate) << tc.name;
    }
  }
}

// A cap of 0 means that advances are not limited. There is no total to count against, so the
// detail stays empty instead of reading "1/0".
TEST_F(EngineTest, NoCapMeansEmptyAdvanceDetail) {
  opts_.Policy.TaskHardCap = 0;
  auto e = Make();
  RunWriting("a.txt");
  RunWriting("ok.txt");
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  ASSERT_EQ(Markers("auto-advance").size(), 1u);
  EXPECT_EQ(Markers("auto-advance")[0].detail, "");
}

// A check that passed before and fails now is a regression, and the work folder goes back to the
// last good checkpoint. Turn 1 passes clean and fails test; turn 2 adds broken.txt, fails clean
// and is undone; turn 3 starts from turn 1's files.
TEST_F(EngineTest, RegressionRollsBackToTheBase) {
  // The rollback decides whether turn 3 can pass: if broken.txt were still there, clean would fail
  // again even though ok.txt now exists.
  checks_ = {{"clean", "test ! -f broken.txt"}, {"test", "test -f ok.txt"}};
  auto e = Make();
  RunWriting("a.txt");       // clean passes, test fails
  RunWriting("broken.txt");  // breaks clean: rolled back
  RunWriting("ok.txt");
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->final_outcome, model::OutcomeApproved);
  EXPECT_THAT(Seq(), ElementsAre("user-instruction", "baseline", "turn-start", "activity",
                                 "completion-report", "checkpoint", "artifact", "exec-result",
                                 "auto-advance", "turn-start", "activity", "completion-report",
                                 "checkpoint", "artifact", "exec-result", "rollback",
                                 "auto-advance", "turn-start", "activity", "completion-report",
                                 "checkpoint", "artifact", "exec-result", "task-done"));
  ASSERT_EQ(t->turns.size(), 3u);
  EXPECT_TRUE(t->turns[1].regression);
  EXPECT_TRUE(t->turns[1].rolled_back);
  EXPECT_EQ(t->turns[1].verdict, model::VerdictRevise);
  // The rollback marker names the commit that was restored, which is the checkpoint of turn 1 and
  // not the baseline. That is why a.txt survives while broken.txt is gone.
  EXPECT_EQ(Markers("rollback").at(0).detail, t->turns[0].git_checkpoint);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "broken.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "a.txt"));
  // The next diff starts from the same base; the critique opens with the regression.
  EXPECT_TRUE(t->turns[2].diff_ref.starts_with(t->turns[0].git_checkpoint + ".."));
  auto prompts = fake_->Prompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_THAT(prompts[2].Prompt,
              HasSubstr("## Critique of the previous attempt (address all of it)\nREGRESSION: "));
}

// The same checks and the same first two runs as the rollback test, but with no checkpointer.
// There is no base to return to, so turn 2 is not marked as a regression, broken.txt stays and the
// sequence has no baseline, checkpoint or artifact.
TEST_F(EngineTest, WithoutGitNoCheckpointsAndNoRegression) {
  checks_ = {{"clean", "test ! -f broken.txt"}, {"test", "test -f ok.txt"}};
  // A cap of 1 allows one automatic turn after the first. The second failure then goes to the
  // gate, where the scripted acceptance ends the task as forced-approved.
  opts_.Policy.TaskHardCap = 1;
  auto e = Make(/*git=*/false);
  RunWriting("a.txt");
  RunWriting("broken.txt");
  gate_->Add(model::ChoiceAccept);
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->final_outcome, model::OutcomeForcedApproved);
  EXPECT_THAT(Seq(), ElementsAre("user-instruction", "turn-start", "activity", "completion-report",
                                 "exec-result", "auto-advance", "turn-start", "activity",
                                 "completion-report", "exec-result", "demoted", "human-gate",
                                 "gate-decision", "task-done"));
  EXPECT_FALSE(t->turns[1].regression);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "broken.txt"));
  EXPECT_EQ(t->turns[1].git_checkpoint, "");
}

// A prompt that fails to reach the agent is repeated within the same turn: the sequence holds a
// single turn-start with turn-retry after it, and the task still ends with the usual entries of
// one turn.
TEST_F(EngineTest, TransportFailureRetriesOnceOnANewSession) {
  // The user reads the cause in one line; the chain of contexts stays in the log.
  const struct {
    const char* error;
    const char* shown;
    const char* folder;  // each case works in a folder of its own
  } cases[] = {
      {"connection refused", "코딩 에이전트에 연결할 수 없었어요", "work-a"},
      {"opencode prompt: set model: producer harness unavailable: Post \"http://127.0.0.1:1/\": "
       "timeout: Operation timed out after 30000 milliseconds",
       "코딩 에이전트가 제때 답하지 않았어요", "work-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    SetUp();
    dir_ = tmp_.path / c.folder;
    std::filesystem::create_directories(dir_);
    auto e = Make();
    // This run has no events and an error as its third argument, which makes the prompt call
    // itself fail. The engine takes the next queued run for its second attempt.
    fake_->AddRun({}, {}, base::Error(c.error));
    // The completion report names ok.txt.
    RunWriting("ok.txt");
    auto t = e->RunTask(base::Context::Background(), Start());
    ASSERT_THAT(t, IsOk());
    EXPECT_EQ(t->final_outcome, model::OutcomeApproved);
    EXPECT_THAT(Seq(), ElementsAre("user-instruction", "baseline", "turn-start", "turn-retry",
                                   "activity", "completion-report", "checkpoint", "artifact",
                                   "exec-result", "task-done"));
    EXPECT_EQ(Markers("turn-retry").at(0).detail, c.shown);
    auto prompts = fake_->Prompts();
    ASSERT_EQ(prompts.size(), 2u);
    // The retry must not reuse the failed session. The task keeps both ids in order of use, and
    // session_id is the later one, which a follow-up would go on with.
    EXPECT_NE(prompts[0].SessionID, prompts[1].SessionID);
    EXPECT_EQ(t->session_id, prompts[1].SessionID);
    EXPECT_EQ(t->session_ids,
              (std::vector<std::string>{prompts[0].SessionID, prompts[1].SessionID}));
  }
}

// One retry per turn is the limit. The second failure ends the task with the error of the last
// attempt, and the third queued run is left untouched, as the prompt count of 2 shows.
TEST_F(EngineTest, SecondTransportFailureEndsTheTask) {
  auto e = Make();
  fake_->AddRun({}, {}, base::Error("connection refused"));
  fake_->AddRun({}, {}, base::Error("still refused"));
  RunWriting("ok.txt");
  auto t = e->RunTask(base::Context::Background(), Start());
  EXPECT_THAT(t, testkit::IsError("turn 1: run turn: prompt: still refused"));
  EXPECT_EQ(fake_->PromptCount(), 2u);
  EXPECT_THAT(
      Seq(), ElementsAre("user-instruction", "baseline", "turn-start", "turn-retry", "task-error"));
  EXPECT_EQ(Markers("task-error").at(0).detail, "turn 1: run turn: prompt: still refused");
  EXPECT_EQ(sink_->Tasks().back().final_outcome, model::OutcomeUnapproved);
}

// The agent ends under a running turn, as a crash does: the turn is tried again on a new session,
// and only once the agent serves again; an agent that does not come back ends the task with its
// reason.
TEST_F(EngineTest, AgentCrashMidTurnRetriesOnANewSessionOnceTheAgentIsBack) {
  // In both cases the agent goes away during the first turn. "back" lets it return and expects a
  // second attempt; "gone" gives up on it and expects the task to end with the reason that
  // ProducerReady returned.
  struct Case {
    const char* name;
    bool back;
  };
  for (const Case c : {Case{.name = "back", .back = true}, Case{.name = "gone", .back = false}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Atomic because the test's thread sets these flags while the engine reads them through the
    // two hooks below.
    std::atomic<bool> up{true};
    std::atomic<bool> given_up{false};
    // The hooks refer to this round's local flags, and SetUp does not reset opts_. They therefore
    // have to be set again in each round before Make.
    opts_.ProducerStarting = [&] { return !up.load(); };
    // Blocks until the agent is back, is given up or the task is cancelled. The order of the
    // checks afterwards matters: a return counts as ready, and whatever else ended the wait is
    // reported as a failed start.
    opts_.ProducerReady = [&](const Context& ctx) -> Status {
      testkit::WaitUntil([&] { return up.load() || given_up.load() || ctx.Cancelled(); }, 60s);
      if (up.load()) return base::Ok();
      return base::Fail(base::Error(
          "코딩 에이전트(OpenCode)를 시작하지 못했어요 — 120초 안에 응답하지 않았어요"));
    };
    auto e = Make();
    fake_->AddRun({Msg("working on it")});  // no idle: the turn runs until its stream ends
    RunWriting("ok.txt");
    // Written by the thread that runs the task and read by the test after join, so it needs no
    // lock of its own.
    std::optional<Result<model::Task>> t;
    std::thread run([&] { t = e->RunTask(base::Context::Background(), Start()); });
    ASSERT_TRUE(testkit::WaitUntil([&] { return fake_->PromptCount() == 1; }));
    // The agent must count as down before its session ends. In the other order the engine could
    // see the broken stream, find the agent apparently up and retry at once.
    up = false;
    fake_->EndSession(fake_->Prompts()[0].SessionID);
    // This marker shows that the engine has noticed the loss and is now waiting, so the prompt
    // count checked next is one taken during the wait.
    ASSERT_TRUE(testkit::WaitUntil([&] { return !Markers("producer-starting").empty(); }));
    // Nothing is tried while the agent is away.
    EXPECT_EQ(fake_->PromptCount(), 1u);
    (c.back ? up : given_up) = true;
    run.join();
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(Markers("turn-retry").size(), 1u);
    EXPECT_EQ(Markers("turn-retry")[0].detail, "코딩 에이전트와의 연결이 끊겼어요");
    if (!c.back) {
      EXPECT_THAT(*t, testkit::IsError("코딩 에이전트(OpenCode)를 시작하지 못했어요 — 120초 안에 "
                                       "응답하지 않았어요"));
      EXPECT_EQ(fake_->PromptCount(), 1u);
      EXPECT_EQ(sink_->Tasks().back().final_outcome, model::OutcomeUnapproved);
      continue;
    }
    ASSERT_THAT(*t, IsOk());
    EXPECT_EQ((*t)->final_outcome, model::OutcomeApproved);
    // The broken attempt and its retry are one turn, so the task has a single turn although two
    // prompts were sent.
    ASSERT_EQ((*t)->turns.size(), 1u);
    auto prompts = fake_->Prompts();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_NE(prompts[0].SessionID, prompts[1].SessionID);
    EXPECT_EQ((*t)->session_id, prompts[1].SessionID);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "ok.txt"));
  }
}

// An agent slow to come up keeps its task waiting, and the user hears that it is still starting
// while the wait goes on, not only once.
TEST_F(EngineTest, ATaskWaitingForItsAgentSaysItIsStillStarting) {
  std::atomic<bool> up{false};
  opts_.ProducerStarting = [&] { return !up.load(); };
  // A short interval makes the reminders come quickly. The test waits for a number of markers and
  // not for a span of time, so a slow machine only makes it take longer.
  opts_.ProducerStillStartingEvery = std::chrono::milliseconds(20);
  opts_.ProducerReady = [&](const Context&) -> Status {
    // The agent reports ready only after three reminders were recorded, so they must have come
    // while the engine waited. The 30 seconds merely end the wait if the reminders fail to appear.
    testkit::WaitUntil([&] { return Markers("producer-starting").size() >= 3; }, 30s);
    up = true;
    return base::Ok();
  };
  auto e = Make();
  RunWriting("ok.txt");
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->final_outcome, model::OutcomeApproved);
  EXPECT_GE(Markers("producer-starting").size(), 3u);
}

// The agent serves, but its session is slow to open: the user hears what the first turn waits for.
TEST_F(EngineTest, ATaskSaysWhatItsFirstTurnStillWaitsFor) {
  opts_.ProducerStillStartingEvery = std::chrono::milliseconds(20);
  auto e = Make();
  // Holds the creation of the session until the sink has a turn-preparing marker. If the engine
  // stayed silent, the wait would run out and the empty marker list would fail the test below.
  fake_->SetBeforeCreate(
      [this] { testkit::WaitUntil([&] { return !Markers("turn-preparing").empty(); }, 30s); });
  RunWriting("ok.txt");
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->final_outcome, model::OutcomeApproved);
  auto markers = Markers("turn-preparing");
  ASSERT_FALSE(markers.empty());
  EXPECT_THAT(markers[0].detail, HasSubstr("작업 세션을"));
}

// A start that stands still is ended and started again by the agent's supervisor: the reminders
// say so, not that the start is getting on.
TEST_F(EngineTest, ATaskWaitingForItsAgentSaysWhenTheStartIsBeingRestarted) {
  std::atomic<bool> up{false};
  // Starting from 2 shows that the count itself is not what matters: restarts made before this
  // wait must not be announced, only a rise while it lasts, here from 2 to 3.
  std::atomic<int> restarts{2};  // left from earlier starts
  opts_.ProducerStarting = [&] { return !up.load(); };
  opts_.ProducerRestarts = [&] { return restarts.load(); };
  opts_.ProducerStillStartingEvery = std::chrono::milliseconds(20);
  opts_.ProducerReady = [&](const Context&) -> Status {
    // Three ordinary reminders are collected before the count goes up, which guarantees that
    // markers[1], checked below, was written before the restart.
    testkit::WaitUntil([&] { return Markers("producer-starting").size() >= 3; }, 30s);
    restarts = 3;
    // Keeps the agent down until a reminder speaks of the restart. Becoming ready right after the
    // count changes could end the wait before the next reminder is due.
    testkit::WaitUntil(
        [&] {
          for (const auto& m : Markers("producer-starting")) {
            if (m.detail.find("다시 시작하는 중") != std::string::npos) return true;
          }
          return false;
        },
        30s);
    up = true;
    return base::Ok();
  };
  auto e = Make();
  RunWriting("ok.txt");
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  auto markers = Markers("producer-starting");
  // At least three reminders from before the restart and at least one from after it.
  ASSERT_GE(markers.size(), 4u);
  // Before the restart: only that it is starting; after it: that it is being started again.
  EXPECT_THAT(markers[1].detail, ::testing::Not(HasSubstr("다시 시작")));
  auto restarted = std::find_if(markers.begin(), markers.end(), [](const auto& m) {
    return m.detail.find("멈춰 있어 다시 시작하는 중이에요") != std::string::npos;
  });
  ASSERT_NE(restarted, markers.end());
  EXPECT_THAT(restarted->detail, ::testing::Not(HasSubstr("진행되고 있는 동안은")));
}

// A message sent while a new task waits for its agent steers the first turn instead of being
// refused; once that turn is under way, steering goes to the agent as usual.
TEST_F(EngineTest, AMessageToATaskStillStartingSteersItsFirstTurn) {
  // The agent stays down until the test sets this, which keeps the task in its starting phase
  // while the message is sent and answered.
  std::atomic<bool> up{false};
  opts_.ProducerStarting = [&] { return !up.load(); };
  opts_.ProducerReady = [&](const Context& ctx) -> Status {
    testkit::WaitUntil([&] { return up.load() || ctx.Cancelled(); }, 60s);
    return base::Ok();
  };
  auto e = Make();
  RunWriting("ok.txt");
  // The follow-up is sent the moment the task shows, and given time to land before the task's
  // own instruction is recorded: it must still come after it.
  std::atomic<bool> sent{false};
  std::atomic<bool> answered{false};
  std::thread steer;
  Status steered = base::Ok();
  // Called as the sink receives a task, on the thread that runs it. The exchange lets the first
  // snapshot alone start the steering thread, since later snapshots come through here too.
  sink_->on_task = [&](const model::Task& task) {
    if (sent.exchange(true)) return;
    // Steering needs a thread of its own because this callback is holding up the task. The id is
    // copied, as the task reference need not be valid after the callback returns.
    steer = std::thread([&, id = task.id] {
      steered = e->SteerTask(Context::Background(), id, "  also write tests \n");
      answered = true;
    });
    std::this_thread::sleep_for(200ms);
  };
  std::optional<Result<model::Task>> t;
  std::thread run([&] { t = e->RunTask(base::Context::Background(), Start()); });
  EXPECT_TRUE(testkit::WaitUntil([&] { return answered.load(); }));
  EXPECT_THAT(steered, IsOk());
  // Early steering is bound to the id of the waiting task. Another id is refused even while a task
  // is still starting.
  EXPECT_TRUE(
      e->SteerTask(Context::Background(), "another-task", "x").error().Is(ErrSteerUnavailable()));
  // The agent comes up only after the message was accepted, so the text has to be kept by the
  // engine until the first prompt is built.
  up = true;
  run.join();
  // Joined after run, because steer is assigned on that thread; once run has ended, the assignment
  // is complete and visible here.
  steer.join();
  // The callback refers to local variables of this test, while the sink belongs to the fixture and
  // lives longer.
  sink_->on_task = nullptr;
  const std::string id = sink_->Tasks().back().id;
  ASSERT_TRUE(t.has_value());
  ASSERT_THAT(*t, IsOk());
  auto prompts = fake_->Prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_THAT(prompts[0].Prompt, HasSubstr("also write tests"));
  // The message travelled inside the first prompt. Had it also gone to the agent as a steer, the
  // agent would have received it twice.
  EXPECT_TRUE(fake_->Steers().empty());
  std::vector<std::string> instructions;
  for (const auto& en : sink_->Entries()) {
    if (en.type == model::EntryUserInstruction) instructions.push_back(en.payload);
  }
  // The task's own instruction comes first and the message second, although the message was sent
  // before that instruction was recorded.
  ASSERT_EQ(instructions.size(), 2u);
  EXPECT_THAT(instructions[1], HasSubstr("also write tests"));
  // The run is over: nothing takes an early steer any more.
  EXPECT_TRUE(e->SteerTask(Context::Background(), id, "late").error().Is(ErrSteerUnavailable()));
}

// An attachment that cannot be saved is named to the user with why, and the task goes on with
// its content shown to the model, as a chat does.
TEST_F(EngineTest, AnAttachmentThatCannotBeSavedIsNamedAndTheTaskGoesOn) {
  auto e = Make();
  // A file holds the attachments folder's name, so nothing can be saved there.
  ASSERT_TRUE(testkit::WriteFile(dir_ / "attachments", "not a folder\n"));
  RunWriting("ok.txt");
  TaskStart start = Start();
  // Marked as text, so the content can go into the prompt itself. That is what lets the model read
  // it although no file could be written.
  start.attachments = {{.name = "notes.txt", .data = "remember the ducks", .text = true}};
  auto t = e->RunTask(base::Context::Background(), start);
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->final_outcome, model::OutcomeApproved);
  auto unsaved = Markers("attachment-unsaved");
  ASSERT_EQ(unsaved.size(), 1u);
  EXPECT_THAT(unsaved[0].detail,
              testing::StartsWith("첨부 notes.txt은(는) 워크스페이스에 저장하지 못했어요 — "));
  EXPECT_THAT(unsaved[0].detail, HasSubstr("attachments"));
  ASSERT_FALSE(fake_->Prompts().empty());
  EXPECT_THAT(fake_->Prompts()[0].Prompt, HasSubstr("remember the ducks"));
}

// Writes the producer-error marker as the producer's event handling does.
class MarkingProducer : public ProducerEvents {
 public:
  // Takes the engine as a plain pointer: the engine is given this object through its seams, and a
  // shared pointer back would keep the two alive through each other. With mark false the object
  // stays silent, which leaves the failure for the engine to show.
  MarkingProducer(Engine* e, bool mark) : e_(e), mark_(mark) {}
  // The stream ignores the events and reports nothing as committed. Text shown during a turn
  // therefore adds no activity entry in tests that use this producer, and the sequences there are
  // shorter.
  std::unique_ptr<ProducerStream> newProducerStream(model::Task&, model::Turn&) override {
    class S : public ProducerStream {
     public:
      void handle(const Event&) override {}
      bool committed() const override { return false; }
    };
    return std::make_unique<S>();
  }
  void emitProducerEvent(const Context&, model::Task&, model::Turn&, const Event&) override {}
  // Writes the marker when the turn has ended with a failure and marking is on. The whole RunError
  // goes with it, so a test can compare the recorded error with the one it scripted.
  void emitProducerDone(model::Task& task, model::Turn& turn, const harness::TurnResult& r,
                        bool) override {
    if (mark_ && r.Failure) {
      e_->errorMarker(task, turn.n, model::MarkerProducerError, r.Failure->message, *r.Failure);
    }
  }
  void waitPermissionWork() override {}
  void forgetTaskPermissions(const std::string&) override {}

 private:
  Engine* e_;
  bool mark_;
};

// A single failure of unknown cause may be a passing one, so the engine tries again with the error
// in the critique. A second empty error turn directly after it stops the task, before a checkpoint
// or a check of that turn is recorded.
TEST_F(EngineTest, TwoEmptyErrorTurnsStopTheTask) {
  auto e = Make();
  // A failure of unknown cause gets one more turn; the second one in a row ends the task.
  auto odd = model::NewRunError("something odd happened", "", 0);
  ASSERT_EQ(odd.kind, model::RunErrUnknown);
  ASSERT_TRUE(odd.retryable);
  fake_->AddRun({SessionError(odd)});
  fake_->AddRun({SessionError(odd)});
  auto t = e->RunTask(base::Context::Background(), Start());
  EXPECT_THAT(t, testkit::IsError("turn 2: 연속 실패로 자동 진행 중단: something odd happened"));
  EXPECT_THAT(Seq(), ElementsAre("user-instruction", "baseline", "turn-start", "producer-error",
                                 "checkpoint", "artifact", "exec-result", "auto-advance",
                                 "turn-start", "producer-error", "task-error"));
  auto err = Markers("task-error").at(0);
  ASSERT_TRUE(err.error.has_value());
  EXPECT_EQ(err.error->kind, odd.kind);
  EXPECT_TRUE(err.error->retryable);
  // The first turn's critique carried the session error.
  EXPECT_THAT(fake_->Prompts().at(1).Prompt,
              HasSubstr("Note: the previous run failed with a session error: something odd "
                        "happened"));
}

// Turns 1, 2 and 3 all fail, but turn 2 produced text and so breaks the run of empty failures.
// Turn 3 starts a new count at one, and turn 4 can still finish the task.
TEST_F(EngineTest, AnErrorTurnWithTextResetsTheStreak) {
  auto e = Make();
  auto odd = model::NewRunError("something odd happened", "", 0);
  fake_->AddRun({SessionError(odd)});
  // It also changed something, or two turns without a change or a report would ask the user.
  RunWriting("a.txt", {Msg("partial answer"), SessionError(odd)});
  fake_->AddRun({SessionError(odd)});
  RunWriting("ok.txt");
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->turns.size(), 4u);
  EXPECT_EQ(t->final_outcome, model::OutcomeApproved);
}

// A failure with a known provider cause is not answered with another turn, even though it is
// marked retryable. Partial text shown before the failure does not change that.
TEST_F(EngineTest, AProviderFailureEndsTheTaskWithoutAnotherTurn) {
  struct Case {
    std::string name;
    model::RunError failure;
    std::vector<Event> before;  // what the turn showed before it failed
  };
  std::vector<Case> cases = {
      {.name = "server error", .failure = model::NewRunError("upstream overloaded", "", 503)},
      {.name = "cut stream after a partial answer",
       .failure = model::NewRunError("Connection reset by server", "", 0),
       .before = {Msg("부분 응답")}},
      {.name = "refused connection", .failure = model::NewRunError("connection refused", "", 0)},
      {.name = "rate limit", .failure = model::NewRunError("Rate limit reached", "", 429)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    testkit::TempDir fresh;
    dir_ = fresh.path;
    // Makes sure that the task ends because of the kind of failure, and not merely because the
    // error could not be retried.
    ASSERT_TRUE(tc.failure.retryable);
    auto e = Make();
    Engine* raw = e.get();
    // Set after Make, because the producer needs the finished engine to write its markers through.
    e->WithSeams(Seams{.producer = std::make_shared<MarkingProducer>(raw, true)});
    std::vector<Event> events = tc.before;
    events.push_back(SessionError(tc.failure));
    fake_->AddRun(events);
    RunWriting("ok.txt");  // never asked for
    auto t = e->RunTask(base::Context::Background(), Start());
    ASSERT_FALSE(t.has_value());
    // The error is the provider's message alone, without the "turn 1: " that other turn errors
    // carry in front.
    EXPECT_EQ(t.error().message(), tc.failure.message);
    EXPECT_EQ(fake_->PromptCount(), 1u);
    // The turn's own card shows the provider's failure and its advice; no second one follows.
    EXPECT_THAT(Seq(), ElementsAre("user-instruction", "baseline", "turn-start", "producer-error"));
    EXPECT_EQ(Markers("producer-error").at(0).error, tc.failure);
    EXPECT_EQ(sink_->Tasks().back().final_outcome, model::OutcomeUnapproved);
  }
}

// With no checks nothing fails, yet text without a report does not complete the task either. The
// first such turn leads to one advance; the second in a row without a change ends auto mode and
// asks the user, well before the cap.
TEST_F(EngineTest, TwoTurnsWithoutChangeOrReportAskTheUser) {
  checks_ = {};
  auto e = Make();
  fake_->AddRun({Msg("I think the code looks fine."), Idle()});
  fake_->AddRun({Msg("Still looks fine to me."), Idle()});
  RunWriting("ok.txt");  // never asked for
  gate_->Add(model::ChoiceEnd);
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(fake_->PromptCount(), 2u);
  EXPECT_EQ(t->final_outcome, model::OutcomeUnapproved);
  ASSERT_EQ(gate_->AskedList().size(), 1u);
  EXPECT_EQ(gate_->AskedList()[0].turn, 2);
  EXPECT_EQ(gate_->AskedList()[0].reason, model::ReasonAcceptGate);
  EXPECT_TRUE(t->mode_demoted);
  EXPECT_EQ(Markers("demoted").at(0).detail,
            "두 턴 연속으로 작업 폴더에 바뀐 내용이 없어 자동 진행을 멈췄어요 — 같은 지시로 다시 "
            "돌려도 비용만 들 수 있어요. 어떻게 할지 정해 주세요");
  EXPECT_EQ(Markers("auto-advance").size(), 1u);
  // Turns that changed nothing made no commits: their checkpoints are the baseline.
  const std::string baseline = Markers("baseline").at(0).detail;
  ASSERT_EQ(t->turns.size(), 2u);
  for (const auto& turn : t->turns) EXPECT_EQ(turn.git_checkpoint, baseline);
  // One commit in the history, the baseline. An idle turn that committed anyway would raise the
  // count.
  EXPECT_EQ(Git(dir_, {"rev-list", "--count", "HEAD"}), "1\n");
}

// Turns 1 and 3 are refused the same command, with a different refusal in between. The second
// refusal of one action ends auto mode even though the two are not in neighbouring turns.
TEST_F(EngineTest, ARefusedActionIsNotAskedForAgainAndASecondRefusalAsksTheUser) {
  checks_ = {};
  auto e = Make();
  // Builds the events of a turn in which the agent asks for a command and the user says no. No
  // idle event follows, because the refusal itself ends the turn. The engine names an action by
  // permission and pattern together, as in `bash git push`.
  auto refused = [](const std::string& id, const std::string& command) {
    harness::PermissionAskedPayload asked;
    asked.id = id;
    asked.permission = "bash";
    asked.patterns = std::vector<std::string>{command};
    return std::vector<Event>{MustEvent(harness::EventPermissionAsked, asked),
                              MustEvent(harness::EventPermissionReplied,
                                        harness::PermissionRepliedPayload{id, "reject"})};
  };
  // Each turn changes something, so only the refusals decide.
  RunWriting("a.txt", refused("q1", "rm -rf build"));
  RunWriting("b.txt", refused("q2", "git push"));
  RunWriting("c.txt", refused("q3", "rm -rf build"));
  RunWriting("ok.txt");  // never asked for
  gate_->Add(model::ChoiceEnd);
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(fake_->PromptCount(), 3u);
  auto prompts = fake_->Prompts();
  EXPECT_THAT(prompts.at(1).Prompt,
              HasSubstr("Note: the user refused permission for this action: `bash rm -rf build`, "
                        "and the previous run stopped there. Do not ask for that action again"));
  // The turn stopped because of the refusal, so the prompt must not also blame a cap on the turn's
  // work.
  EXPECT_THAT(prompts.at(1).Prompt, testing::Not(HasSubstr("per-turn cap")));
  EXPECT_THAT(prompts.at(2).Prompt, HasSubstr("`bash git push`"));
  // The same action refused a second time: auto mode ends and the user decides.
  ASSERT_EQ(gate_->AskedList().size(), 1u);
  EXPECT_EQ(gate_->AskedList()[0].turn, 3);
  EXPECT_EQ(gate_->AskedList()[0].reason, model::ReasonAcceptGate);
  EXPECT_TRUE(t->mode_demoted);
  EXPECT_EQ(Markers("demoted").at(0).detail,
            "같은 작업(bash rm -rf build)을 두 번 거부하셨어요 — 자동 진행을 멈췄어요. 어떻게 "
            "할지 정해 주세요");
}

// Turns 1 and 3 change nothing, but turn 2 does, so there are never two idle turns in a row. Auto
// mode goes on to turn 4, and the gate is not asked.
TEST_F(EngineTest, ATurnWithAChangeBreaksTheIdleStreak) {
  checks_ = {{"test", "test -f ok.txt"}};
  auto e = Make();
  fake_->AddRun({Msg("looking around"), Idle()});
  RunWriting("a.txt", {Msg("wrote a"), Idle()});  // a change, no report
  fake_->AddRun({Msg(kReport), Idle()});          // a report, no change: the check fails
  RunWriting("ok.txt");
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->final_outcome, model::OutcomeApproved);
  EXPECT_EQ(t->turns.size(), 4u);
  EXPECT_TRUE(gate_->AskedList().empty());
  EXPECT_FALSE(t->mode_demoted);
  // Only the turns that changed something have commits of their own.
  EXPECT_EQ(Git(dir_, {"rev-list", "--count", "HEAD"}), "3\n");
}

// A model that reports changes it never made: each turn's report names files while its
// checkpoint shows none. Such turns are idle, whatever the report says, and the second one asks.
TEST_F(EngineTest, TurnsWhoseReportsClaimChangesTheDiffLacksAreIdle) {
  checks_ = {{"test", "test -f ok.txt"}};
  auto e = Make();
  const std::vector<std::string> claimed = {"src/app.py", "README.md"};
  fake_->AddRun({Msg(ReportOf(claimed)), Idle()});
  fake_->AddRun({Msg(ReportOf(claimed)), Idle()});
  RunWriting("ok.txt");  // never asked for
  gate_->Add(model::ChoiceEnd);
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(fake_->PromptCount(), 2u);
  EXPECT_EQ(t->final_outcome, model::OutcomeUnapproved);
  ASSERT_EQ(gate_->AskedList().size(), 1u);
  EXPECT_EQ(gate_->AskedList()[0].turn, 2);
  EXPECT_EQ(Markers("demoted").at(0).detail,
            "두 턴 연속으로 작업 폴더에 바뀐 내용이 없어 자동 진행을 멈췄어요 — 같은 지시로 다시 "
            "돌려도 비용만 들 수 있어요. 어떻게 할지 정해 주세요");
  // Each turn says what was claimed; the reports shown name no file the turn did not change.
  EXPECT_EQ(Markers("producer-no-change").size(), 2u);
  EXPECT_THAT(Markers("producer-no-change").at(0).detail, HasSubstr("src/app.py, README.md"));
  // Counted so that the loop cannot pass by finding no report entries at all; one is expected from
  // each of the two turns.
  int reports = 0;
  for (const auto& entry : sink_->Entries()) {
    if (entry.type != model::EntryCompletionReport) continue;
    ++reports;
    auto report = model::DecodePayload<model::CompletionReport>(entry);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->changed_files.empty());
  }
  EXPECT_EQ(reports, 2);
  ASSERT_EQ(t->turns.size(), 2u);
  ASSERT_TRUE(t->turns[0].report);
  EXPECT_TRUE(t->turns[0].report->changed_files.empty());
}

// The report's file list against the turn's diff: what the diff shows stays, however the agent
// wrote the path; what it does not show goes.
TEST_F(EngineTest, TheReportShowsOnlyTheFilesTheTurnChanged) {
  checks_ = {};
  auto e = Make();
  // Both files exist before the task starts and so belong to the baseline. Deleting gone.txt is
  // then a change of the turn, while naming the untouched same.txt is a false claim.
  testkit::WriteFile(dir_ / "gone.txt", "old\n");
  testkit::WriteFile(dir_ / "same.txt", "same\n");
  fake_->AddRun({Msg(ReportOf({(dir_ / "a b.txt").string(), "./sub/한글.txt", "gone.txt",
                               "same.txt", "never.txt"})),
                 Idle()},
                [this] {
                  testkit::WriteFile(dir_ / "a b.txt", "x\n");
                  testkit::WriteFile(dir_ / "sub" / "한글.txt", "y\n");
                  std::filesystem::remove(dir_ / "gone.txt");
                  return base::Status();
                });
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->final_outcome, model::OutcomeApproved);
  // Three of the five claimed files remain, spelled as the agent wrote them: an absolute path, one
  // with a leading "./" and a deleted file. The space and the Korean letters matter because git
  // may quote such names in its output, and they still have to match.
  const std::vector<std::string> want = {(dir_ / "a b.txt").string(), "./sub/한글.txt", "gone.txt"};
  ASSERT_EQ(t->turns.size(), 1u);
  ASSERT_TRUE(t->turns[0].report);
  EXPECT_EQ(t->turns[0].report->changed_files, want);
  // Without this flag the loop would also pass if no report had been recorded.
  bool shown = false;
  for (const auto& entry : sink_->Entries()) {
    if (entry.type != model::EntryCompletionReport) continue;
    auto report = model::DecodePayload<model::CompletionReport>(entry);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->changed_files, want);
    shown = true;
  }
  EXPECT_TRUE(shown);
  EXPECT_TRUE(Markers("producer-no-change").empty());
}

// The relays passed the turn's calls before the user stopped it: the task records what they cost.
TEST_F(EngineTest, AStoppedTurnRecordsWhatTheRelaysCounted) {
  opts_.Rejects = model::RejectChannels::Make();
  // The test keeps its own handle on the meter that the engine gets through the options, so what
  // it books here is what the engine reads for the turn.
  auto meter = opts_.Rejects.meter;
  auto e = Make();
  // Books four finished calls and then leaves the turn open: 4 x 750 prompt tokens make 3000, 4 x
  // 75 completion tokens make 300, and 4 x $0.02 make $0.08. A refused call would fail the run
  // instead of quietly lowering the sums.
  fake_->AddRun({Msg("working")}, [meter] {  // never goes idle
    for (int i = 0; i < 4; ++i) {
      if (!meter->Admit()) return base::Status(base::Fail(base::Errorf("not admitted")));
      model::MeteredCall call;
      call.usage = {.prompt = 750, .completion = 75};
      call.cost_usd = 0.02;
      meter->Finish(call);
    }
    return base::Status();
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Result<model::Task> t;
  // The context is copied into a capture of its own, as ctx is a structured binding and not an
  // ordinary variable.
  std::thread run([&, c = ctx] { t = e->RunTask(c, Start()); });
  // Cancelling earlier could stop the turn with some of the four calls still unbooked, and the
  // totals below would vary.
  ASSERT_TRUE(testkit::WaitUntil([&] { return meter->Totals().requests == 4; }));
  cancel();
  run.join();
  EXPECT_THAT(t, testkit::IsError("turn 1: context canceled"));
  // RunTask returned an error and no task, so the last snapshot given to the sink is where the
  // cost has to be found.
  const model::Task stored = sink_->Tasks().back();
  EXPECT_EQ(stored.final_outcome, model::OutcomeUnapproved);
  EXPECT_EQ(stored.tokens, (model::TokenUsage{.prompt = 3000, .completion = 300}));
  EXPECT_DOUBLE_EQ(stored.cost_usd, 0.08);
  ASSERT_EQ(stored.turns.size(), 1u);
  EXPECT_EQ(stored.turns[0].model_calls, 4);
  EXPECT_DOUBLE_EQ(stored.turns[0].cost_usd, 0.08);
}

// What a task may spend without the user: the turns' costs add up to the task's cap, the user is
// asked, and an answer to go on gives the task the whole cap again.
TEST_F(EngineTest, TheTasksCostCapAsksTheUserAndCountsAgainFromTheirAnswer) {
  checks_ = {{"test", "test -f ok.txt"}};
  opts_.Rejects = model::RejectChannels::Make();
  opts_.TaskCostCap = [] { return 1.0; };
  auto meter = opts_.Rejects.meter;
  auto e = Make();
  // Queues a run that books one call of $0.60 and writes one file. The amount is below the $1.00
  // cap once and above it when two are added.
  auto paying = [this, meter](const std::string& name) {
    auto path = dir_ / name;
    fake_->AddRun(Complete(), [meter, path] {
      if (!meter->Admit()) return base::Status(base::Fail(base::Errorf("not admitted")));
      model::MeteredCall call;
      call.cost_usd = 0.6;
      meter->Finish(call);
      testkit::WriteFile(path, "x\n");
      return base::Status();
    });
  };
  // After this run $0.60 is spent and the check fails, so auto mode goes on to the next turn by
  // itself.
  paying("a.txt");
  paying("b.txt");   // $1.20 with the first: the user decides
  paying("ok.txt");  // $0.60 since the answer
  gate_->Add(model::ChoiceRevise);
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->final_outcome, model::OutcomeApproved);
  EXPECT_EQ(fake_->PromptCount(), 3u);
  ASSERT_EQ(gate_->AskedList().size(), 1u);
  EXPECT_EQ(gate_->AskedList()[0].turn, 2);
  EXPECT_EQ(Markers("demoted").at(0).detail,
            "이 작업의 비용이 한도 $1.00에 이르러 멈췄어요($1.20) — 계속할지 정해 주세요");
  // The answer restarts the count against the cap, not the cost of the task, which is still the
  // sum of all three turns: 3 x $0.60.
  EXPECT_DOUBLE_EQ(t->cost_usd, 1.8);
}

// Spend the meter never counted against the task (here the agent's own reported cost, its calls
// not relayed): the turn loop's own check still stops the task at its cap and asks the user,
// where auto mode would otherwise go on to the next turn.
TEST_F(EngineTest, SpendTheMeterDidNotCountStillStopsTheTaskAtItsCap) {
  checks_ = {{"test", "test -f ok.txt"}};
  opts_.Rejects = model::RejectChannels::Make();
  opts_.TaskCostCap = [] { return 1.0; };
  auto e = Make();
  // The agent reports $1.20 in its own usage event while the meter books nothing. That single turn
  // is already over the $1.00 cap.
  harness::UsagePayload used;
  used.message_id = "m1";
  used.prompt = 1000;
  used.cost_usd = 1.2;
  RunWriting("a.txt", {MustEvent(harness::EventUsage, used), Msg(kReport), Idle()});
  // This run would pass the check, so a prompt count of 1 proves that the engine stopped at the
  // cap and did not go on to it.
  RunWriting("ok.txt");
  gate_->Add(model::ChoiceEnd);
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(fake_->PromptCount(), 1u);
  ASSERT_EQ(gate_->AskedList().size(), 1u);
  EXPECT_EQ(gate_->AskedList()[0].turn, 1);
  EXPECT_EQ(Markers("demoted").at(0).detail,
            "이 작업의 비용이 한도 $1.00에 이르러 멈췄어요($1.20) — 계속할지 정해 주세요");
  // No call went through the meter, so the turn counts none, yet the reported cost is still
  // charged to the task.
  EXPECT_EQ(t->turns.at(0).model_calls, 0);
  EXPECT_DOUBLE_EQ(t->cost_usd, 1.2);
}

// A cancelled turn breaks off much as a lost agent does, but it must not be taken for one: there
// is no turn-retry entry and no second prompt.
TEST_F(EngineTest, StopMidTurnEndsWithoutRetry) {
  auto e = Make();
  fake_->AddRun({Msg("working")});  // never goes idle
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Result<model::Task> t;
  std::thread run([&, c = ctx] { t = e->RunTask(c, Start()); });
  // Waiting for the prompt makes sure that the cancellation meets a running turn and not the
  // preparation before it.
  EXPECT_TRUE(testkit::WaitUntil([&] { return fake_->PromptCount() == 1; }));
  cancel();
  run.join();
  EXPECT_THAT(t, testkit::IsError("turn 1: context canceled"));
  EXPECT_EQ(fake_->PromptCount(), 1u);
  EXPECT_THAT(Seq(), ElementsAre("user-instruction", "baseline", "turn-start", "task-error"));
}

// The user stops the task while the agent's command runs: the command is recorded once, as
// stopped, with its command line masked of known secrets; the call that had ended keeps its own.
TEST_F(EngineTest, StopWhileACommandRunsRecordsTheCommandAsStopped) {
  // The known secrets come from a function, and the text that is recorded has to be masked with
  // them before it reaches the sink.
  opts_.Secrets = [] { return std::vector<std::string>{"sk-live-abcdef123456"}; };
  auto e = Make();
  // A start and an end of the same command share the call id, which is how the engine can tell the
  // finished call from the one still open.
  auto call = [](const std::string& id, const std::string& command) {
    return harness::ToolRunPayload{
        .tool = "bash", .detail = command, .full = command, .call_id = id, .message_id = "m"};
  };
  // The first command has both a start and an end, the second a start only. Stopping the task must
  // therefore leave the first as done and close just the second as stopped.
  fake_->AddRun(
      {MustEvent(harness::EventToolStarted, call("m:ls", "ls")),
       MustEvent(harness::EventToolRun, call("m:ls", "ls")),
       MustEvent(harness::EventToolStarted, call("m:up", "KEY=sk-live-abcdef123456 ./upload.sh")),
       Msg("uploading")});  // never goes idle
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Result<model::Task> t;
  std::thread run([&, c = ctx] { t = e->RunTask(c, Start()); });
  // The message after the calls has been streamed: every call before it was seen.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    auto all = sink_->Deltas();
    return std::any_of(all.begin(), all.end(), [](const auto& d) { return d.text == "uploading"; });
  }));
  cancel();
  run.join();
  EXPECT_THAT(t, testkit::IsError("turn 1: context canceled"));
  std::vector<model::ActivityPayload> runs;
  for (const auto& en : sink_->Entries()) {
    auto a = model::DecodePayload<model::ActivityPayload>(en);
    if (en.type == model::EntryActivity && a && a->kind == "tool-run") runs.push_back(*a);
  }
  // Two entries for three tool events: a command gives one entry, not one for its start and
  // another for its end.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].status, model::ActivityDone);
  EXPECT_EQ(runs[1].status, engine_api::ToolStopped);
  // The detail puts the tool's name before the command while full holds the command alone. Both
  // need the mask, as either may be shown.
  EXPECT_EQ(runs[1].detail, "bash KEY=[가림] ./upload.sh");
  EXPECT_EQ(runs[1].full, "KEY=[가림] ./upload.sh");
  EXPECT_EQ(runs[1].group, "command");
  EXPECT_EQ(runs[1].call_id, "m:up");
  // The stopped command is recorded before the task's own error, which stays the last entry.
  EXPECT_EQ(Seq().back(), "task-error");
}

// No answer is queued, so the gate holds the task until the context is cancelled. The error then
// names the gate, which tells this stop apart from one in the middle of a turn.
TEST_F(EngineTest, StopWhileTheGateWaits) {
  auto e = Make();
  RunWriting("a.txt");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Result<model::Task> t;
  std::thread run([&, c = ctx] { t = e->RunTask(c, Start("make it", model::ModeAccept)); });
  EXPECT_TRUE(testkit::WaitUntil([&] { return gate_->AskedList().size() == 1; }));
  cancel();
  run.join();
  EXPECT_THAT(t, testkit::IsError("turn 1 human gate: context canceled"));
  EXPECT_EQ(gate_->AskedList()[0].reason, "accept-gate");
}

// In accept mode the first failing turn goes straight to the user. Accept, end and an unknown word
// finish the task after that turn, the unknown word counting as an end; revise leads to a second
// turn.
TEST_F(EngineTest, GateAnswers) {
  struct Case {
    std::string name;
    std::string choice;
    std::string note;
    std::string outcome;
    std::size_t turns;
  };
  std::vector<Case> cases = {
      {"accept", model::ChoiceAccept, "", model::OutcomeForcedApproved, 1},
      {"end", model::ChoiceEnd, "", model::OutcomeUnapproved, 1},
      {"unknown answer", "maybe", "", model::OutcomeUnapproved, 1},
      {"revise with a note", model::ChoiceRevise, "use tabs", model::OutcomeApproved, 2},
  };
  for (const auto& tc : cases) {
    SetUp();
    testkit::TempDir fresh;
    dir_ = fresh.path;
    auto e = Make();
    RunWriting("a.txt");
    // Queued for all cases but used by revise alone; SetUp discards it for the others.
    RunWriting("ok.txt");
    gate_->Add(tc.choice, tc.note);
    auto t = e->RunTask(base::Context::Background(), Start("make it", model::ModeAccept));
    ASSERT_THAT(t, IsOk()) << tc.name;
    EXPECT_EQ(t->final_outcome, tc.outcome) << tc.name;
    ASSERT_EQ(t->turns.size(), tc.turns) << tc.name;
    ASSERT_TRUE(t->turns[0].human_decision.has_value()) << tc.name;
    // The decision is stored as the user gave it, so even the unknown word "maybe" is kept while
    // the outcome treats it as an end.
    EXPECT_EQ(*t->turns[0].human_decision,
              (model::HumanDecision{model::ReasonAcceptGate, tc.choice, tc.note}))
        << tc.name;
    // Accepting does not rewrite the verdict. The turn still counts as one to revise, and the
    // acceptance shows in the decision and in the forced-approved outcome.
    EXPECT_EQ(t->turns[0].verdict, model::VerdictRevise) << tc.name;
    if (tc.turns == 2) {
      // The user asked for this turn, so it uses up none of the automatic advances.
      EXPECT_FALSE(t->turns[1].auto_advance_counted);
      EXPECT_THAT(fake_->Prompts().at(1).Prompt,
                  HasSubstr("\n\nHuman reviewer instruction:\nuse tabs\n\nOperating contract:"));
    }
  }
}

TEST_F(EngineTest, CreateSessionFailureIsShown) {
  auto e = Make();
  // A classified, non-retryable failure that no marker has shown yet still gets one.
  class NoSessions : public fakes::FakeHarness {
   public:
    // Fails with a classified error, so the test can see that the kind and the retryable flag
    // survive the "create session: " text added around the message.
    Result<std::string> CreateSession(const Context&) override {
      return base::Fail(model::NewRunError("invalid api key", "", 401).ToError());
    }
  };
  auto broken = std::make_shared<NoSessions>();
  // Built directly, without a check runner or checkpointer. The task ends before either would be
  // needed, and the sequence has no baseline.
  auto eng = Engine::New(opts_, broken, nullptr, nullptr, dir_.string(), gate_, sink_);
  auto t = eng->RunTask(base::Context::Background(), Start());
  EXPECT_THAT(t, testkit::IsError("create session: invalid api key"));
  EXPECT_THAT(Seq(), ElementsAre("user-instruction", "task-error"));
  auto m = Markers("task-error").at(0);
  EXPECT_EQ(m.detail, "create session: invalid api key");
  ASSERT_TRUE(m.error.has_value());
  EXPECT_FALSE(m.error->retryable);
  EXPECT_EQ(sink_->Tasks().back().final_outcome, model::OutcomeUnapproved);
}

// No thread left when a task comes up (a pids limit): the agent's session is not even asked for,
// the task ends with why, nothing is sent to the agent, and the program goes on. (Each later start
// on a run's way failing in turn is the task routes' case.)
TEST_F(EngineTest, NoThreadWhenATaskComesUpEndsTheTaskWithWhy) {
  auto e = Make();
  RunWriting("ok.txt");
  // Created after the engine is built and the run is queued, so that RunTask is what meets the
  // failing thread starts.
  base::ThreadStartsFailForTests no_threads;
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().message(), HasSubstr("create session: start thread: "));
  EXPECT_EQ(fake_->PromptCount(), 0u);
  auto errors = Markers("task-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0].detail, HasSubstr("start thread: "));
  EXPECT_EQ(sink_->Tasks().back().final_outcome, model::OutcomeUnapproved);
}

// The task and its instruction are there for the page and for a follow-up from the start, while
// the agent still makes its session (seconds on a first start).
TEST_F(EngineTest, ANewTaskIsPublishedBeforeItsSessionIsMade) {
  class Watching : public fakes::FakeHarness {
   public:
    explicit Watching(testkit::RecordingSink& s) : sink(s) {}
    // Takes its counts before handing on to the real fake, so they show what was published up to
    // the moment the engine asked for a session.
    Result<std::string> CreateSession(const Context& ctx) override {
      tasks_seen = sink.Tasks().size();
      entries_seen = sink.Entries().size();
      return fakes::FakeHarness::CreateSession(ctx);
    }
    testkit::RecordingSink& sink;
    std::size_t tasks_seen = 0, entries_seen = 0;
  };
  auto watching = std::make_shared<Watching>(*sink_);
  // The fake has to be replaced before Make and RunWriting, so that the engine and the queued run
  // both use this one.
  fake_ = watching;
  auto e = Make();
  RunWriting("ok.txt");
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->final_outcome, model::OutcomeApproved);
  // The number of snapshots is left open, since a task may be published more than once. The
  // entries are exact: the instruction and nothing else.
  EXPECT_GE(watching->tasks_seen, 1u);
  EXPECT_EQ(watching->entries_seen, 1u);  // the instruction
  EXPECT_EQ(sink_->Tasks().front().id, t->id);
  EXPECT_TRUE(sink_->Tasks().front().session_id.empty());
}

// A failure that no retry can help must be shown to the user exactly once, by the producer if it
// wrote a marker and otherwise by the end of the task. Both ways are run with the same error.
TEST_F(EngineTest, FatalTurnMarkerAppearsOnce) {
  auto denied = model::NewRunError("invalid api key", "", 401);
  ASSERT_FALSE(denied.retryable);
  for (bool marking : {false, true}) {
    SetUp();
    testkit::TempDir fresh;
    dir_ = fresh.path;
    auto e = Make();
    Engine* raw = e.get();
    e->WithSeams(Seams{.producer = std::make_shared<MarkingProducer>(raw, marking)});
    fake_->AddRun({SessionError(denied)});
    auto t = e->RunTask(base::Context::Background(), Start());
    EXPECT_THAT(t, testkit::IsError("turn 1: invalid api key"));
    if (marking) {
      // The producer's marker showed the failure: the end adds no second one.
      EXPECT_THAT(Seq(),
                  ElementsAre("user-instruction", "baseline", "turn-start", "producer-error"));
    } else {
      // Nothing showed the failure yet, so the end marker does.
      EXPECT_THAT(Seq(), ElementsAre("user-instruction", "baseline", "turn-start", "task-error"));
      EXPECT_EQ(Markers("task-error").at(0).error->kind, denied.kind);
    }
    EXPECT_EQ(sink_->Tasks().back().final_outcome, model::OutcomeUnapproved);
  }
}

// The missing sign-in is found after the baseline but before a turn starts, so there is no
// turn-start entry and the agent is not called. The login-required marker takes the place of a
// task-error.
TEST_F(EngineTest, MissingSignInShowsOneMarker) {
  opts_.Preflight = [](const Context&) -> Status {
    // The login error is wrapped to show that the engine looks through the added context and does
    // not rely on the outermost error.
    return base::Fail(base::Wrapf(NewLoginRequired("세션이 만료됐어요."), "token"));
  };
  auto e = Make();
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(),
            "로그인이 없어 생산자를 부를 수 없어요 — 로그인한 뒤 새 턴을 시작해 주세요");
  ASSERT_NE(t.error().As<model::RunError>(), nullptr);
  EXPECT_EQ(t.error().As<model::RunError>()->kind, model::RunErrLoginRequired);
  EXPECT_THAT(Seq(), ElementsAre("user-instruction", "baseline", "login-required"));
  EXPECT_EQ(Markers("login-required").at(0).detail,
            "미렐 계정 로그인이 필요해요 — 세션이 만료됐어요. 사이드바의 [→] 로그인으로 로그인한 "
            "뒤 새 턴을 시작해 주세요.");
  EXPECT_EQ(sink_->Tasks().back().final_outcome, model::OutcomeUnapproved);
  EXPECT_EQ(fake_->PromptCount(), 0u);

  // A preflight failure other than a missing sign-in is returned as an ordinary error with its own
  // text. The changed option needs a new engine, since the first was built with the old one.
  opts_.Preflight = [](const Context&) -> Status { return base::Fail(base::Error("offline")); };
  auto e2 = Make();
  EXPECT_THAT(e2->RunTask(base::Context::Background(), Start()),
              testkit::IsError("사전 검사: offline"));
}

// A follow-up goes on with the finished task: same session, turn numbers that continue, and a
// prompt that sets the earlier conversation before the new request.
TEST_F(EngineTest, FollowUpReusesTheSessionAndRecordsAboveTheTurns) {
  auto e = Make();
  RunWriting("ok.txt");
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  const std::string session = t->session_id;
  const std::size_t before = sink_->Entries().size();
  RunWriting("more.txt");
  TaskFollowUp more;
  more.text = "add more";
  more.recap = "[사용자] make it";
  // Not a mode the engine knows, so the task keeps the auto mode it had.
  more.mode = "sideways";
  auto t2 = e->ContinueTask(base::Context::Background(), *t, more);
  ASSERT_THAT(t2, IsOk());
  EXPECT_EQ(t2->final_outcome, model::OutcomeApproved);
  EXPECT_EQ(t2->session_id, session);
  EXPECT_EQ(t2->session_ids.size(), 1u);
  EXPECT_EQ(t2->mode, model::ModeAuto);
  auto entries = sink_->Entries();
  ASSERT_GT(entries.size(), before + 2);
  EXPECT_EQ(entries[before].type, model::EntryUserInstruction);
  // The instruction is filed under the turn it is about to start. One turn was already done, so
  // that is turn 2.
  EXPECT_EQ(entries[before].turn, 2);
  EXPECT_EQ(entries[before + 1].turn, 2);
  auto prompt = fake_->Prompts().at(1);
  EXPECT_EQ(prompt.SessionID, session);
  // The order is fixed: the note about earlier work, the log of the conversation, then the new
  // instruction. The blank lines at the end separate it from the text that follows.
  EXPECT_TRUE(prompt.Prompt.starts_with(
      "This is a follow-up request on an existing task. The workspace already contains your prior "
      "work — read the current files and build on them.\n\n## 이 태스크의 지금까지 대화 "
      "로그\n[사용자] make it\n\n## 새 지시\nadd more\n\n"));
  EXPECT_EQ(t2->turns.size(), 2u);
}

// When a follow-up fails before its first turn, its instruction and the error must share the new
// turn number. An error filed under the old turn would look like the result of work that had
// already been approved.
TEST_F(EngineTest, AFollowUpRefusedBeforeItsFirstTurnAnswersItsOwnInstruction) {
  auto e = Make();
  RunWriting("ok.txt");
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  class NoSessions : public fakes::FakeHarness {
   public:
    Result<std::string> CreateSession(const Context&) override {
      return base::Fail(base::Error("agent gone"));
    }
  };
  auto eng = Engine::New(opts_, std::make_shared<NoSessions>(), nullptr, nullptr, dir_.string(),
                         gate_, sink_);
  model::Task kept = *t;
  // With the session id still set the engine would go on in the old session. Clearing it forces a
  // new one, which this agent refuses.
  kept.session_id.clear();
  const std::size_t before = sink_->Entries().size();
  auto t2 = eng->ContinueTask(base::Context::Background(), kept, TaskFollowUp{.text = "more"});
  ASSERT_FALSE(t2);
  auto entries = sink_->Entries();
  ASSERT_EQ(entries.size(), before + 2);
  EXPECT_EQ(entries[before].type, model::EntryUserInstruction);
  EXPECT_EQ(entries[before + 1].type, model::EntryEngineMarker);
  EXPECT_EQ(entries[before + 1].turn, entries[before].turn);
  EXPECT_EQ(entries[before].turn, static_cast<std::int64_t>(t->turns.size()) + 1);
}

// Demotion works in one direction: a demoted task ignores a request for auto but accepts a change
// to accept. A task that is not demoted may switch freely, and an unknown mode changes nothing.
TEST_F(EngineTest, FollowUpModeRules) {
  struct Case {
    std::string name;
    bool demoted;
    std::string start_mode, asked, want;
  };
  std::vector<Case> cases = {
      {"auto on a demoted task is ignored", true, model::ModeAccept, model::ModeAuto,
       model::ModeAccept},
      {"accept on a demoted task is taken", true, model::ModeAuto, model::ModeAccept,
       model::ModeAccept},
      {"auto on a normal task is taken", false, model::ModeAccept, model::ModeAuto,
       model::ModeAuto},
      {"unknown changes nothing", false, model::ModeAccept, "x", model::ModeAccept},
  };
  for (const auto& tc : cases) {
    auto e = Make(/*git=*/false);
    model::Task task;
    task.id = "t";
    task.kind = model::KindCode;
    task.mode = tc.start_mode;
    task.mode_demoted = tc.demoted;
    // Two failures, for the first attempt and its single retry, end the follow-up quickly. The
    // case only needs the mode that was stored on the way, which it reads from the last snapshot.
    fake_->AddRun({}, {}, base::Error("down"));
    fake_->AddRun({}, {}, base::Error("down"));
    TaskFollowUp in;
    in.text = "x";
    in.mode = tc.asked;
    auto t = e->ContinueTask(base::Context::Background(), task, in);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(sink_->Tasks().back().mode, tc.want) << tc.name;
    EXPECT_EQ(sink_->Tasks().back().mode_demoted, tc.demoted) << tc.name;
  }
}

// The last of the three turns has no check result and is passed over. The set comes whole from
// turn 2, where a failed and b passed, so a is not carried over from turn 1.
TEST_F(EngineTest, ContinuePassingSetComesFromTheLastCheckedTurn) {
  model::Task task;
  task.turns.resize(3);
  task.turns[0].exec_result = model::ExecResult{true, false, {{"a", "x", true, ""}}};
  task.turns[1].exec_result =
      model::ExecResult{false, true, {{"a", "x", false, ""}, {"b", "y", true, ""}}};
  EXPECT_EQ(lastPassedSet(task), (std::set<std::string>{"b"}));
  EXPECT_EQ(lastPassedSet(model::Task{}), std::set<std::string>{});
}

// A task may name a model that is no longer in the list; it then gets the default. A listed model
// stays as it is, under its short name and not the routed one beside it.
TEST_F(EngineTest, CodeModelFallsBackToTheDefault) {
  auto e = Make(false);
  e->WithCodeModels({{"deepseek-chat", "deepseek/deepseek-chat"}, {"kimi", "moonshot/kimi"}},
                    "deepseek-chat");
  model::Task task;
  task.model = "retired";
  e->applyCodeModel(task);
  EXPECT_EQ(task.model, "deepseek-chat");
  task.model = "kimi";
  e->applyCodeModel(task);
  EXPECT_EQ(task.model, "kimi");
}

// The agent is given no prices on the user's own key and reports a cost of 0: the turn's tokens
// are priced from the catalog then; a cost the agent did report stands.
TEST_F(EngineTest, AnUnpricedTurnCostsWhatTheCatalogSays) {
  const struct {
    std::string name;
    double reported;
    double want;
  } cases[] = {
      // deepseek-flash: 0.3 USD per million input tokens, 1.2 per million output tokens.
      {.name = "no cost reported", .reported = 0, .want = 2 * 0.3 + 1 * 1.2},
      {.name = "the agent's own cost", .reported = 0.25, .want = 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the fake is renewed here, since the results are read from the returned task and not
    // from the sink.
    fake_ = std::shared_ptr<fakes::FakeHarness>(fakes::NewFakeHarness().release());
    // With no checks and no git the report alone completes the task, which leaves the cost as the
    // one thing under test.
    checks_.clear();
    auto e = Make(false);
    e->WithCodeModels({{"deepseek-flash", "dovrik-deepseek/deepseek-flash"}}, "deepseek-flash");
    harness::UsagePayload used;
    used.message_id = "m1";
    // Priced from the catalog this usage costs 2 x $0.30 for the input and 1 x $1.20 for the
    // output, together $1.80. A reported $0.25 replaces that sum and is not added to it.
    used.prompt = 2'000'000;
    used.completion = 1'000'000;
    used.cost_usd = c.reported;
    fake_->AddRun({MustEvent(harness::EventUsage, used), Msg(kReport), Idle()});
    TaskStart start = Start();
    start.model = "deepseek-flash";
    auto t = e->RunTask(base::Context::Background(), start);
    ASSERT_THAT(t, IsOk());
    EXPECT_EQ(t->tokens.prompt, 2'000'000);
    EXPECT_NEAR(t->cost_usd, c.want, 1e-9);
  }
}

// The calls made outside a running task: rewinding the work folder, deleting agent sessions and
// looking up a session's folder, with and without git or an agent.
TEST_F(EngineTest, LocalApiOperations) {
  auto ctx = base::Context::Background();
  auto e = Make();
  EXPECT_THAT(e->RewindWorkspace(ctx, ""), testkit::IsError("되돌릴 체크포인트가 없어요"));
  // Without a checkpointer the call fails with a fixed error that callers can test for, whatever
  // checkpoint they name.
  auto nogit = Make(false);
  auto st = nogit->RewindWorkspace(ctx, "abc");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrNoGitRewind()));

  // Rewind restores the baseline and removes what the turn added.
  RunWriting("ok.txt");
  auto t = e->RunTask(ctx, Start());
  ASSERT_THAT(t, IsOk());
  ASSERT_TRUE(std::filesystem::exists(dir_ / "ok.txt"));
  EXPECT_THAT(e->RewindWorkspace(ctx, Markers("baseline").at(0).detail), IsOk());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ok.txt"));

  auto s = fake_->CreateSession(ctx);
  ASSERT_TRUE(s.has_value());
  // The result lists the sessions that could not be deleted, so an empty list means success. Empty
  // ids are skipped and not reported as failures.
  EXPECT_EQ(e->DeleteProducerSessions(ctx, {"", *s}), std::vector<std::string>{});
  EXPECT_EQ(fake_->Deleted(), std::vector<std::string>{*s});
  fake_->SetDeleteErr(base::Error("busy"));
  EXPECT_EQ(e->DeleteProducerSessions(ctx, {"a", "", "b"}), (std::vector<std::string>{"a", "b"}));
  // An engine without an agent cannot delete anything and hands the list back unchanged, the empty
  // id included.
  auto headless = Engine::New(opts_, nullptr, nullptr, nullptr, dir_.string(), gate_, sink_);
  EXPECT_EQ(headless->DeleteProducerSessions(ctx, {"a", ""}), (std::vector<std::string>{"a", ""}));
  fake_->SetSessionDir(*s, "/w");
  // An empty string is a valid answer here, for a missing id or a missing agent. The "?" keeps a
  // failed call from being mistaken for it.
  EXPECT_EQ(e->SessionDirectory(ctx, *s).value_or("?"), "/w");
  EXPECT_EQ(e->SessionDirectory(ctx, "").value_or("?"), "");
  EXPECT_EQ(headless->SessionDirectory(ctx, *s).value_or("?"), "");
  model::Task kept;
  kept.id = "k";
  // The session id is set so that the follow-up needs no new session, and the missing agent is
  // reported from turn 1.
  kept.session_id = "s";
  EXPECT_THAT(headless->ContinueTask(ctx, kept, TaskFollowUp{.text = "x"}),
              testkit::IsError("turn 1: producer harness unavailable"));
}

}  // namespace
}  // namespace dovrik::engine
