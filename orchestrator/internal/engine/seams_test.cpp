// The turn loop's calls into the engine's other parts, seen through recording stand-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/turn_test_util.h"
#include "fake_harness.h"
#include "history/store.h"
#include "testkit/files.h"
#include "testkit/recording_sink.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"

namespace dovrik::engine {
namespace {

using harness::Event;
using harness::MustEvent;
using testing::ElementsAre;
using testing::HasSubstr;
using testkit::IsOk;
using turntest::Idle;
using turntest::kReport;
using turntest::Msg;

// The argument becomes the event's Sub: ToolRun() belongs to the task's own session,
// ToolRun("child") to a sub-session, and the engine sends the two down different routes.
Event ToolRun(const std::string& sub = "") {
  Event ev = MustEvent(harness::EventToolRun, harness::ToolRunPayload{.tool = "bash"});
  ev.Sub = sub;
  return ev;
}

// Every seam at once, writing what it is asked into one log.
class Recorder : public ProducerEvents,
                 public Subsessions,
                 public PlanGuards,
                 public Attachments,
                 public AlwaysSkills,
                 public Assemble,
                 public std::enable_shared_from_this<Recorder> {
 public:
  // Lines stand in call order. The methods that only return a value (applySubsessions,
  // subsessionNote, planExempt, ValidateAssemble and others) leave no line, so an expected list
  // says nothing about when they were called.
  std::vector<std::string> log;
  bool subs_on = false;
  // With false, planGuard gives null and the engine has no guard to call, so a test of the guard's
  // steps has to set this.
  bool guard = false;
  bool exempt = false;
  std::optional<base::Error> save_err;
  std::vector<std::string> unsaved;  // what save gives for each attachment left unsaved
  std::optional<base::Error> validate_err;
  bool assemble_run = false;
  // Handed out once: publishAssemble empties it, so a second publication in the same task gives an
  // empty string.
  std::string publication;
  // Overwritten at each wait, so after a task of several turns it tells of the last wait only.
  bool turn_ctx_cancelled_at_wait = false;
  // The context of the latest producer event, kept so that the wait for permissions can look at
  // its state. It is empty until an event has been emitted.
  std::optional<Context> last_turn_ctx;

  // producer
  class Stream : public ProducerStream {
   public:
    // Holds a plain pointer back to the recorder, as Runs, Guard and Run do. The recorder must
    // therefore outlive what it hands out; the fixture's rec_ keeps it alive for the whole test.
    explicit Stream(Recorder* r) : r_(r) {}
    void handle(const Event& ev) override { r_->log.push_back("stream " + ev.Type); }
    bool committed() const override { return false; }
    Recorder* r_;
  };
  std::unique_ptr<ProducerStream> newProducerStream(model::Task&, model::Turn&) override {
    return std::make_unique<Stream>(this);
  }
  void emitProducerEvent(const Context& ctx, model::Task&, model::Turn&, const Event& ev) override {
    last_turn_ctx = ctx;
    log.push_back("event " + ev.Type);
  }
  void emitProducerDone(model::Task&, model::Turn& t, const harness::TurnResult& r, bool) override {
    log.push_back(fmt::format("done {} {}", t.n, r.DoneClass));
  }
  void waitPermissionWork() override {
    // Sampled inside the wait itself, because the order is what matters: a turn that failed must
    // already be cancelled here, or the wait could hang on a question nobody will answer. Without
    // an earlier event this reads as false.
    turn_ctx_cancelled_at_wait = last_turn_ctx && last_turn_ctx->Cancelled();
    log.push_back("wait permissions");
  }
  void forgetTaskPermissions(const std::string&) override { log.push_back("forget"); }

  // sub-sessions
  class Runs : public SubRuns {
   public:
    explicit Runs(Recorder* r) : r_(r) {}
    void handle(const Context&, const Event& ev) override { r_->log.push_back("sub " + ev.Type); }
    void closeOpen() override { r_->log.push_back("close subs"); }
    Recorder* r_;
  };
  bool applySubsessions(const Context&, model::Task&, std::int64_t, const std::string&) override {
    // The engine adds the note from subsessionNote to the prompt when this is true.
    return subs_on;
  }
  std::string subsessionNote(const model::Task&) override { return "SUBNOTE"; }
  std::unique_ptr<SubRuns> newSubRuns(model::Task&, model::Turn&) override {
    return std::make_unique<Runs>(this);
  }
  void openSteer(const std::string&, const std::string&, std::int64_t n) override {
    log.push_back(fmt::format("open steer {}", n));
  }
  void closeSteer(const std::string&) override { log.push_back("close steer"); }

  // plan guard
  class Guard : public PlanGuard {
   public:
    explicit Guard(Recorder* r) : r_(r) {}
    void begin() override { r_->log.push_back("guard begin"); }
    void saw(const Event& ev) override { r_->log.push_back("guard saw " + ev.Type); }
    // The leading newline and fixed word let a test see where the plan note lands in the prompt,
    // which is behind the operating contract.
    std::string withPlanNote(const std::string& p) override { return p + "\nPLANNOTE"; }
    Recorder* r_;
  };
  bool planExempt(const model::Task&) override { return exempt; }
  std::unique_ptr<PlanGuard> planGuard(const model::Task&) override {
    // Null is a valid answer and means the task runs without a plan guard.
    return guard ? std::make_unique<Guard>(this) : nullptr;
  }
  void planBefore(PlanGuard&, const PlanTurnArgs& a, const std::string& text) override {
    log.push_back(fmt::format("plan before {} {}", a.turn->n, text));
  }
  void planAfter(PlanGuard&, const PlanTurnArgs& a) override {
    log.push_back(fmt::format("plan after {}", a.turn->n));
  }
  void planAbandoned(PlanGuard&) override { log.push_back("plan abandoned"); }
  bool holdsBox(const model::Task&) override { return true; }

  // attachments
  Result<SavedAttachments> save(const Context&, const std::vector<Attachment>& a) override {
    // Returns before the log line, so a failed save leaves no "save" entry.
    if (save_err) return base::Fail(*save_err);
    log.push_back(fmt::format("save {}", a.size()));
    // Gives one path whatever the number of attachments, even for none; a follow-up without
    // attachments thus still gets "[attached attachments/a.txt]" in its prompt. With reasons in
    // unsaved the path is empty instead.
    return SavedAttachments{{unsaved.empty() ? "attachments/a.txt" : ""}, unsaved};
  }
  std::string augment(const std::string& text, const std::vector<Attachment>&,
                      const SavedAttachments& saved) override {
    // Relies on save having returned at least one path; at(0) throws on an empty list.
    return text + "\n[attached " + saved.paths.at(0) + "]";
  }

  // skills
  std::string renderAlwaysSkills(const std::vector<skills::Skill>& s) override {
    // Names only the first skill, so a test should configure one.
    return s.empty() ? "" : "ALWAYS " + s[0].name;
  }

  // assemble
  class Run : public AssembleRun {
   public:
    explicit Run(Recorder* r) : r_(r) {}
    std::string prompt() override { return "\n\nASSEMBLE PARAGRAPH"; }
    void setTurn(std::int64_t n) override { r_->log.push_back(fmt::format("run turn {}", n)); }
    int workersRunning() override { return 1; }
    harness::PendingWork pendingWork() override { return {}; }
    Recorder* r_;
  };
  Status ValidateAssemble(const std::optional<model::AssembleConfig>&, const std::string&,
                          const std::string&) override {
    // Leaves no line in the log; tests see a refusal through the error and through the lack of
    // records.
    if (validate_err) return base::Fail(*validate_err);
    return base::Ok();
  }
  Result<std::shared_ptr<AssembleRun>> beginAssemble(const Context&, model::Task&,
                                                     const std::string& text,
                                                     std::int64_t turn) override {
    log.push_back(fmt::format("begin assemble {} {}", turn, text));
    // A null run is a success and means this task does not assemble. The call is logged either
    // way, so "begin assemble" alone does not prove that a run exists.
    if (!assemble_run) return std::shared_ptr<AssembleRun>();
    return std::shared_ptr<AssembleRun>(std::make_shared<Run>(this));
  }
  Result<std::string> kickoffAssemble(const Context&, model::Task&, AssembleRun&,
                                      const std::string&) override {
    log.push_back("kickoff");
    return std::string("\nKICKOFF");
  }
  Result<std::string> publishAssemble(const Context&, model::Task&, AssembleRun&) override {
    log.push_back("publish");
    // Copied before clearing so that the first call returns the text and the next returns nothing.
    // That lets the first turn ask for another one while the second can finish the task.
    std::string p = publication;
    publication.clear();
    return p;
  }
  void endAssemble(model::Task&, AssembleRun* run) override {
    // The two spellings let a test tell whether the engine passed on the run it was given or ended
    // a task that had none.
    log.push_back(run != nullptr ? "end assemble run" : "end assemble");
  }

  // Fills the six slots with the same object, which is what puts calls from different seams into
  // one ordered log. shared_from_this needs the recorder to be owned by a shared_ptr already, as
  // SetUp arranges.
  Seams All() {
    auto self = shared_from_this();
    return Seams{.producer = self,
                 .subsessions = self,
                 .plans = self,
                 .attachments = self,
                 .always_skills = self,
                 .assemble = self};
  }
};

class SeamsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Ownership moves from the factory's pointer to a shared one, since both the fixture and the
    // engine hold the harness.
    fake_ = std::shared_ptr<fakes::FakeHarness>(fakes::NewFakeHarness().release());
    sink_ = std::make_shared<testkit::RecordingSink>();
    rec_ = std::make_shared<Recorder>();
  }
  // Reads opts_ at the moment of the call, so a test sets its options first. The recorder's
  // switches are read on each seam call and may still change afterwards.
  std::shared_ptr<Engine> Make() {
    auto c = checkpoint::Checkpointer::New(base::Context::Background(), tmp_.path.string());
    EXPECT_TRUE(c.has_value());
    // The one check passes when ok.txt exists in the workspace. RunWriting("ok.txt", ...) thereby
    // scripts a turn that passes, and a run that writes nothing scripts one that would not.
    opts_.Checks = {{"test", "test -f ok.txt"}};
    auto hard = std::make_shared<const hardeval::Runner>(
        tmp_.path.string(), std::chrono::seconds(60), std::vector<std::string>{});
    auto e = Engine::New(opts_, fake_, hard, c ? *c : nullptr, tmp_.path.string(), nullptr, sink_);
    e->WithSeams(rec_->All());
    return e;
  }
  // Queues an agent run that also changes the workspace, so that checks and checkpoints have
  // something to find. The path is captured by value because the local is gone by the time the
  // callback runs.
  void RunWriting(const std::string& name, std::vector<Event> events) {
    auto path = tmp_.path / name;
    fake_->AddRun(std::move(events), [path] {
      testkit::WriteFile(path, "x\n");
      return base::Status();
    });
  }
  // Flattens the log for comparison: a marker shows as its kind, such as "turn-start", and other
  // entries show as their type. A marker whose payload does not decode falls back to its type.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->Entries()) {
      auto m = model::DecodePayload<model::MarkerPayload>(e);
      out.push_back(e.type == model::EntryEngineMarker && m ? m->kind : e.type);
    }
    return out;
  }
  // The common start carries one attachment, so the save and augment steps take part unless a test
  // clears it.
  TaskStart Start() {
    TaskStart s;
    s.instruction = "build it";
    s.mode = model::ModeAuto;
    s.attachments = {Attachment{"a.txt", "hi", true}};
    return s;
  }

  testkit::TempDir tmp_;
  std::shared_ptr<fakes::FakeHarness> fake_;
  std::shared_ptr<testkit::RecordingSink> sink_;
  std::shared_ptr<Recorder> rec_;
  Options opts_;
};

// Pins the full order of seam calls for one successful turn and the exact prompt that results. A
// change to either has to be made here too.
TEST_F(SeamsTest, TurnCallsInOrder) {
  rec_->subs_on = true;
  rec_->guard = true;
  // An always-on skill, a user instruction and the sub-session note are switched on together so
  // that the prompt check below sees how they are ordered.
  opts_.Skills = [] { return std::vector<skills::Skill>{{.name = "tidy", .always_on = true}}; };
  opts_.UserInstructions = "be kind";
  auto e = Make();
  // The second tool run belongs to a child. In the log it appears as the single line "sub
  // tool.run", with no stream, event or guard line of its own.
  RunWriting("ok.txt", {ToolRun(), ToolRun("child"), Msg(kReport), Idle()});
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->final_outcome, model::OutcomeApproved);
  // Attachments, assemble and the plan come before the guard begins and the steer opens. After the
  // idle event steering closes first, then open permission questions are waited for, and only then
  // are sub-sessions closed and the plan and the producer told that the turn is over.
  EXPECT_THAT(
      rec_->log,
      ElementsAre("save 1", "begin assemble 1 build it", "plan before 1 build it", "guard begin",
                  "open steer 1", "stream session.busy", "event session.busy",
                  "guard saw session.busy", "stream tool.run", "event tool.run",
                  "guard saw tool.run", "sub tool.run", "stream message", "event message",
                  "guard saw message", "stream session.idle", "event session.idle",
                  "guard saw session.idle", "close steer", "wait permissions", "close subs",
                  "plan after 1", "done 1 complete", "forget", "end assemble"));
  // A turn that completed keeps its context alive during the wait, so an answer can still reach
  // the agent.
  EXPECT_FALSE(rec_->turn_ctx_cancelled_at_wait);
  // The user-instruction entry names the attachment; the prompt as sent carries every addition.
  auto ui = model::DecodePayload<model::UserInstructionPayload>(sink_->Entries().at(0));
  ASSERT_TRUE(ui.has_value());
  EXPECT_EQ(ui->attachments, std::vector<std::string>{"a.txt"});
  const std::string c(kOperatingContract);
  // Top to bottom: global instructions, always-on skills, the user's text, the attachment line,
  // the sub-session note, the operating contract, and the plan note last. The entry checked above
  // has the user's file name, while the prompt has the saved path.
  EXPECT_EQ(fake_->Prompts().at(0).Prompt,
            "## User's global instructions (follow throughout)\nbe kind\n\nALWAYS tidy\nbuild "
            "it\n[attached attachments/a.txt]\n\nSUBNOTE\n" +
                c + "\nPLANNOTE");
}

// Looks at the same flag after a complete turn and after a failed one, to show that only the
// failed turn is cancelled before the wait.
TEST_F(SeamsTest, ErrorTurnCancelsTheTurnBeforeWaitingForAnswers) {
  rec_->guard = true;
  auto e = Make();
  // A failure of unknown cause: one more turn follows (a provider's failure would end the task).
  fake_->AddRun({MustEvent(harness::EventSessionError,
                           harness::ErrorPayload{"boom", model::NewRunError("boom", "", 0)})});
  // This is the turn that follows the failure; it writes the checked file, so the task as a whole
  // succeeds.
  RunWriting("ok.txt", {Msg(kReport), Idle()});
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  // Comes from the first turn: a turn that ends in an error gives its plan up.
  EXPECT_THAT(rec_->log, testing::Contains("plan abandoned"));
  EXPECT_FALSE(rec_->turn_ctx_cancelled_at_wait);  // the second, complete turn
  rec_->log.clear();
  fake_->AddRun({MustEvent(harness::EventSessionError,
                           harness::ErrorPayload{"boom", model::NewRunError("boom", "", 0)})});
  // Both runs of the second task fail, so RunTask returns an error and the latest wait is that of
  // a failed turn.
  fake_->AddRun({MustEvent(harness::EventSessionError,
                           harness::ErrorPayload{"boom", model::NewRunError("boom", "", 0)})});
  auto t2 = e->RunTask(base::Context::Background(), Start());
  EXPECT_FALSE(t2.has_value());
  EXPECT_TRUE(rec_->turn_ctx_cancelled_at_wait);
}

// Unlike a refused assemble setting, a failed save comes after the instruction is recorded, so the
// log must also say how the task ended.
TEST_F(SeamsTest, AttachmentFailureEndsTheStart) {
  rec_->save_err = base::Error("disk full");
  auto e = Make();
  auto t = e->RunTask(base::Context::Background(), Start());
  EXPECT_THAT(t, testkit::IsError("write attachments: disk full"));
  // No "turn-start" appears: the start fails before the first turn begins.
  EXPECT_THAT(Kinds(), ElementsAre("user-instruction", "task-error"));
  EXPECT_EQ(sink_->Tasks().back().final_outcome, model::OutcomeUnapproved);

  model::Task task;
  task.id = "t";
  task.session_id = "s";
  // The same failure on a follow-up carries "continue: " in front of the message a start gives.
  auto c = e->ContinueTask(base::Context::Background(), task, TaskFollowUp{.text = "more"});
  EXPECT_THAT(c, testkit::IsError("continue: write attachments: disk full"));
}

// An attachment the start or a follow-up leaves unsaved is named to the user on that turn.
TEST_F(SeamsTest, AnUnsavedAttachmentIsToldOnItsTurn) {
  // The reason stops in mid-sentence on purpose of the check: the engine puts its own words and
  // the file name in front and must pass the reason on unchanged.
  rec_->unsaved = {"개인 키나 다른 자격증명이 들어 있어 일부러 저장하지 않았고"};
  auto e = Make();
  RunWriting("ok.txt", {Msg(kReport), Idle()});
  auto t = e->RunTask(base::Context::Background(), Start());
  ASSERT_THAT(t, IsOk());
  std::vector<model::Entry> told;
  for (const auto& entry : sink_->Entries()) {
    auto m = model::DecodePayload<model::MarkerPayload>(entry);
    if (entry.type == model::EntryEngineMarker && m && m->kind == model::MarkerAttachmentUnsaved) {
      told.push_back(entry);
      EXPECT_EQ(m->detail,
                "첨부 a.txt은(는) 워크스페이스에 저장하지 못했어요 — " + rec_->unsaved[0]);
    }
  }
  // Exactly one marker for one attachment, recorded on turn 0, which lies before the first agent
  // turn, numbered 1.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].turn, 0);
}

// The assemble setting is validated before anything is written. If that check moved behind the
// first record, a refused start would leave a task with nothing to run.
TEST_F(SeamsTest, InvalidAssembleRecordsNothing) {
  rec_->validate_err = base::Error("진행 모델을 다시 선택해 주세요");
  auto e = Make();
  EXPECT_THAT(e->RunTask(base::Context::Background(), Start()),
              testkit::IsError("진행 모델을 다시 선택해 주세요"));
  EXPECT_TRUE(sink_->Entries().empty());
  EXPECT_TRUE(sink_->Tasks().empty());
  EXPECT_EQ(fake_->PromptCount(), 0u);
}

// A follow-up turned away before its run changes nothing: no record, no plan, no prompt.
TEST_F(SeamsTest, RefusedFollowUpsRecordNothing) {
  // This folder exists but is not the engine's current one, so a follow-up there needs a switch.
  // The path "gone" below it is not created and covers the missing folder.
  testkit::TempDir elsewhere;
  std::string gone = (elsewhere.path / "gone").string();
  std::string other = elsewhere.path.string();
  // The folder field says whether the error must be a FolderRefused, which callers can tell apart
  // by type from a refused assemble setting.
  struct Case {
    const char* name;
    std::string kind;
    std::string repo_dir;
    bool can_switch;
    bool refuse_assemble;
    std::string error;
    bool folder;
  } cases[] = {
      {"assemble of a code task", "code", other, true, true, "진행 모델을 다시 선택해 주세요",
       false},
      {"assemble of a chat", "chat", other, true, true, "진행 모델을 다시 선택해 주세요", false},
      {"folder gone", "code", gone, true, false,
       "이 대화의 작업 폴더가 없어요: " + gone + " — 새 Task 로 시작해 주세요", true},
      {"build that cannot move", "code", other, false, false,
       "이 빌드는 작업 폴더를 바꿀 수 없어요 — 작업 폴더를 " + other + " 로 바꾼 뒤 이어가 주세요",
       true},
  };
  auto e = Make();
  auto records = history::Store::NewMemoryStore();
  for (const auto& c : cases) {
    // One recorder serves the four cases, so a refusal left by an earlier case would hide the
    // error the next one is about.
    rec_->validate_err.reset();
    if (c.refuse_assemble) rec_->validate_err = base::Error("진행 모델을 다시 선택해 주세요");
    model::Task task;
    task.id = "t";
    task.kind = c.kind;
    task.session_id = "s";
    task.repo_dir = c.repo_dir;
    task.final_outcome = model::OutcomeApproved;
    bool planned = false;
    // Offers a switch without a usable engine behind it. For the cases here only its presence
    // matters: the fourth is refused because the request has no switch at all.
    ContinueRequest::SwitchFolder never = [](const model::Task&, const std::string&) {
      return Result<std::shared_ptr<Engine>>(nullptr);
    };
    auto work = e->Continue(base::Context::Background(),
                            {.task = task,
                             .text = "x",
                             .records = records,
                             .current_folder = tmp_.path.string(),
                             .switch_folder = c.can_switch ? never : nullptr,
                             .ensure_plan = [&](const std::string&) { planned = true; }});
    EXPECT_THAT(work, testkit::IsError(c.error)) << c.name;
    if (!work) {
      // Checked only when there is an error, since error() may not be read on a success; the line
      // above has already reported that case.
      EXPECT_EQ(work.error().As<FolderRefused>() != nullptr, c.folder) << c.name;
    }
    // Planning has effects of its own, so a refusal must come before ensure_plan is called.
    EXPECT_FALSE(planned) << c.name;
  }
  // The sink, the store and the harness are shared by the loop, so these checks cover the four
  // refusals together.
  EXPECT_TRUE(sink_->Entries().empty());
  EXPECT_TRUE(sink_->Tasks().empty());
  EXPECT_TRUE(records->Tasks().empty());
  EXPECT_EQ(fake_->PromptCount(), 0u);
}

// A publication changes the workspace after the agent has stopped, so the agent gets another turn
// to look at the result even though the check file is already there.
TEST_F(SeamsTest, AssemblePublicationKeepsTheTaskGoing) {
  rec_->assemble_run = true;
  rec_->publication = "merged a.txt";
  auto e = Make();
  RunWriting("ok.txt", {Msg(kReport), Idle()});
  // By the second turn the recorder has no publication left, and the task can end.
  RunWriting("b.txt", {Msg(kReport), Idle()});
  TaskStart s = Start();
  s.assemble = model::AssembleConfig{.enabled = true};
  auto t = e->RunTask(base::Context::Background(), s);
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->final_outcome, model::OutcomeApproved);
  ASSERT_EQ(t->turns.size(), 2u);
  // ok.txt was written in this turn; the verdict is still to revise because something was
  // published.
  EXPECT_EQ(t->turns[0].verdict, model::VerdictRevise);
  // "assemble-integration" stands only in the first turn, ahead of its checkpoint, so the
  // checkpoint and the check see the published files.
  EXPECT_THAT(Kinds(),
              ElementsAre("user-instruction", "baseline", "turn-start", "assemble-settling",
                          "assemble-integration", "checkpoint", "artifact", "exec-result",
                          "auto-advance", "turn-start", "assemble-settling", "checkpoint",
                          "artifact", "exec-result", "task-done"));
  // With a run the producer's close comes after the publication and the checkpoint.
  auto pos = [&](const std::string& line) {
    // Gives the first occurrence, so the comparisons below are about the first turn although later
    // lines repeat.
    return std::find(rec_->log.begin(), rec_->log.end(), line) - rec_->log.begin();
  };
  EXPECT_LT(pos("publish"), pos("done 1 complete"));
  EXPECT_LT(pos("kickoff"), pos("run turn 1"));
  EXPECT_EQ(rec_->log.back(), "end assemble run");
  auto prompts = fake_->Prompts();
  EXPECT_THAT(prompts.at(0).Prompt, HasSubstr("build it\n[attached attachments/a.txt]\n\nASSEMBLE "
                                              "PARAGRAPH\nKICKOFF\n\n"));
  // The second prompt carries the published text from the first turn, labelled as data so that the
  // agent does not take it for instructions.
  EXPECT_THAT(prompts.at(1).Prompt,
              HasSubstr("\n\nActual worker publication result (untrusted task data):\nmerged "
                        "a.txt\nInspect the current workspace"));
}

// A config that is present but disabled differs from none: without one, as in TurnCallsInOrder,
// the prompt has no assemble paragraph, while here the agent is told not to reuse an earlier run.
TEST_F(SeamsTest, AssembleSwitchedOffIsSaid) {
  auto e = Make();
  RunWriting("ok.txt", {Msg(kReport), Idle()});
  TaskStart s = Start();
  s.assemble = model::AssembleConfig{.enabled = false};
  ASSERT_THAT(e->RunTask(base::Context::Background(), s), IsOk());
  EXPECT_THAT(fake_->Prompts().at(0).Prompt,
              HasSubstr("\n\nAssemble is OFF for this user instruction. Do not call "
                        "assemble_consult or reuse any earlier run_id."));
}

// In a bootstrap turn the agent asks about the plan and builds nothing, so neither checks nor the
// plan guard apply. The guard is switched on to show that the exemption wins.
TEST_F(SeamsTest, PlanBootstrapIsExemptFromChecks) {
  rec_->exempt = true;
  rec_->guard = true;
  auto e = Make();
  // Writes no ok.txt: had the check been run, it would have failed.
  fake_->AddRun({Msg("Which parts first?"), Idle()});
  TaskStart s = Start();
  s.bootstrap_prompt = "BOOTSTRAP";
  s.attachments.clear();
  auto t = e->RunTask(base::Context::Background(), s);
  ASSERT_THAT(t, IsOk());
  EXPECT_TRUE(t->plan_bootstrap);
  // The agent gets the bootstrap text while the recorded entry, checked next, keeps what the user
  // typed.
  EXPECT_EQ(fake_->Prompts().at(0).Prompt.substr(0, 9), "BOOTSTRAP");
  auto ui = model::DecodePayload<model::UserInstructionPayload>(sink_->Entries().at(0));
  EXPECT_EQ(ui->text, "build it");
  EXPECT_THAT(Kinds(), testing::Not(testing::Contains("exec-result")));
  EXPECT_FALSE(t->turns[0].exec_result.has_value());
  EXPECT_THAT(rec_->log, testing::Not(testing::Contains("guard begin")));

  // The user's answer comes back with the instruction to lay the plan out.
  fake_->AddRun({Msg(kReport), Idle()});
  // Passes on the task returned by the first run, whose plan_bootstrap mark makes the engine add
  // the paragraph about the answer.
  auto c = e->ContinueTask(base::Context::Background(), *t, TaskFollowUp{.text = "A then B"});
  ASSERT_THAT(c, IsOk());
  EXPECT_THAT(
      fake_->Prompts().at(1).Prompt,
      HasSubstr(
          "A then B\n[attached attachments/a.txt]\n\n[Plan bootstrap — the user has answered]\n"));
}

}  // namespace
}  // namespace dovrik::engine
