/*
 * Checks how the engine steers a running turn and mirrors an agent's sub-sessions as child tasks.
 * Most tests build harness events by hand, feed them to a SubRuns bound to the fixture's parent
 * task and turn, and then compare what reached the sink, the fake harness and the gate. Two tests
 * run the whole turn loop with a scripted fake, and the last one puts the real client in front of
 * a fake server. The fixture's engine reads its options, harness and sink when it is built, so a
 * test that replaces one of them has to build the engine again.
 */
#include "engine/subsessions.h"

#include <atomic>
#include <deque>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "config/reasoning.h"
#include "engine/engine.h"
#include "fake_harness.h"
#include "fake_opencode.h"
#include "harness/opencode/opencode.h"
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
using testkit::IsOk;

// The fake agent with the sub-session capabilities of the real client: session rules, quiet
// stops, and aborts of child sessions it never created itself; unlike the shipped agent, it can
// start sub-agents unless told otherwise.
class SubHarness : public fakes::FakeHarness,
                   public harness::SubsessionControl,
                   public harness::SubsessionStopper {
 public:
  // Read through can_start so that one test can build two engines that differ in nothing but this
  // answer.
  bool CanStartSubagents() const override { return can_start; }
  Status SetSessionRules(const Context&, const std::string& session,
                         const std::vector<harness::PermissionRule>& rules) override {
    // The call is recorded before the scripted error is returned, so a test can still see which
    // rules were attempted when the push fails.
    std::lock_guard lock(mu);
    rule_calls.push_back({session, rules});
    if (rules_err) return base::Fail(*rules_err);
    return base::Ok();
  }
  // Recorded as text, such as "ses=on", so that a test compares session, value and order in a
  // single list.
  void SetSubsessions(const std::string& session, bool on) override {
    std::lock_guard lock(mu);
    switches.push_back(session + (on ? "=on" : "=off"));
  }
  Status StopSubsessionQuietly(const Context& ctx, const std::string& parent,
                               const std::string& child) override {
    std::lock_guard lock(mu);
    quiet_stops.push_back(parent + ">" + child);
    // The stop runs under its own time limit, never the turn's.
    EXPECT_TRUE(ctx.Deadline().has_value());
    return base::Ok();
  }
  Status Abort(const Context&, const std::string& session) override {
    // As with the rules, the attempt is noted first and refused afterwards. Only direct aborts
    // land here; quiet stops have their own list, which lets a test tell the two ways of ending a
    // child apart.
    std::lock_guard lock(mu);
    aborts.push_back(session);
    if (abort_err) return base::Fail(*abort_err);
    return base::Ok();
  }

  // Guards the recordings while the engine calls in. Tests read the lists without it, after the
  // engine call that fills them has returned.
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<harness::PermissionRule>>> rule_calls;
  std::optional<base::Error> rules_err;
  std::vector<std::string> switches;
  std::vector<std::string> quiet_stops;
  std::vector<std::string> aborts;
  std::optional<base::Error> abort_err;
  bool can_start = true;
};

// Answers permission questions from a script; without an answer left it waits for the context.
class QuestionGate : public HumanGate {
 public:
  Result<GateAnswer> Decide(const Context&, const std::string&, const model::HumanReason&,
                            std::int64_t) override {
    return GateAnswer{std::string(model::ChoiceEnd), ""};
  }
  Result<model::HumanChoice> DecidePermission(const Context& ctx, const std::string& task_id,
                                              const model::PermissionRequest& req) override {
    {
      // The lock ends with this block. Holding it through the wait below would block Asked(), and
      // a test could then not see that a question is pending.
      std::lock_guard lock(mu_);
      // Recorded before an answer is looked up, so a question that stays unanswered is still
      // visible to Asked().
      asked_.push_back({task_id, req});
      if (!answers_.empty()) {
        auto a = answers_.front();
        answers_.pop_front();
        return a;
      }
    }
    // Leaves when the asker's context ends, which is how a test observes that a child's end
    // withdraws its open question. The error is read after Done, when the context has one to give.
    ctx.Done().Wait();
    return base::Fail(*ctx.Err());
  }
  void Add(std::string a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  // Returns a copy, because a question may be appended from another thread while the test looks at
  // the list.
  std::vector<std::pair<std::string, model::PermissionRequest>> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::deque<std::string> answers_;
  std::vector<std::pair<std::string, model::PermissionRequest>> asked_;
};

// The defaults describe a background child on the "general" agent. Empty provider and model
// strings stand for an event that names no model, in which case the child is expected to run on
// the parent's.
Event Started(std::string session, std::string title, std::string prompt, bool background = true,
              std::string agent = "general", std::string provider = "", std::string model_id = "") {
  harness::SubStartedPayload p;
  p.session_id = std::move(session);
  p.call_id = "call";
  p.title = std::move(title);
  p.agent = std::move(agent);
  p.provider_id = std::move(provider);
  p.model_id = std::move(model_id);
  p.prompt = std::move(prompt);
  p.background = background;
  return MustEvent(harness::EventSubStarted, p);
}
Event Prompted(std::string session, std::string prompt) {
  return MustEvent(harness::EventSubPrompt,
                   harness::SubPromptPayload{std::move(session), std::move(prompt)});
}
Event SubDone(std::string session, bool failed, std::string output, std::string error = "",
              bool stopped = false) {
  harness::SubDonePayload p;
  p.session_id = std::move(session);
  p.failed = failed;
  p.output = std::move(output);
  p.error = std::move(error);
  p.stopped = stopped;
  return MustEvent(harness::EventSubDone, p);
}
// An event of the child session.
Event Of(std::string session, Event ev) {
  // Sub carries the child's session id, which decides the run an event is booked to. An id without
  // a run, like "nobody" in a later test, makes the event disappear.
  ev.Sub = std::move(session);
  return ev;
}
// The message id is the key for counting: a second usage event with the same id replaces the
// first, while a new id adds to the total.
Event Usage(std::string mid, std::int64_t prompt, std::int64_t completion, double cost) {
  harness::UsagePayload p;
  p.message_id = std::move(mid);
  p.prompt = prompt;
  p.completion = completion;
  p.cost_usd = cost;
  return MustEvent(harness::EventUsage, p);
}
Event Text(std::string mid, std::string text) {
  // The part id is derived from the message id, so "m1" gives "p-m1" and repeated texts of one
  // message address the same part.
  harness::MessagePayload p;
  p.message_id = std::move(mid);
  p.part_id = "p-" + p.message_id;
  p.text = std::move(text);
  return MustEvent(harness::EventMessage, p);
}
// Text alone writes no log entry. The message is logged when this event arrives, or when the child
// finishes with the text still open.
Event TextDone(std::string mid) {
  return MustEvent(harness::EventMessageDone, harness::MessageDonePayload{std::move(mid), true});
}

// Holds one parent task and one turn, and an engine that knows two code models and two sub-agents.
// The model "third" belongs to an agent but is missing from the code models.
class SubsessionTest : public testing::Test {
 protected:
  void SetUp() override { Make(fake_); }
  // A code task whose edits are taken without asking.
  static TaskStart AcceptingStart() {
    TaskStart start;
    start.instruction = "make it";
    start.mode = model::ModeAccept;
    start.model = "m";
    return start;
  }
  // Builds a fresh engine and resets the parent and the turn, so changes to parent_ must come
  // after this call and changes to opts_, sink_ or gate_ before it. The sink is kept, which means
  // entries of an earlier engine stay in the log. A null harness gives an engine without an agent.
  void Make(std::shared_ptr<harness::Harness> hrn) {
    engine_ = Engine::New(opts_, std::move(hrn), nullptr, nullptr, "/work", gate_, sink_);
    // Pairs a model id with its provider reference. An event that names provider "prov" and model
    // "other-1" is therefore resolved back to "gpt-5.5".
    engine_->WithCodeModels({{"m", "prov/m"}, {"gpt-5.5", "prov/other-1"}}, "m");
    engine_->WithSubAgents(
        {{"dovrik-other", "gpt-5.5", "Other"}, {"dovrik-third", "third", "Third"}});
    engine_->WithSubBackground(true);
    parent_.id = "parent";
    parent_.kind = model::KindCode;
    parent_.model = "m";
    parent_.reasoning = "high";
    parent_.mode = model::ModeAuto;
    parent_.repo_dir = "/work";
    parent_.session_id = "ses-parent";
    turn_ = model::Turn{};
    // Turn 2 rather than 1, so that a parent entry, logged as "parent@2", cannot be confused with
    // the child's own turn 1.
    turn_.n = 2;
  }
  Subsessions& subs() { return engine_->subsessions(); }
  // The runs keep references to parent_ and turn_ and no copies, so a later change to parent_ is
  // seen by runs that already exist.
  std::unique_ptr<SubRuns> Runs() { return subs().newSubRuns(parent_, turn_); }
  // Looks the child up through the concrete class, since the interface does not offer it. A
  // missing child fails the test but still yields an empty task, so the caller's next line has
  // something to read. The reference points into the runs and is valid as long as they live.
  static const model::Task& Child(SubRuns& runs, const std::string& session) {
    const auto* t = dynamic_cast<subRuns&>(runs).child(session);
    EXPECT_NE(t, nullptr) << session;
    static const model::Task kNone;
    return t != nullptr ? *t : kNone;
  }
  void Feed(SubRuns& runs, const std::vector<Event>& events,
            const Context& ctx = Context::Background()) {
    // Events are handled one after another on the test's thread, as the runs expect to be touched
    // by a single thread.
    for (const auto& ev : events) runs.handle(ctx, ev);
  }
  // task (parent or child), turn, and the telling part of each entry.
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->Entries()) {
      // Whatever does not belong to the parent is printed as "child", so a log with several
      // children does not tell them apart. A payload that fails to decode shows up as "?" instead
      // of being dropped.
      std::string line = (e.task_id == parent_.id ? "parent@" : "child@") + std::to_string(e.turn);
      if (e.type == model::EntryActivity) {
        auto a = model::DecodePayload<model::ActivityPayload>(e);
        line += a ? " " + a->kind + " " + a->status + ": " + a->detail : " ?";
      } else if (e.type == model::EntryEngineMarker) {
        auto m = model::DecodePayload<model::MarkerPayload>(e);
        line += m ? " " + m->kind + ": " + m->detail : " ?";
      } else if (e.type == model::EntryUserInstruction) {
        line += " instruction " + e.payload;
      } else {
        line += " " + e.type;
      }
      out.push_back(line);
    }
    return out;
  }
  std::optional<model::SubSessionRef> LastRef() const {
    // Walks backwards to the newest activity that carries a sub-session reference. Activities
    // without one, such as a child's own messages, are passed over.
    auto entries = sink_->Entries();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->type != model::EntryActivity) continue;
      auto a = model::DecodePayload<model::ActivityPayload>(*it);
      if (a && a->sub) return a->sub;
    }
    return std::nullopt;
  }
  model::Task LastSnapshot(const std::string& id) const {
    // Later matches overwrite earlier ones, so the result is the last state saved for the task. An
    // unknown id gives an empty task.
    model::Task out;
    for (const auto& t : sink_->Tasks()) {
      if (t.id == id) out = t;
    }
    return out;
  }

  // Read when Make builds the engine; a change made afterwards has no effect until Make runs
  // again.
  Options opts_;
  std::shared_ptr<SubHarness> fake_ = std::make_shared<SubHarness>();
  std::shared_ptr<testkit::RecordingSink> sink_ = std::make_shared<testkit::RecordingSink>();
  std::shared_ptr<QuestionGate> gate_ = std::make_shared<QuestionGate>();
  std::shared_ptr<Engine> engine_;
  model::Task parent_;
  model::Turn turn_;
};

// ---- steering ----

TEST_F(SubsessionTest, SteerReachesOnlyTheRunningTurnOfItsTask) {
  // Turns the outcome into a string, "ok" or the error's message, so that success and the
  // different failures are compared in the same way.
  auto steer = [&](const std::string& task, const std::string& text) {
    auto st = engine_->SteerTask(Context::Background(), task, text);
    return st ? std::string("ok") : st.error().message();
  };
  const std::string unavailable = ErrSteerUnavailable().message();
  // Blank text is refused before the target is looked at: no turn is open here either, yet the
  // answer is the empty-instruction message and not the unavailable one.
  EXPECT_EQ(steer("t1", "  \n"), "빈 지시");
  EXPECT_EQ(steer("t1", "go left"), unavailable);  // no turn runs

  // From here on the target is task t1, session ses-1, turn 3. The log entry further down takes
  // its turn number from this call.
  subs().openSteer("t1", "ses-1", 3);
  EXPECT_EQ(steer("t2", "go left"), unavailable);  // another task's turn
  fake_->SetSteerErr(harness::ErrTurnNotRunning());
  EXPECT_EQ(steer("t1", "go left"), unavailable);  // the agent's turn already ended
  // The same error, wrapped with context. It must still be recognised as an ended turn, so the
  // check has to look through the wrapping and not compare messages.
  fake_->SetSteerErr(base::Wrapf(harness::ErrTurnNotRunning(), "opencode steer"));
  EXPECT_EQ(steer("t1", "go left"), unavailable);
  // Other failures reach the caller word for word. None of the refused steers so far may have left
  // an entry, or the log would show an instruction the agent did not get.
  fake_->SetSteerErr(base::Error("opencode steer: connection reset"));
  EXPECT_EQ(steer("t1", "go left"), "opencode steer: connection reset");
  EXPECT_TRUE(sink_->Entries().empty());

  fake_->SetSteerErr(std::nullopt);
  // The text is trimmed once for both uses: the agent and the log receive the same "go right".
  EXPECT_EQ(steer("t1", "  go right \n"), "ok");
  EXPECT_THAT(fake_->Steers(), ElementsAre(fakes::RecordedPrompt{"ses-1", "go right"}));
  ASSERT_EQ(sink_->Entries().size(), 1u);
  const auto e = sink_->Entries()[0];
  EXPECT_EQ(e.task_id, "t1");
  EXPECT_EQ(e.turn, 3);
  EXPECT_EQ(e.lane, model::LaneUser);
  EXPECT_EQ(e.type, model::EntryUserInstruction);
  EXPECT_EQ(e.payload, R"({"text":"go right"})");

  subs().closeSteer("t2");  // another task's close leaves the target
  EXPECT_EQ(steer("t1", "again"), "ok");
  subs().closeSteer("t1");
  EXPECT_EQ(steer("t1", "again"), unavailable);

  // Without the capability nothing can be steered.
  Make(nullptr);
  subs().openSteer("t1", "ses-1", 1);
  EXPECT_EQ(steer("t1", "go"), unavailable);
}

// An agent whose steer never answers until its context ends.
class HungSteer : public fakes::FakeHarness {
 public:
  // Stores the deadline before raising the flag, then blocks until the context ends. The context's
  // error is wrapped, as a client's error would be.
  Status Steer(const Context& ctx, const std::string&, const std::string&) override {
    deadline = ctx.Deadline();
    entered = true;
    ctx.Done().Wait();
    return base::Fail(base::Wrapf(*ctx.Err(), "opencode steer"));
  }
  std::atomic<bool> entered = false;
  std::optional<Context::Clock::time_point> deadline;
};

// The steer target is shared between the request thread and the run thread. If its lock were held
// during the agent call, closeSteer and openSteer below would hang until the steer returned.
TEST_F(SubsessionTest, HungSteerHoldsNeitherTheTargetNorTheRunThread) {
  auto hung = std::make_shared<HungSteer>();
  Make(hung);
  subs().openSteer("t1", "ses-1", 1);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  Status result;
  // Taken before the request starts, so the measured span is slightly longer than the limit the
  // engine sets. The 11 second bound leaves room for that.
  const auto before = Context::Clock::now();
  std::thread request([&, c = ctx] { result = engine_->SteerTask(c, "t1", "go"); });
  // Waits until the request is inside the agent call. Without this the close below could come
  // first, and the steer would be refused instead of hanging.
  ASSERT_TRUE(testkit::WaitUntil([&] { return hung->entered.load(); }));
  // The run thread ends its turn and opens the next while the steer still waits.
  subs().closeSteer("t1");
  // The next turn of the same task opens while the old steer is pending, which shows that the old
  // request does not block a new target.
  subs().openSteer("t1", "ses-1", 2);
  subs().closeSteer("t1");
  // With the target closed this returns at once. Had it been left open, the call would enter the
  // hanging agent as well.
  EXPECT_TRUE(
      engine_->SteerTask(Context::Background(), "t1", "x").error().Is(ErrSteerUnavailable()));
  // Ends the caller's context, which must reach the agent call through the limit the engine put
  // around it.
  cancel();
  request.join();
  ASSERT_FALSE(result);
  // A steer that was cut off is a different failure from one that had no turn to go to, so the
  // caller must not be told that steering is unavailable.
  EXPECT_FALSE(result.error().Is(ErrSteerUnavailable()));
  // The wait had a deadline of its own, and nothing was recorded for the failed steer.
  ASSERT_TRUE(hung->deadline.has_value());
  EXPECT_LE(*hung->deadline - before, 11s);
  EXPECT_TRUE(sink_->Entries().empty());
}

// ---- rules and the prompt note ----

TEST_F(SubsessionTest, RulesFollowTheTasksPolicy) {
  // An empty rules list means a call was made without patterns, while "none" means no call. The
  // case without a policy is the first kind: it still sends an empty list.
  struct Case {
    std::string name;
    std::optional<model::SubsessionConfig> policy;
    std::optional<base::Error> rules_err;
    bool on = false;
    bool failed = false;
    std::vector<std::string> rules;  // patterns sent, or "none" when no call was made
    std::vector<std::string> switches;
  };
  // Patterns follow the order of the configured agents, not that of the deny list: denying third,
  // gpt-5.5 and absent sends dovrik-other and then dovrik-third, and absent matches no agent. A
  // failed push turns sub-sessions off if it carried rules, because denied models would otherwise
  // be open. With a deny list that matches nothing, the failed push loses nothing and sub-sessions
  // stay on.
  const std::vector<Case> cases = {
      {.name = "no policy", .policy = std::nullopt, .on = true, .switches = {"ses=on"}},
      {.name = "disabled",
       .policy = model::SubsessionConfig{.disabled = true},
       .rules = {"none"},
       .switches = {"ses=off"}},
      {.name = "denied models",
       .policy = model::SubsessionConfig{.deny = {"third", "gpt-5.5", "absent"}},
       .on = true,
       .rules = {"dovrik-other", "dovrik-third"},
       .switches = {"ses=on"}},
      {.name = "failure with rules",
       .policy = model::SubsessionConfig{.deny = {"gpt-5.5"}},
       .rules_err = base::Error("session rules: boom"),
       .failed = true,
       .rules = {"dovrik-other"},
       .switches = {"ses=off"}},
      {.name = "failure without rules",
       .policy = model::SubsessionConfig{.deny = {"nothing"}},
       .rules_err = base::Error("session rules: boom"),
       .on = true,
       .switches = {"ses=on"}},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps recorded calls from adding up. Make also resets the parent,
    // so the policy is set on a copy taken after it.
    fake_ = std::make_shared<SubHarness>();
    fake_->rules_err = c.rules_err;
    Make(fake_);
    model::Task task = parent_;
    task.subsessions = c.policy;
    auto [on, failed] = subs().pushSubsessions(Context::Background(), task, "ses");
    EXPECT_EQ(on, c.on) << c.name;
    EXPECT_EQ(failed, c.failed) << c.name;
    std::vector<std::string> sent;
    for (const auto& [session, rules] : fake_->rule_calls) {
      EXPECT_EQ(session, "ses");
      for (const auto& r : rules) {
        EXPECT_EQ(r.permission, "task");
        EXPECT_EQ(r.action, "deny");
        sent.push_back(r.pattern);
      }
    }
    if (fake_->rule_calls.empty()) sent = {"none"};
    EXPECT_EQ(sent, c.rules) << c.name;
    EXPECT_EQ(fake_->switches, c.switches) << c.name;
  }

  // Only a failure that took rules away is shown, as a marker of the turn.
  sink_ = std::make_shared<testkit::RecordingSink>();
  fake_ = std::make_shared<SubHarness>();
  fake_->rules_err = base::Error("boom");
  Make(fake_);
  parent_.subsessions = model::SubsessionConfig{.deny = {"gpt-5.5"}};
  // False tells the caller that the turn runs without sub-sessions; the turn itself goes on. The
  // marker below is logged under the turn number passed here, 4, and not under the fixture's turn.
  EXPECT_FALSE(subs().applySubsessions(Context::Background(), parent_, 4, "ses"));
  EXPECT_THAT(Log(), ElementsAre("parent@4 subsession-off: 하위 세션 설정을 적용하지 못해 이번 "
                                 "턴은 하위 세션 없이 진행합니다"));
  // Without the capability sub-sessions are off and nothing is sent.
  Make(std::shared_ptr<harness::Harness>(fakes::NewFakeHarness().release()));
  // The plain fake offers neither rules nor a switch. That is no failure, so the log still holds
  // just the marker from before.
  EXPECT_FALSE(subs().applySubsessions(Context::Background(), parent_, 4, "ses"));
  EXPECT_EQ(sink_->Entries().size(), 1u);
}

TEST_F(SubsessionTest, NoteListsTheAllowedAgents) {
  // Starts with no policy and background children enabled, so the note offers both configured
  // agents and explains how background results arrive.
  std::string note = subs().subsessionNote(parent_);
  EXPECT_TRUE(note.starts_with("## Sub-sessions\n"));
  EXPECT_THAT(note, HasSubstr("- Pick the model with agent: \"dovrik-other\" (Other), "
                              "\"dovrik-third\" (Third). \"general\" runs on your own model. Use "
                              "only these.\n"));
  EXPECT_THAT(note, HasSubstr("<background-result>"));
  EXPECT_THAT(note, HasSubstr("\"dovrik_sub_list\""));
  EXPECT_TRUE(note.ends_with("\n"));

  // Denies the models of both agents, which leaves "general" as the one to name. Background is
  // switched off at the same time, and the listing tool is then not mentioned.
  parent_.subsessions = model::SubsessionConfig{.deny = {"gpt-5.5", "third"}};
  engine_->WithSubBackground(false);
  note = subs().subsessionNote(parent_);
  EXPECT_THAT(note, HasSubstr("agent \"general\""));
  EXPECT_THAT(note, testing::Not(HasSubstr("dovrik-other")));
  EXPECT_THAT(note, testing::Not(HasSubstr("dovrik_sub_list")));
}

// ---- child runs ----

TEST_F(SubsessionTest, ChildRunIsMirroredFromStartToReport) {
  auto runs = Runs();
  // The first prompt equal to the brief is taken as its echo and dropped; the same words a second
  // time are a real instruction. Message m3 gets no done event on purpose, to show that finishing
  // the child still logs it.
  Feed(*runs, {Started("ses-c", "  리뷰  ", "check a.cpp", true, "dovrik-other", "prov", "other-1"),
               Prompted("ses-c", "check a.cpp"),  // the echo of the start prompt
               Of("ses-c", Text("m1", "looking")), Of("ses-c", Usage("m1", 100, 5, 0.01)),
               Of("ses-c", Usage("m1", 300, 9, 0.03)),  // the same message: the later one counts
               Of("ses-c", Usage("m2", 200, 1, 0.02)), Of("ses-c", TextDone("m1")),
               Prompted("ses-c", "check a.cpp"),  // now a real second instruction
               Of("ses-c", Text("m3", "still going")),
               Of("ses-c", MustEvent(harness::EventSessionError,
                                     harness::ErrorPayload{"rate limited", std::nullopt})),
               SubDone("ses-c", false, "  all good  ")});
  const model::Task& child = Child(*runs, "ses-c");
  EXPECT_EQ(child.id.size(), 32u);
  EXPECT_EQ(child.parent_id, "parent");
  EXPECT_EQ(child.title, "리뷰");
  EXPECT_EQ(child.kind, model::KindCode);
  // The agent name does not decide the model: provider and model from the event form
  // "prov/other-1", which belongs to gpt-5.5.
  EXPECT_EQ(child.model, "gpt-5.5");  // the code model whose reference the event names
  EXPECT_EQ(child.reasoning, config::ResolveReasoning("gpt-5.5", "code", ""));
  EXPECT_FALSE(child.reasoning.empty());
  EXPECT_EQ(child.mode, model::ModeAuto);
  EXPECT_EQ(child.repo_dir, "/work");
  EXPECT_EQ(child.session_id, "ses-c");
  EXPECT_THAT(child.session_ids, ElementsAre("ses-c"));
  EXPECT_EQ(child.sub_state, model::SubDone);
  EXPECT_EQ(child.final_outcome, model::OutcomeApproved);
  ASSERT_EQ(child.turns.size(), 1u);
  EXPECT_EQ(child.turns[0].done_class, model::DoneComplete);
  // Worked out per message: m1 counts with its later figures and m2 is added, so prompt is 300 +
  // 200 = 500, completion 9 + 1 = 10 and cost 0.03 + 0.02 = 0.05.
  EXPECT_EQ(child.tokens.prompt, 500);
  EXPECT_EQ(child.tokens.completion, 10);
  EXPECT_EQ(child.turns[0].tokens.prompt, 500);
  EXPECT_NEAR(child.cost_usd, 0.05, 1e-9);
  EXPECT_EQ(child.context_tokens, 300);  // the largest single prompt, not the sum
  // The saved snapshot equals the state in memory, so finishing the child leaves no change
  // unsaved.
  EXPECT_EQ(LastSnapshot(child.id), child);

  // The start prompt is logged under turn 0 and later instructions under turn 1. "still going"
  // arrived before the error but appears after it, because its text was held until the child
  // finished. It is written before the parent's closing activity, so the child's log is complete
  // when the parent reports the end.
  EXPECT_THAT(Log(),
              ElementsAre(R"(child@0 instruction {"text":"check a.cpp","attachments":[]})",
                          "parent@2 sub-session running: 리뷰", "child@1 message done: looking",
                          R"(child@1 instruction {"text":"check a.cpp","attachments":[]})",
                          "child@1 producer-error: rate limited",
                          "child@1 message done: still going", "parent@2 sub-session done: 리뷰"));
  auto ref = LastRef();
  ASSERT_TRUE(ref.has_value());
  // The result is trimmed, and neither an error nor a stop flag is set, although the child had a
  // session error on its way. The outcome comes from the done event.
  EXPECT_EQ(*ref, (model::SubSessionRef{.task_id = child.id,
                                        .title = "리뷰",
                                        .model = "gpt-5.5",
                                        .agent = "dovrik-other",
                                        .instruction = "check a.cpp",
                                        .result = "all good"}));
  ASSERT_EQ(turn_.producer_events.size(), 2u);  // the parent's turn keeps its two activities
  // Events of an ended child, or of no child at all, are dropped.
  const auto n = sink_->Entries().size();
  Feed(*runs,
       {Of("ses-c", Text("m9", "late")), Of("ses-c", TextDone("m9")), Of("nobody", Text("m9", "x")),
        Prompted("ses-c", "more"), SubDone("ses-c", true, "")});
  EXPECT_EQ(sink_->Entries().size(), n);
}

TEST_F(SubsessionTest, ModelAndReasoningOfAChild) {
  struct Case {
    std::string agent, provider, model_id, model, reasoning;
  };
  // A child that names no model takes the parent's model and reasoning. A reference outside the
  // configured list, "x/bare", keeps its bare model id and gets no reasoning. "prov/m" resolves to
  // the parent's model, and the parent's "high" comes with it. The other model gets the level
  // resolved for itself.
  const std::vector<Case> cases = {
      {.agent = "general", .model = "m", .reasoning = "high"},  // the parent's own model
      {.agent = "general", .provider = "x", .model_id = "bare", .model = "bare", .reasoning = ""},
      {.agent = "general", .provider = "prov", .model_id = "m", .model = "m", .reasoning = "high"},
      {.agent = "dovrik-other",
       .provider = "prov",
       .model_id = "other-1",
       .model = "gpt-5.5",
       .reasoning = config::ResolveReasoning("gpt-5.5", "code", "")},
  };
  for (const auto& c : cases) {
    // New runs for each case: within the same runs a second start of session "s" would count as a
    // running child and not create a task.
    auto runs = Runs();
    Feed(*runs, {Started("s", "t", "p", false, c.agent, c.provider, c.model_id)});
    const auto& child = Child(*runs, "s");
    EXPECT_EQ(child.model, c.model) << c.agent << " " << c.model_id;
    EXPECT_EQ(child.reasoning, c.reasoning) << c.agent << " " << c.model_id;
    EXPECT_EQ(child.title, "t");
  }
  auto runs = Runs();
  // A title of blanks is empty after trimming, so a general default title is used.
  Feed(*runs, {Started("s", " ", "p", false)});
  EXPECT_EQ(Child(*runs, "s").title, "하위 세션");
}

TEST_F(SubsessionTest, ResultIsCutAtEightThousandCodePoints) {
  struct Case {
    std::size_t runes;
    bool truncated;
  };
  // The two sides of the limit: 8000 characters pass whole and unmarked, 8001 are cut to 8000 and
  // marked as truncated.
  for (const auto& c : {Case{8000, false}, Case{8001, true}}) {
    std::string out;
    // This character takes three bytes in UTF-8, so 8000 of them are 24000 bytes. A limit counted
    // in bytes would cut far too early and fail here.
    for (std::size_t i = 0; i < c.runes; ++i) out += "가";
    auto runs = Runs();
    Feed(*runs, {Started("s", "t", "p"), SubDone("s", false, out)});
    auto ref = LastRef();
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(base::RuneCount(ref->result), 8000u);
    EXPECT_EQ(ref->result_truncated, c.truncated) << c.runes;
  }
}

// The state depends on three things: whether the done event reports failure, whether it says
// stopped, and whether the user asked for a stop.
TEST_F(SubsessionTest, EndStatesOfAChild) {
  struct Case {
    std::string name;
    bool user_stop = false;
    Event done;
    model::SubState state;
    std::string done_class, outcome, status, error;
    bool stopped = false;
  };
  // A failure keeps its trimmed error text. A stop, from either source, drops the text "aborted"
  // and sets the flag instead, and is still shown as a failed activity. If the child finishes
  // successfully in spite of the user's stop, the success wins and the result counts.
  const std::vector<Case> cases = {
      {.name = "failed",
       .done = SubDone("s", true, "", " tool crashed "),
       .state = model::SubFailed,
       .done_class = model::DoneError,
       .outcome = model::OutcomeUnapproved,
       .status = model::ActivityFailed,
       .error = "tool crashed"},
      {.name = "user stop",
       .user_stop = true,
       .done = SubDone("s", true, "", "aborted"),
       .state = model::SubStopped,
       .done_class = model::DoneForcedIncomplete,
       .outcome = model::OutcomeUnapproved,
       .status = model::ActivityFailed,
       .stopped = true},
      {.name = "agent says stopped",
       .done = SubDone("s", true, "", "aborted", true),
       .state = model::SubStopped,
       .done_class = model::DoneForcedIncomplete,
       .outcome = model::OutcomeUnapproved,
       .status = model::ActivityFailed,
       .stopped = true},
      {.name = "user stop, then finished anyway",
       .user_stop = true,
       .done = SubDone("s", false, "ok"),
       .state = model::SubDone,
       .done_class = model::DoneComplete,
       .outcome = model::OutcomeApproved,
       .status = model::ActivityDone},
  };
  for (const auto& c : cases) {
    auto runs = Runs();
    Feed(*runs, {Started("s", "t", "p", false)});
    if (c.user_stop) {
      // The stop has to come before the done event, since the mark it leaves is looked up when the
      // child ends.
      ASSERT_THAT(engine_->StopSubsession(Context::Background(), Child(*runs, "s"), "ses-parent"),
                  IsOk());
    }
    Feed(*runs, {c.done});
    const auto& child = Child(*runs, "s");
    EXPECT_EQ(child.sub_state, c.state) << c.name;
    EXPECT_EQ(child.turns[0].done_class, c.done_class) << c.name;
    EXPECT_EQ(child.final_outcome, c.outcome) << c.name;
    auto ref = LastRef();
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->error, c.error) << c.name;
    EXPECT_EQ(ref->stopped, c.stopped) << c.name;
    auto entries = sink_->Entries();
    // The parent's closing activity is the last thing written for a finished child, so the final
    // entry is the one to check.
    auto a = model::DecodePayload<model::ActivityPayload>(entries.back());
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, c.status) << c.name;
    runs->closeOpen();
  }
}

TEST_F(SubsessionTest, UserStopAbortsTheChildAndTellsTheParent) {
  model::Task child;
  // The task is still empty and has no parent id, which is what the refusal goes by.
  EXPECT_EQ(engine_->StopSubsession(Context::Background(), child, "ses-parent").error().message(),
            "하위 세션이 아닙니다");
  child.id = "c";
  child.parent_id = "parent";
  child.session_id = "ses-c";
  // Runs of white space in the title shrink to single spaces, so the summary in the note stays on
  // one line: "a long title".
  child.title = "a\n  long\ttitle";
  child.sub_background = true;
  ASSERT_THAT(engine_->StopSubsession(Context::Background(), child, "ses-parent"), IsOk());
  // The abort goes to the child's session and the note to the parent's. A background child's
  // parent may be waiting for a report that will not come now.
  EXPECT_THAT(fake_->aborts, ElementsAre("ses-c"));
  ASSERT_EQ(fake_->Notes().size(), 1u);
  EXPECT_EQ(fake_->Notes()[0].SessionID, "ses-parent");
  EXPECT_EQ(fake_->Notes()[0].Prompt,
            "<task id=\"ses-c\" state=\"cancelled\">\n<summary>Background task stopped: a long "
            "title</summary>\n<task_error>\nThe user stopped this sub-session. It will not report. "
            "Whatever it already changed in the workspace is still there. Do not wait for "
            "it.\n</task_error>\n</task>");
  // A failed note does not fail the stop; a failed abort does, and leaves no stop mark behind.
  fake_->SetNotifyErr(base::Error("gone"));
  EXPECT_THAT(engine_->StopSubsession(Context::Background(), child, "ses-parent"), IsOk());
  fake_->abort_err = base::Error("opencode abort: refused");
  auto st = engine_->StopSubsession(Context::Background(), child, "ses-parent");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "opencode abort: refused");
  fake_->abort_err.reset();
  // The failed abort took the stop mark away again: the child's failure stays a failure.
  auto runs = Runs();
  // Earlier successful stops had marked ses-c too. Marks are a set keyed by session id, so taking
  // the mark away after the refused abort left nothing behind, and this failure counts as a
  // failure.
  Feed(*runs, {Started("ses-c", "t", "p", false), SubDone("ses-c", true, "", "x")});
  EXPECT_EQ(Child(*runs, "ses-c").sub_state, model::SubFailed);
  ASSERT_THAT(engine_->StopSubsession(Context::Background(), child, "ses-parent"), IsOk());
  // The second start reopens the finished child under the same session. The mark set just before
  // outlives the reopening and is used up by the done event.
  Feed(*runs, {Started("ses-c", "t", "p2", false), SubDone("ses-c", true, "", "x")});
  EXPECT_EQ(Child(*runs, "ses-c").sub_state, model::SubStopped);
}

TEST_F(SubsessionTest, ChildrenStillRunningWhenTheTurnEndsAreStopped) {
  auto runs = Runs();
  // One child of each kind: in the background and running, in the foreground and running, and
  // already finished. The finished one must keep its state when the turn closes.
  Feed(*runs, {Started("ses-bg", "백그라운드", "p", true), Started("ses-fg", "앞", "p", false),
               Started("ses-ok", "끝남", "p", true), SubDone("ses-ok", false, "done")});
  runs->closeOpen();
  const auto& bg = Child(*runs, "ses-bg");
  const auto& fg = Child(*runs, "ses-fg");
  EXPECT_EQ(bg.sub_state, model::SubStopped);
  EXPECT_EQ(fg.sub_state, model::SubStopped);
  EXPECT_EQ(Child(*runs, "ses-ok").sub_state, model::SubDone);
  // Only the background one is stopped in the agent, and its parent is told.
  EXPECT_THAT(fake_->quiet_stops, ElementsAre("ses-parent>ses-bg"));
  ASSERT_EQ(fake_->Notes().size(), 1u);
  EXPECT_THAT(fake_->Notes()[0].Prompt, HasSubstr(std::string(kOrphanStopReason)));
  // The note reached the parent, so nothing is left to tell it later. The saved copy is checked as
  // well, because a later instruction may start from that.
  EXPECT_FALSE(bg.sub_untold);
  EXPECT_FALSE(LastSnapshot(bg.id).sub_untold);
  EXPECT_TRUE(LastRef()->stopped);

  // When the note cannot be delivered the child keeps it for the next instruction.
  fake_->SetNotifyErr(base::Error("opencode notify: gone"));
  auto more = Runs();
  Feed(*more, {Started("ses-bg2", "t", "p", true)});
  more->closeOpen();
  EXPECT_TRUE(Child(*more, "ses-bg2").sub_untold);
  EXPECT_TRUE(LastSnapshot(Child(*more, "ses-bg2").id).sub_untold);

  // Without a parent session the child is aborted directly.
  parent_.session_id.clear();
  fake_->SetNotifyErr(std::nullopt);
  auto orphan = Runs();
  Feed(*orphan, {Started("ses-bg3", "t", "p", true)});
  orphan->closeOpen();
  // This list was empty until now, so the earlier children were ended by quiet stops alone. With
  // no parent session there is nobody to inform, and the untold flag stays off.
  EXPECT_THAT(fake_->aborts, ElementsAre("ses-bg3"));
  EXPECT_FALSE(Child(*orphan, "ses-bg3").sub_untold);
}

TEST_F(SubsessionTest, FinishedChildIsReopenedWithinTheIteration) {
  auto runs = Runs();
  Feed(*runs, {Started("s", "t", "first", false), SubDone("s", false, "one")});
  // The id is kept to show that reopening continues the same child task instead of creating a
  // second one.
  const std::string id = Child(*runs, "s").id;
  const auto before = sink_->Entries().size();
  // The new start prompt becomes the brief again, so the matching prompt event is dropped as its
  // echo.
  Feed(*runs,
       {Started("s", "t", "second", true), Prompted("s", "second"), SubDone("s", false, "two")});
  const auto& child = Child(*runs, "s");
  EXPECT_EQ(child.id, id);
  EXPECT_TRUE(child.sub_background);
  EXPECT_EQ(child.sub_state, model::SubDone);
  auto log = Log();
  // Cuts away the entries of the first round. What remains shows that a reopening logs its
  // instruction under turn 1, unlike a first start, and adds no second "running" activity to the
  // parent.
  log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_THAT(log, ElementsAre(R"(child@1 instruction {"text":"second","attachments":[]})",
                               "parent@2 sub-session done: t"));
  // A started event for a running child only ever turns it into a background one.
  Feed(*runs, {Started("s2", "t", "p", false), Started("s2", "t", "p", true)});
  EXPECT_TRUE(Child(*runs, "s2").sub_background);
  EXPECT_TRUE(LastSnapshot(Child(*runs, "s2").id).sub_background);
}

TEST_F(SubsessionTest, ChildQuestionsAreAskedInTheParentAndEndWithTheChild) {
  // One scripted answer for two questions: the first is allowed once, and the second has to wait.
  gate_->Add(model::ChoiceOnce);
  auto runs = Runs();
  auto ask = [](std::string id) {
    return MustEvent(harness::EventPermissionAsked,
                     harness::PermissionAskedPayload{std::move(id), "ses-c", "bash",
                                                     std::vector<std::string>{"cat .env"}, ""});
  };
  Feed(*runs, {Started("ses-c", "리뷰", "p", true), Of("ses-c", ask("q1"))});
  // Lets the first question finish before the second is asked. Otherwise the two could race for
  // the single answer.
  engine_->producer().waitPermissionWork();
  Feed(*runs, {Of("ses-c", ask("q2"))});
  // Polls the gate, because the second question stays open until the child ends.
  ASSERT_TRUE(testkit::WaitUntil([&] { return gate_->Asked().size() == 2; }));
  auto asked = gate_->Asked();
  // The question is filed under the parent's task, where the user is looking, and the actor names
  // the child it came from.
  EXPECT_EQ(asked[0].first, "parent");
  EXPECT_EQ(asked[0].second.actor, "하위 세션 · 리뷰");
  // The child fails while its second question waits: that one gets no reply at all.
  Feed(*runs, {SubDone("ses-c", true, "", "boom")});
  engine_->producer().waitPermissionWork();
  // The child's end cancels the context of its open question. The gate then returns an error, and
  // this must not be turned into an answer for a session that has ended.
  auto replies = fake_->Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (fakes::RecordedReply{"ses-c", "q1", "once"}));
  EXPECT_THAT(Log(), testing::Contains("parent@2 permission-allowed: 하위 세션 · 리뷰 — bash cat "
                                       ".env"));
}

TEST_F(SubsessionTest, FurtherInstructionsGoToTheChildSession) {
  model::Task child;
  child.parent_id = "parent";
  child.session_id = "ses-c";
  child.model = "m";
  struct Case {
    std::string agent;
    bool with_parent;
    bool inherit;
  };
  // The child inherits the parent's settings when it runs on "general", the parent is known and
  // both use the same model. Each of the other cases here breaks one of these conditions.
  for (const auto& c : {Case{"general", true, true}, Case{"general", false, false},
                        Case{"dovrik-m", true, false}}) {
    child.sub_agent = c.agent;
    ASSERT_THAT(engine_->SendToSubsession(Context::Background(), c.with_parent ? &parent_ : nullptr,
                                          child, "and tests"),
                IsOk());
    EXPECT_EQ(fake_->SubPrompts().back(),
              (fakes::RecordedSubPrompt{"ses-c", c.agent, "and tests", c.inherit}));
  }
  // Same agent and parent as the first case, but a different model, so nothing is inherited.
  model::Task other = child;
  other.model = "gpt-5.5";
  other.sub_agent = "general";
  ASSERT_THAT(engine_->SendToSubsession(Context::Background(), &parent_, other, "x"), IsOk());
  EXPECT_FALSE(fake_->SubPrompts().back().Inherit);

  fake_->SetSubPromptErr(base::Error("opencode sub prompt: 500"));
  EXPECT_EQ(
      engine_->SendToSubsession(Context::Background(), &parent_, child, "x").error().message(),
      "opencode sub prompt: 500");
  // A task without a parent id is refused even though it has a session, as with stopping.
  model::Task top;
  top.session_id = "ses";
  EXPECT_EQ(engine_->SendToSubsession(Context::Background(), &parent_, top, "x").error().message(),
            "하위 세션이 아닙니다");
  Make(nullptr);
  EXPECT_EQ(
      engine_->SendToSubsession(Context::Background(), &parent_, child, "x").error().message(),
      "이 실행에서는 하위 세션에 지시를 보낼 수 없습니다");
  EXPECT_FALSE(engine_->ProducerMigrating());
}

// A plan book that records hand-overs.
class RecordingPlans : public PlanBook {
 public:
  // Reports an active plan with one box and gives neutral answers elsewhere, so that hand-overs
  // are the one thing worth recording.
  bool Active(const std::string&) override { return true; }
  int Boxes(const std::string&) override { return 1; }
  std::int64_t Seq(const std::string&) override { return 0; }
  std::int64_t ClaimSeq(const std::string&, const std::string&) override { return 0; }
  std::int64_t ReportSeq(const std::string&, const std::string&) override { return 0; }
  std::optional<std::pair<std::string, std::string>> Held(const std::string&,
                                                          const std::string&) override {
    return std::nullopt;
  }
  Result<std::string> AutoClaim(const std::string&, const std::string&,
                                const std::string&) override {
    return std::string();
  }
  Result<bool> AutoNote(const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  std::optional<std::pair<std::string, std::string>> Delegate(const std::string& folder,
                                                              const std::string& caller,
                                                              const std::string& child,
                                                              const std::string& text) override {
    // The four arguments are joined with bars, so one string comparison covers folder, caller,
    // child and text.
    calls.push_back(folder + "|" + caller + "|" + child + "|" + text);
    return std::pair<std::string, std::string>{"b1", "box"};
  }
  std::vector<DelegatedBox> Delegated(const std::string&, const std::string&) override {
    return {};
  }
  std::vector<std::string> calls;
};

TEST_F(SubsessionTest, NewChildTakesOverThePlanBoxItsBriefNames) {
  auto plans = std::make_shared<RecordingPlans>();
  // The plan book is part of the options, so it has to be set before the engine is built again.
  opts_.Plans = plans;
  Make(fake_);
  auto runs = Runs();
  Feed(*runs, {Started("s", "t", "do b1", false)});
  const std::string id = Child(*runs, "s").id;
  // The text handed over is the brief, a line break and the title: "do b1" and "t". A box named in
  // either of them can be found.
  EXPECT_THAT(plans->calls, ElementsAre("/work|parent|" + id + "|do b1\nt"));
  // A reopened child is not handed a box again; a chat parent never hands one.
  Feed(*runs, {SubDone("s", false, ""), Started("s", "t", "again", false)});
  parent_.kind = model::KindChat;
  parent_.repo_dir.clear();
  auto chat = Runs();
  Feed(*chat, {Started("s2", "t", "p", false)});
  // Still the one call from the first start: neither the reopened child nor the chat parent's
  // child added another.
  EXPECT_EQ(plans->calls.size(), 1u);
  // Without a plan book nothing happens.
  delegatePlanBox(*engine_, nullptr, nullptr);
}

TEST_F(SubsessionTest, TurnLoopMirrorsChildrenAndStopsThoseLeftRunning) {
  // The turn ends at its edit cap while a background child still works.
  opts_.Policy.PerTurnMaxEdits = 1;
  Make(fake_);
  // Each event counts as one edit. With the cap at 1 the first is accepted and the second ends the
  // turn.
  auto edit = [](std::string file) {
    harness::FileEditPayload p;
    p.file = std::move(file);
    return MustEvent(harness::EventFileEdited, p);
  };
  // The script has no done event for the child, so it is still running when the cap is reached.
  // Its agent name is not among the configured ones, yet the model is found through the provider
  // reference.
  fake_->AddRun({Started("ses-c", "리뷰", "check a.cpp", true, "dovrik-gpt", "prov", "other-1"),
                 Of("ses-c", Text("c1", "child says")), Of("ses-c", TextDone("c1")), edit("a"),
                 edit("b")});
  auto t = engine_->RunTask(Context::Background(), AcceptingStart());
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->turns.at(0).done_class, model::DoneForcedIncomplete);
  // The turn's prompt told the agent about sub-sessions; the session allowed them.
  ASSERT_EQ(fake_->Prompts().size(), 1u);
  EXPECT_THAT(fake_->Prompts()[0].Prompt, HasSubstr("## Sub-sessions\n"));
  EXPECT_THAT(fake_->switches, ElementsAre(t->session_id + "=on"));

  model::Task child;
  // The sink holds several snapshots of the child, and the loop keeps the last one, which has the
  // final state.
  for (const auto& task : sink_->Tasks()) {
    if (task.parent_id == t->id) child = task;
  }
  EXPECT_EQ(child.title, "리뷰");
  EXPECT_EQ(child.model, "gpt-5.5");
  EXPECT_EQ(child.sub_state, model::SubStopped);
  EXPECT_FALSE(child.sub_untold);
  EXPECT_THAT(fake_->quiet_stops, ElementsAre(t->session_id + ">ses-c"));
  ASSERT_EQ(fake_->Notes().size(), 1u);
  EXPECT_EQ(fake_->Notes()[0].SessionID, t->session_id);

  std::vector<std::string> parent_subs, child_log;
  for (const auto& e : sink_->Entries()) {
    auto a = model::DecodePayload<model::ActivityPayload>(e);
    if (e.type != model::EntryActivity || !a) continue;
    // The run has a single child, so an activity outside the parent's task belongs to it.
    if (e.task_id != t->id) {
      child_log.push_back(a->kind + " " + a->status);
    } else if (a->kind == "sub-session") {
      parent_subs.push_back(a->status);
    }
  }
  // A stopped child closes as "failed" in the parent's log; the activity status has no separate
  // value for it in this check.
  EXPECT_THAT(parent_subs, ElementsAre("running", "failed"));
  EXPECT_THAT(child_log, ElementsAre("message done"));
}

TEST_F(SubsessionTest, TurnPromptOffersSubSessionsOnlyWhenTheAgentCanStartThem) {
  opts_.Policy.PerTurnMaxEdits = 1;  // the turn ends at its second edit
  for (bool can : {true, false}) {
    SCOPED_TRACE(can ? "can start sub-agents" : "cannot");
    // Fake and engine are both new in each round, so prompts and switches of the first round do
    // not leak into the second.
    fake_ = std::make_shared<SubHarness>();
    fake_->can_start = can;
    Make(fake_);
    harness::FileEditPayload edit;
    edit.file = "a";
    fake_->AddRun(
        {MustEvent(harness::EventFileEdited, edit), MustEvent(harness::EventFileEdited, edit)});
    auto t = engine_->RunTask(Context::Background(), AcceptingStart());
    ASSERT_THAT(t, IsOk());
    ASSERT_EQ(fake_->Prompts().size(), 1u);
    const std::string prompt = fake_->Prompts()[0].Prompt;
    // The note and the mention of the tool must come and go together with the ability. An agent
    // told about a tool it lacks would try to use it.
    EXPECT_EQ(prompt.find("## Sub-sessions\n") != std::string::npos, can);
    EXPECT_EQ(prompt.find("`subagent`") != std::string::npos, can);
    // An agent that cannot start them gets no sub-session settings either.
    EXPECT_EQ(fake_->switches.empty(), !can);
  }
}

// The whole road with the agent's real client against the fake agent server: the agent opens a
// background sub-agent, whose work and result come back as a child task of the parent.
TEST(SubsessionFlowTest, ChildOfTheAgentsServerBecomesAChildTask) {
  using nlohmann::json;
  // Declared first and therefore destroyed last, after the client and the engine that talk to it.
  fakes::FakeOpencode server;
  ASSERT_TRUE(server.Start("pw"));
  auto client = harness::opencode::NewOpenCode2Client(server.BaseURL(), "pw", "/w");
  ASSERT_TRUE(client) << client.error().message();
  std::shared_ptr<harness::Harness> hrn = std::move(*client);
  // The parent's final answer, with the report block that declares the turn's work done.
  const std::string report =
      "Done.\n```json\n{\"summary\":\"ok\",\"changed_files\":[],\"done\":true,"
      "\"assumptions\":[]}\n```";
  // Plays the whole exchange in answer to the prompt, with top as the id of the session the client
  // opened.
  server.OnPrompt([&](const std::string& top, const json& body) {
    // A steer also arrives as a prompt. Without this check it would play the script a second time.
    if (body.value("delivery", "") == "steer") return;
    // Adds the fields shared by the tool events. The same call id "c" ties start, input and
    // progress together as one call.
    auto call = [&](json extra) {
      json j = {{"sessionID", top}, {"assistantMessageID", "m"}, {"id", "c"}};
      j.update(extra);
      return j;
    };
    server.Emit("session.execution.started", {{"sessionID", top}});
    server.Emit("session.created", {{"sessionID", "kid"}, {"parentID", top}, {"title", "T"}});
    server.Emit("session.tool.input.started", call({{"name", "subagent"}}));
    server.Emit("session.tool.called",
                call({{"input", {{"description", "리뷰 작업"}, {"prompt", "check a.cpp"}}}}));
    // Links the tool call to the session "kid". Until this event the call's title and prompt and
    // the created session are known separately.
    server.Emit("session.tool.progress", call({{"metadata", {{"sessionID", "kid"}}}}));
    server.Emit("session.execution.started", {{"sessionID", "kid"}});
    server.Emit("session.text.ended", {{"sessionID", "kid"},
                                       {"assistantMessageID", "km"},
                                       {"ordinal", 1},
                                       {"text", "child found it"}});
    server.Emit(
        "session.text.ended",
        {{"sessionID", top}, {"assistantMessageID", "m2"}, {"ordinal", 1}, {"text", report}});
    // The parent's execution ends before the child's, yet the child's result still has to arrive
    // within the turn.
    server.Emit("session.execution.succeeded", {{"sessionID", top}});
    server.Emit("session.execution.succeeded", {{"sessionID", "kid"}});
    json item = {{"type", "synthetic"}};
    // The result text reaches the parent as a synthetic inbox item and not through the child's own
    // success event, which carries no output.
    item["payload"]["text"] =
        "<background-result kind=\"subagent\" sessionID=\"kid\" state=\"completed\">\nall "
        "fine\n</background-result>";
    server.Emit("session.inbox.enqueued", {{"sessionID", top}, {"inboxID", "w"}, {"item", item}});
    // The delivery names just the inbox id, so the text has to be remembered from the enqueued
    // event with the same id "w".
    server.Emit("session.inbox.delivered", {{"sessionID", top}, {"inboxID", "w"}});
  });

  auto sink = std::make_shared<testkit::RecordingSink>();
  Options opts;
  // Upper limits that end the turn if an expected event does not come, so a fault shows as a
  // failed test and not as an endless wait.
  opts.Policy.PerTurnMaxWall = 60s;
  opts.Policy.PerTurnMaxIdle = 30s;
  auto e = Engine::New(opts, hrn, nullptr, nullptr, "/w", std::make_shared<QuestionGate>(), sink);
  TaskStart start;
  start.instruction = "make it";
  start.mode = model::ModeAuto;
  start.model = "m";
  auto t = e->RunTask(Context::Background(), start);
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->final_outcome, model::OutcomeApproved);

  model::Task child;
  for (const auto& task : sink->Tasks()) {
    if (task.parent_id == t->id) child = task;
  }
  // The title comes from the tool call's description; the "T" of the created session is not used.
  EXPECT_EQ(child.title, "리뷰 작업");
  EXPECT_EQ(child.session_id, "kid");
  EXPECT_EQ(child.instruction, "check a.cpp");
  EXPECT_EQ(child.sub_state, model::SubDone);
  EXPECT_TRUE(child.sub_background);
  std::vector<std::string> parent_subs, child_log;
  for (const auto& en : sink->Entries()) {
    auto a = model::DecodePayload<model::ActivityPayload>(en);
    if (en.task_id == child.id) {
      // Activities are listed with their text and other entries by type, so the start prompt
      // appears as "user-instruction".
      child_log.push_back(en.type == model::EntryActivity && a ? a->kind + ": " + a->detail
                                                               : en.type);
    } else if (en.type == model::EntryActivity && a && a->kind == "sub-session") {
      parent_subs.push_back(a->status + (a->sub ? " " + a->sub->result : ""));
    }
  }
  // The running activity has no result yet, which explains the trailing space in "running ". The
  // final one carries the text from inside the result tags, trimmed of its line breaks.
  EXPECT_THAT(parent_subs, ElementsAre("running ", "done all fine"));
  EXPECT_THAT(child_log, ElementsAre("user-instruction", "message: child found it"));
}

}  // namespace
}  // namespace dovrik::engine
