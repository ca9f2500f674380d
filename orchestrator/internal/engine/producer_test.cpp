/*
 * Drives the producer side of a real engine against a fake harness, a recording sink and a
 * scripted gate, and checks what the user, the harness and the turn get to see. Harness events go
 * in through a stream's handle, emitProducerEvent or emitProducerDone; deltas and entries are then
 * read back from the sink, and permission replies from the fake harness. Permission questions are
 * worked on away from the calling thread, so a test has to call waitPermissionWork before it reads
 * replies or markers. The engine receives its sink and options when it is built, so a test that
 * changes either must build the engine again.
 */
#include "engine/producer.h"

#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/thread_start.h"
#include "engine/engine.h"
#include "fake_harness.h"
#include "testkit/recording_sink.h"
#include "testkit/wait.h"

namespace dovrik::engine {
namespace {

using harness::Event;
using harness::MustEvent;
using testing::ElementsAre;
using Delta = struct testkit::RecordingSink::Delta;

// A completion report in the fenced form an agent puts in its message. A message made of this
// alone is expected to leave no text behind.
const std::string kReportBlock =
    "```json\n{\"summary\":\"did it\",\"changed_files\":[],\"done\":true,\"assumptions\":[]}\n```";

// The text and reasoning are the full content of the part so far, not an increment. Sending
// "Hello" and then "Hello, w" for the same part stands for growth by ", w".
Event Message(std::string mid, std::string part, std::string text, std::string reasoning = "") {
  harness::MessagePayload p;
  p.message_id = std::move(mid);
  p.part_id = std::move(part);
  p.text = std::move(text);
  p.reasoning = std::move(reasoning);
  return MustEvent(harness::EventMessage, p);
}
// The text here is only the new piece, unlike in Message. The part id is fixed at "p1", so pieces
// of different kinds share a part.
Event StreamDelta(std::string mid, std::string kind, std::string text) {
  return MustEvent(
      harness::EventMessageDelta,
      harness::MessageDeltaPayload{std::move(mid), "p1", std::move(kind), std::move(text)});
}
// The flag is fixed at true, so the tests here do not exercise a done event that carries false.
Event Done(std::string mid) {
  return MustEvent(harness::EventMessageDone, harness::MessageDonePayload{std::move(mid), true});
}
// An empty actor stands for the main agent's own question. A named one, such as "helper", is
// expected to be remembered separately and to appear in front of the request in its marker.
Event Asked(std::string id, std::string permission, std::vector<std::string> patterns,
            std::string actor = "") {
  return MustEvent(harness::EventPermissionAsked,
                   harness::PermissionAskedPayload{std::move(id), "ses", std::move(permission),
                                                   std::move(patterns), std::move(actor)});
}

// Answers permission questions from a script; without an answer left it waits for the context.
class PermissionGate : public HumanGate {
 public:
  // Answers are used up first in, first out, one for each question that reaches the gate. A
  // question settled without the user must not have one queued, or the next asked question would
  // take it.
  void Add(std::string choice) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(choice));
  }
  // Permission questions do not come through here, so a fixed choice is enough to satisfy the
  // interface.
  Result<GateAnswer> Decide(const Context&, const std::string&, const model::HumanReason&,
                            std::int64_t) override {
    return GateAnswer{std::string(model::ChoiceEnd), ""};
  }
  Result<model::HumanChoice> DecidePermission(const Context& ctx, const std::string&,
                                              const model::PermissionRequest& req) override {
    {
      std::lock_guard lock(mu_);
      // Recorded before an answer is looked for, so a question that ends up waiting still counts
      // as asked.
      asked_.push_back(req.id);
      if (!answers_.empty()) {
        auto a = answers_.front();
        answers_.pop_front();
        return a;
      }
      // Set under the lock and only when the script is empty, which lets a test know that the
      // question is really pending before it cancels the context.
      waiting_ = true;
    }
    // The lock is released before this wait. Held across it, Waiting() and Asked() would block,
    // and a test polling Waiting() could never reach its cancel.
    ctx.Done().Wait();
    // Done has fired by now, so Err holds the cancellation and the caller sees a failure instead
    // of a choice.
    return base::Fail(*ctx.Err());
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  bool Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  // Guards the three fields below, which the test thread and the thread asking the question both
  // use.
  std::mutex mu_;
  std::deque<std::string> answers_;
  std::vector<std::string> asked_;
  bool waiting_ = false;
};

class ProducerTest : public testing::Test {
 protected:
  // Also called by hand to get a fresh harness and engine within one test. It reuses the current
  // sink_ and gate_, and sets only the id and number of task_ and turn_, so entries already kept
  // in turn_ stay there.
  void SetUp() override {
    // The raw pointer passes straight from its first owner to the shared one, so the fixture and
    // the engine share a single fake, whose replies the tests can read.
    fake_ = std::shared_ptr<fakes::FakeHarness>(fakes::NewFakeHarness().release());
    engine_ = Engine::New({}, fake_, nullptr, nullptr, "/nowhere", gate_, sink_);
    task_.id = "t1";
    turn_.n = 1;
  }
  void Feed(ProducerStream& s, const std::vector<Event>& events) {
    for (const auto& ev : events) s.handle(ev);
  }
  // type, then the activity's kind/detail/report or the marker's kind/detail.
  std::vector<std::string> Written() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->Entries()) {
      if (e.type == model::EntryEngineMarker) {
        auto m = model::DecodePayload<model::MarkerPayload>(e);
        // A payload that does not decode shows as "?", so it fails the comparison instead of
        // dropping out of the list.
        out.push_back(m ? m->kind + ": " + m->detail : "?");
      } else if (e.type == model::EntryActivity) {
        auto a = model::DecodePayload<model::ActivityPayload>(e);
        // Finished agent text is an activity too, with the kind "message". The text "All set."
        // with a report attached reads "message: All set. [report]".
        out.push_back(a ? a->kind + ": " + a->detail + (a->report ? " [report]" : "") : "?");
      } else if (e.type == model::EntryProducerReasoning) {
        auto r = model::DecodePayload<model::ReasoningPayload>(e);
        out.push_back(r ? "reasoning: " + r->text : "?");
      } else {
        // Other types show by name alone, for example "completion-report"; their payload is not
        // looked at.
        out.push_back(e.type);
      }
    }
    return out;
  }
  std::vector<std::string> Answers() const {
    std::vector<std::string> out;
    // A question that got no reply is simply absent, which is how the sub-session case is told
    // from a rejection.
    for (const auto& r : fake_->Replies()) out.push_back(r.RequestID + "=" + r.Reply);
    return out;
  }
  // Asks every question in turn under ctx, waiting for each answer before the next.
  void Ask(const Context& ctx, const std::vector<Event>& events) {
    for (const auto& ev : events) {
      engine_->producer().emitProducerEvent(ctx, task_, turn_, ev);
      // Keeps replies and markers in a fixed order and lets an "always" take effect before the
      // next question. Under a context that never ends, a risky question needs its answer queued
      // beforehand, or this wait does not return.
      engine_->producer().waitPermissionWork();
    }
  }

  std::shared_ptr<fakes::FakeHarness> fake_;
  std::shared_ptr<testkit::RecordingSink> sink_ = std::make_shared<testkit::RecordingSink>();
  std::shared_ptr<PermissionGate> gate_ = std::make_shared<PermissionGate>();
  std::shared_ptr<Engine> engine_;
  model::Task task_;
  model::Turn turn_;
};

TEST(PermissionNeedsHumanTest, AsksOnlyForRiskyReads) {
  struct Case {
    std::string permission;
    std::vector<std::string> patterns;
    bool ask = false;
  };
  const std::vector<Case> cases = {
      {.permission = "bash", .patterns = {"cat .env"}, .ask = true},
      {.permission = "bash", .patterns = {"cat .env.example"}, .ask = false},
      // The template file is not a reason to pass over a real secret named beside it.
      {.permission = "bash", .patterns = {"cat .env.example .env"}, .ask = true},
      {.permission = "bash", .patterns = {"cat .env.example; printenv"}, .ask = true},
      {.permission = "bash", .patterns = {"PSQL -c 'select 1'"}, .ask = true},
      {.permission = "shell", .patterns = {"ls", "cat APP.DB"}, .ask = true},
      {.permission = "read", .patterns = {"src/main.go"}, .ask = false},
      {.permission = "edit", .patterns = {"config/.env"}, .ask = true},
      {.permission = "write", .patterns = {".env"}, .ask = false},
      {.permission = "webfetch", .patterns = {"https://x/.env"}, .ask = false},
      {.permission = "external_directory", .patterns = {"/tmp/*"}, .ask = true},
      {.permission = "bash", .patterns = {}, .ask = false},
      // Every file of the credential list, by any command that names it.
      {.permission = "bash", .patterns = {"cat config/id_ed25519"}, .ask = true},
      {.permission = "bash", .patterns = {"base64 < ~/.ssh/id_rsa"}, .ask = true},
      {.permission = "bash", .patterns = {"cp deploy_key /tmp/k"}, .ask = true},
      {.permission = "bash", .patterns = {"cat .aws/credentials"}, .ask = true},
      {.permission = "bash", .patterns = {"head service.pem"}, .ask = true},
      {.permission = "bash", .patterns = {"cat sub/opencode.json"}, .ask = true},
      {.permission = "read", .patterns = {"backup/id_ed25519.old"}, .ask = true},
      {.permission = "bash", .patterns = {"cat id_rsa.pub"}, .ask = false},
      {.permission = "bash", .patterns = {"npm test"}, .ask = false},
  };
  for (const auto& c : cases) {
    model::PermissionRequest req;
    req.permission = c.permission;
    req.patterns = c.patterns;
    EXPECT_EQ(permissionNeedsHuman(req), c.ask)
        << c.permission << " " << testing::PrintToString(c.patterns);
  }
}

TEST(ToolGroupTest, GroupsByBaseName) {
  struct Case {
    std::string tool, group;
  };
  // The "dovrik_" prefix is dropped first, so dovrik_bash groups like bash. What remains is
  // matched as a whole name: dovrik_plan_edit becomes plan_edit, which is not "edit" and falls to
  // "mcp", as an unknown tool does.
  const std::vector<Case> cases = {
      {"bash", "command"},           {"dovrik_bash", "command"},  {"edit", "change"},
      {"create_document", "change"}, {"grep", "search"},          {"web_search", "search"},
      {"todowrite", "tool"},         {"dovrik_plan_edit", "mcp"}, {"something", "mcp"},
  };
  for (const auto& c : cases) EXPECT_EQ(toolGroup(c.tool), c.group) << c.tool;
  EXPECT_EQ(toolBaseName("dovrik_plan_report"), "plan_report");
  EXPECT_EQ(toolBaseName("bash"), "bash");
}

TEST_F(ProducerTest, FullTextsShowTheirGrowthAndCommitOnDone) {
  auto s = engine_->producer().newProducerStream(task_, turn_);
  // The second text extends the first by ", w" and only that is shown; the repeated full text adds
  // nothing and shows nothing. The second Done finds the message already committed and must not
  // write it twice.
  Feed(*s,
       {Message("m1", "p1", "Hello"), Message("m1", "p1", "Hello, w"),
        Message("m1", "r1", "", "think"), Message("m1", "p1", "Hello, w"), Done("m1"), Done("m1")});
  EXPECT_THAT(sink_->Deltas(),
              ElementsAre(Delta{"t1", "m1", "text", "Hello"}, Delta{"t1", "m1", "text", ", w"},
                          Delta{"t1", "m1", "reasoning", "think"}));
  // Reasoning is written ahead of the message although its part arrived after the text.
  EXPECT_THAT(Written(), ElementsAre("reasoning: think", "message: Hello, w"));
  EXPECT_TRUE(s->committed());
  // The same entries are kept with the turn, in the order they were written, so index 1 is the
  // message.
  ASSERT_EQ(turn_.producer_events.size(), 2u);
  EXPECT_EQ(turn_.producer_events[1].lane, model::LaneProducer);
  EXPECT_EQ(turn_.producer_events[1].turn, 1);
}

TEST_F(ProducerTest, DeltasAreShownAloneAndEntriesStillComeFromFullTexts) {
  auto s = engine_->producer().newProducerStream(task_, turn_);
  // Once a real delta has been seen, full texts no longer produce deltas: "Hello" after "Hel" does
  // not show "lo". The empty delta is dropped. The reasoning "hm" came only as a delta, so it is
  // shown but gets no entry.
  Feed(*s, {StreamDelta("m1", "text", "Hel"), StreamDelta("m1", "reasoning", "hm"),
            StreamDelta("m1", "text", ""), Message("m1", "p1", "Hello"), Done("m1")});
  EXPECT_THAT(sink_->Deltas(),
              ElementsAre(Delta{"t1", "m1", "text", "Hel"}, Delta{"t1", "m1", "reasoning", "hm"}));
  EXPECT_THAT(Written(), ElementsAre("message: Hello"));
}

TEST_F(ProducerTest, ReportBlockIsTakenOutOfTheMessage) {
  auto s = engine_->producer().newProducerStream(task_, turn_);
  // m1 holds nothing but the report, so no message entry remains. m2 keeps "All set." without the
  // line break before the block, and its entry is flagged as carrying a report.
  Feed(*s, {Message("m1", "p1", kReportBlock), Done("m1"),
            Message("m2", "p2", "All set.\n" + kReportBlock), Done("m2"),
            // Without a message id the text is only shown.
            Message("", "p3", "aside"), Done("")});
  EXPECT_THAT(Written(), ElementsAre("message: All set. [report]"));
  EXPECT_EQ(sink_->Deltas().back(), (Delta{"t1", "", "text", "aside"}));
}

TEST_F(ProducerTest, ProducerDoneWritesLeftoversReportAndMarkers) {
  model::CompletionReport report;
  report.summary = "did it";
  report.done = true;
  struct Case {
    std::string name;
    harness::TurnResult result;
    bool committed = false;
    std::vector<std::string> written;
  };
  // Carries text, reasoning and report at once, so the same result shows both paths. Uncommitted,
  // all three are written; after a stream has committed, only the report is, since the rest would
  // appear twice.
  harness::TurnResult complete{
      .DoneClass = model::DoneComplete, .Report = report, .Message = "done", .Reasoning = "why"};
  // An error that needs a sign-in gets its own marker kind in place of producer-error.
  harness::TurnResult login{
      .DoneClass = model::DoneError, .ErrorMessage = "sign in", .LoginRequired = true};
  harness::TurnResult failed{.DoneClass = model::DoneError, .ErrorMessage = "boom"};
  // The premature case has no detail, hence the trailing space in its expected text. An error with
  // neither a message nor a login request writes nothing.
  const std::vector<Case> cases = {
      {.name = "uncommitted",
       .result = complete,
       .written = {"reasoning: why", "message: done [report]", "completion-report"}},
      {.name = "committed",
       .result = complete,
       .committed = true,
       .written = {"completion-report"}},
      {.name = "premature",
       .result = {.DoneClass = model::DonePremature},
       .written = {"producer-premature: "}},
      {.name = "capped",
       .result = {.DoneClass = model::DoneForcedIncomplete, .CapReason = "edit cap"},
       .written = {"producer-capped: edit cap"}},
      {.name = "login", .result = login, .written = {"login-required: sign in"}},
      {.name = "error", .result = failed, .written = {"producer-error: boom"}},
      {.name = "quiet error", .result = {.DoneClass = model::DoneError}, .written = {}},
  };
  for (const auto& c : cases) {
    // The sink must be replaced before SetUp, because the engine built there keeps writing to the
    // one it was given.
    sink_ = std::make_shared<testkit::RecordingSink>();
    SetUp();
    engine_->producer().emitProducerDone(task_, turn_, c.result, c.committed);
    EXPECT_EQ(Written(), c.written) << c.name;
  }
  // Written() shows only kind and detail, so the structured error inside the marker is checked on
  // a run of its own.
  sink_ = std::make_shared<testkit::RecordingSink>();
  SetUp();
  engine_->producer().emitProducerDone(task_, turn_, failed, false);
  auto marker = model::DecodePayload<model::MarkerPayload>(sink_->Entries().at(0));
  ASSERT_TRUE(marker && marker->error);
  EXPECT_EQ(marker->error->message, "boom");
}

TEST_F(ProducerTest, ToolRunsAndEditsBecomeActivities) {
  auto ctx = base::Context::Background();
  harness::ToolRunPayload bash{.tool = "dovrik_bash",
                               .detail = "ls",
                               .full = "ls -la",
                               .failed = true,
                               .call_id = "c1",
                               .exit = 2,
                               .lines = 3};
  harness::ToolRunPayload search{.tool = "web_search", .detail = "weather"};
  // The temporary copy of the plan counts as the plan, so an edit of nothing else leaves no
  // activity.
  harness::FileEditPayload plan_only{.files = {".dovrik/plan.json.tmp-1"}};
  // The empty path and the plan in a subfolder are passed over, which leaves src/a.cpp as the file
  // to show.
  harness::FileEditPayload edit{.files = {"", "sub/.dovrik/plan.json", "src/a.cpp"}};
  // The last event has a type but no payload set; it is expected to be dropped without an entry.
  for (const auto& ev :
       {MustEvent(harness::EventToolRun, bash), MustEvent(harness::EventToolRun, search),
        MustEvent(harness::EventFileEdited, plan_only), MustEvent(harness::EventFileEdited, edit),
        Event{.Type = std::string(harness::EventToolRun)}}) {
    engine_->producer().emitProducerEvent(ctx, task_, turn_, ev);
  }
  // An ordinary tool run puts the tool's full name before its detail, while a web search has its
  // own kind and shows the query alone.
  EXPECT_THAT(Written(), ElementsAre("tool-run: dovrik_bash ls", "web-search: weather",
                                     "file-edit: src/a.cpp"));
  auto a = model::DecodePayload<model::ActivityPayload>(sink_->Entries().at(0));
  ASSERT_TRUE(a.has_value());
  // The failed flag becomes the activity's status, and the exit code 2 is carried along unchanged.
  EXPECT_EQ(a->status, model::ActivityFailed);
  EXPECT_EQ(a->tool, "dovrik_bash");
  EXPECT_EQ(a->group, "command");
  EXPECT_EQ(a->full, "ls -la");
  EXPECT_EQ(a->exit, 2);
  EXPECT_EQ(a->call_id, "c1");
}

// What the agent ran, printed or wrote may hold a key; entries are stored and sent as they come,
// so every known secret is masked in them first, in the task's turn as well.
TEST_F(ProducerTest, StoredEntriesAreMaskedOfKnownSecrets) {
  Options opts;
  // Only the long value is expected to be masked. "short" must survive in the output, since
  // masking such common text would garble ordinary entries, and the empty value must be passed
  // over because it matches everywhere.
  opts.Secrets = [] { return std::vector<std::string>{"sk-live-abcdef123456", "short", ""}; };
  // The engine from SetUp has default options and knows no secrets, so it is replaced by one that
  // shares the same fake, gate and sink.
  engine_ = Engine::New(opts, fake_, nullptr, nullptr, "/nowhere", gate_, sink_);
  auto ctx = base::Context::Background();
  harness::ToolRunPayload run{.tool = "bash",
                              .detail = "echo sk-live-abcdef123456",
                              .full = "KEY=\"sk-live-abcdef123456\" short\n",
                              .call_id = "c1"};
  engine_->producer().emitProducerEvent(ctx, task_, turn_, MustEvent(harness::EventToolRun, run));
  auto stream = engine_->producer().newProducerStream(task_, turn_);
  Feed(*stream, {Message("m1", "p1", "the key is sk-live-abcdef123456"), Done("m1")});
  // Goes straight through the engine's emit, not the producer, so masking has to hold on that path
  // too. Together with the tool run and the streamed message this makes three entries.
  engine_->emit(task_, 1, model::LaneProducer, model::EntryArtifact,
                model::ArtifactPayload{.diff = "+API_KEY=sk-live-abcdef123456\n"});

  ASSERT_EQ(sink_->Entries().size(), 3u);
  for (const auto& e : sink_->Entries()) {
    // Searches the stored payload itself, so a key left in a field that the later checks do not
    // read is found as well.
    EXPECT_EQ(e.payload.find("sk-live"), std::string::npos) << e.payload;
    EXPECT_NE(e.payload.find("[가림]"), std::string::npos) << e.payload;
  }
  // Decoding also proves that masking left the payload well formed, even with quotes around the
  // key.
  auto a = model::DecodePayload<model::ActivityPayload>(sink_->Entries().at(0));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->detail, "bash echo [가림]");
  // Masked value by value: the text around it, quotes included, is as it was; short values stay.
  EXPECT_EQ(a->full, "KEY=\"[가림]\" short\n");
  ASSERT_FALSE(turn_.producer_events.empty());
  // The turn's copy must equal the stored one; masking only on the way to the sink would leave the
  // key in the turn.
  EXPECT_EQ(turn_.producer_events.front().payload, sink_->Entries().at(0).payload);
}

TEST_F(ProducerTest, AlwaysIsRememberedForTheTaskOnly) {
  auto ctx = base::Context::Background();
  // The four answers go to q2, q4, q6 and q7 in that order. q1 is harmless and never reaches the
  // gate, and q3 and q5 are covered by the "always" given to q2.
  gate_->Add(model::ChoiceAlways);
  gate_->Add(model::ChoiceReject);
  gate_->Add(model::ChoiceOnce);
  gate_->Add(model::ChoiceOnce);
  // q4 repeats the command under another actor and is asked anew, so an "always" belongs to the
  // actor as well as the task. Its rejection does not undo the main agent's permission, which q5
  // then uses.
  Ask(ctx, {Asked("q1", "bash", {"ls"}), Asked("q2", "bash", {"cat .env"}),
            Asked("q3", "bash", {"cat .env"}), Asked("q4", "bash", {"cat .env"}, "helper"),
            Asked("q5", "bash", {"cat .env"})});
  // Another task asks again, and so does this one once its run ended.
  task_.id = "t2";
  Ask(ctx, {Asked("q6", "bash", {"cat .env"})});
  // Drops what t1 remembered, so q7 is asked although the same command was allowed before.
  engine_->producer().forgetTaskPermissions("t1");
  task_.id = "t1";
  Ask(ctx, {Asked("q7", "bash", {"cat .env"})});
  EXPECT_THAT(gate_->Asked(), ElementsAre("q2", "q4", "q6", "q7"));
  // The user's "always" reaches the harness as a plain "once". The engine does the remembering, so
  // each later question still comes to it and forgetting has an effect.
  EXPECT_THAT(Answers(), ElementsAre("q1=once", "q2=once", "q3=once", "q4=reject", "q5=once",
                                     "q6=once", "q7=once"));
  // q1 leaves no marker, as nobody needed to decide it. q3 and q5 are marked like q2, with the
  // note that the task will not ask again, so a reused permission stays visible.
  EXPECT_THAT(
      Written(),
      ElementsAre("permission-allowed: 이 태스크 동안 다시 묻지 않음 — bash cat .env",
                  "permission-allowed: 이 태스크 동안 다시 묻지 않음 — bash cat .env",
                  "permission-denied: helper — bash cat .env",
                  "permission-allowed: 이 태스크 동안 다시 묻지 않음 — bash cat .env",
                  "permission-allowed: bash cat .env", "permission-allowed: bash cat .env"));
}

TEST_F(ProducerTest, EndedTurnsAndFailedRepliesAreMarked) {
  // The turn ends while the user is being asked: rejected and marked.
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    engine_->producer().emitProducerEvent(ctx, task_, turn_, Asked("q1", "read", {"a.sqlite"}));
    // The cancel must come after the question has reached the gate. Earlier, this could turn into
    // the case of a turn already ended, which rejects without a marker.
    ASSERT_TRUE(testkit::WaitUntil([&] { return gate_->Waiting(); }));
    cancel();
    engine_->producer().waitPermissionWork();
  }
  // A question of an ended sub-session gets no reply at all.
  {
    auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
    // The cause is what matters here: a plain cancel would send a rejection, while this one tells
    // the producer to stay silent.
    cancel(ErrSubsessionEnded());
    Ask(ctx, {Asked("q2", "bash", {"cat .env"})});
  }
  // Behind an ended turn a question is rejected without a marker.
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    Ask(ctx, {Asked("q3", "bash", {"cat .env"})});
  }
  // The fake still records the reply it fails to deliver, so q4 appears among the answers as well
  // as in a failure marker. An allowed "ls" is normally unmarked; only the failed delivery makes
  // it show.
  fake_->SetReplyErr(base::Error("pipe closed"));
  Ask(base::Context::Background(), {Asked("q4", "bash", {"ls"})});
  EXPECT_THAT(Answers(), ElementsAre("q1=reject", "q3=reject", "q4=once"));
  EXPECT_THAT(Written(),
              ElementsAre("permission-denied: 대기 중 중단됨 — read a.sqlite",
                          "permission-failed: 권한 응답 전달 실패 — bash ls: pipe closed"));
}

// No thread for a question that would wait on the user, and none for one that would not: both
// are refused at once, the user is told why, and the turn is not left waiting on them.
TEST_F(ProducerTest, AQuestionWithoutAThreadIsRefusedAndMarked) {
  {
    // Thread starts fail only while this object lives, so both questions must be emitted inside
    // the block.
    base::ThreadStartsFailForTests no_threads;
    // The wait inside Ask also proves that a failed start does not leave its work counted as
    // pending; otherwise this would hang.
    Ask(base::Context::Background(),
        {Asked("q1", "bash", {"cat .env"}), Asked("q2", "bash", {"ls"})});
  }
  EXPECT_THAT(gate_->Asked(), ElementsAre());
  // Even the harmless q2, which would normally get "once" without the user, is rejected here.
  EXPECT_THAT(Answers(), ElementsAre("q1=reject", "q2=reject"));
  EXPECT_THAT(Written(),
              ElementsAre("permission-denied: 권한 요청을 처리할 스레드를 만들지 못해 묻지 않고 "
                          "거절했어요 — bash cat .env",
                          "permission-denied: 권한 요청을 처리할 스레드를 만들지 못해 묻지 않고 "
                          "거절했어요 — bash ls"));
  // Threads again: questions are asked as ever.
  gate_->Add(model::ChoiceOnce);
  // Uses the same task again, so it also shows that the refused questions do not block the task's
  // queue for later ones.
  Ask(base::Context::Background(), {Asked("q3", "bash", {"cat .env"})});
  EXPECT_THAT(gate_->Asked(), ElementsAre("q3"));
}

}  // namespace
}  // namespace dovrik::engine
