/*
 * Drives RunTurn against a scripted FakeHarness and checks how the turn is classified, what it
 * collects and whether the agent was stopped. A test usually creates a session, queues events with
 * AddRun and calls RunTurn, which blocks until an event, a limit, a reject channel, the caller's
 * cancel or the meter ends the turn; on_event is where a test reacts in mid-turn. Where the meter
 * decides, a second thread plays the relays: it waits for the meter to open and is joined before
 * the result is asserted. Limits run in real time, so a script without an idle event needs
 * something else to end it.
 */
#include "harness/turn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_harness.h"
#include "testkit/wait.h"

namespace dovrik::harness {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHarness;
using fakes::RecordedPrompt;

// A last message that carries a completion report: prose, then a fenced JSON block. The block is
// taken out of the turn's text, which is why cases using it expect just "Done." in Message.
const std::string kReport =
    "Done.\n```json\n{\"summary\":\"did "
    "it\",\"changed_files\":[\"a.txt\"],\"done\":true,\"assumptions\":[]}\n```";

// Parts are keyed by id: a later message with the same part id replaces that part's text and
// reasoning, while a new id adds a part.
Event Msg(const std::string& part, const std::string& text, const std::string& reasoning = "") {
  MessagePayload p;
  p.text = text;
  p.reasoning = reasoning;
  p.part_id = part;
  return MustEvent(EventMessage, p);
}
// An empty sub marks the event as the main session's; a name makes it a sub-agent's edit, which
// still counts toward the edit limit.
Event Edit(const std::string& sub = "") {
  Event ev = MustEvent(EventFileEdited, FileEditPayload{"a.txt", "", {}, ""});
  ev.Sub = sub;
  return ev;
}
// The numbers go in as prompt, completion, cache hit, cost. The message id decides whether a
// report replaces an earlier one, and an empty id keeps it out of the sums.
Event Usage(const std::string& msg, std::int64_t prompt, std::int64_t completion, std::int64_t hit,
            double cost, const std::string& sub = "") {
  Event ev = MustEvent(EventUsage, UsagePayload{msg, prompt, completion, hit, cost});
  ev.Sub = sub;
  return ev;
}
// For the main session the payload names the literal "s", not the id CreateSession returned; Sub
// is what marks a question as a sub-agent's.
Event Asked(const std::string& id, const std::string& sub = "") {
  Event ev =
      MustEvent(EventPermissionAsked, PermissionAskedPayload{id, sub.empty() ? "s" : sub, "bash",
                                                             std::vector<std::string>{"ls"}, ""});
  ev.Sub = sub;
  return ev;
}
// The id has to match the one given to Asked. A reply of "reject" stops the turn, while "once"
// lets it go on.
Event Replied(const std::string& id, const std::string& reply, const std::string& sub = "") {
  Event ev = MustEvent(EventPermissionReplied, PermissionRepliedPayload{id, reply});
  ev.Sub = sub;
  return ev;
}
// Carries a message but no RunError, so the "context_limit" kind the cases expect has to come from
// the runner and not from the event.
Event Recovery(const std::string& msg) {
  return MustEvent(EventContextRecovery, ErrorPayload{msg, std::nullopt});
}
Event Idle() { return MustEvent(EventSessionIdle); }
// Puts the failure in twice, as plain message and as RunError, so the runner has a kind to report
// if it ends the turn on it.
Event Retry(const model::RunError& e) {
  return MustEvent(EventProviderRetry, ErrorPayload{e.message, e});
}

// One row of the Endings table. The loop compares every expected field, so a field left at its
// default is a check too: no report, no abort, no failure, an empty message.
struct Scenario {
  std::string name;
  std::vector<Event> events;
  // Limits.
  int max_edits = 500;
  // Zero means no limit, so a case that sets neither duration must end through its events, the
  // edit limit or a reject.
  Duration wall = Duration::zero();
  Duration idle = Duration::zero();
  bool probe_pending = false;
  // Acts when the runner hands over an event of this type (once).
  std::string act_on;
  // Runs inside the on_event callback, so it acts while the turn is in progress. It gets the
  // channels themselves and can send a reject or end the session at a known point of the script.
  std::function<void(FakeHarness&, const std::string& session, base::ChanPtr<std::string>& auth,
                     base::ChanPtr<std::string>& plan, base::ChanPtr<model::RunError>& models)>
      act;
  // Left on the reject channels before the turn.
  bool stale_rejects = false;
  // Handed to AddRun as its last argument. It is set where an idle event arrives before the
  // session has shown any work.
  bool no_busy = false;

  // Expected.
  std::string done;
  std::string cap_reason;
  std::string error_message;
  bool fatal = false;
  bool login = false;
  bool has_report = false;
  std::string message;
  std::int64_t edits = 0;
  // How many stops the harness recorded: 0 when the session ended by itself, 1 when the runner had
  // to stop it.
  std::size_t aborts = 0;
  // Empty stands for a turn without a Failure.
  std::string failure_kind;
};

// The buffer of 4 lets a test send without a reader: the stale case puts two paths on one channel
// before RunTurn is even called, and unbuffered sends would block there.
base::ChanPtr<std::string> NewTextChan() { return base::MakeChan<std::string>(4); }

// A table of endings, one scripted turn per row. Rows differ in the events, the limits and what is
// done in mid-turn; the loop at the end runs them on a fresh harness and fresh channels, so
// nothing carries over between rows.
TEST(RunTurnTest, Endings) {
  std::vector<Scenario> cases;
  {
    Scenario c;
    c.name = "complete with report";
    c.events = {Msg("p1", "working"), Edit(), Msg("p2", kReport), Idle()};
    c.done = model::DoneComplete;
    c.has_report = true;
    // Two parts joined by a newline in the order they first appeared, with the report's JSON block
    // gone: "working" and "Done.".
    c.message = "working\nDone.";
    c.edits = 1;
    cases.push_back(c);
  }
  {
    // Text and a clean idle are not enough for "complete": without a report the turn is premature,
    // and that is not an error.
    Scenario c;
    c.name = "premature without report";
    c.events = {Msg("p1", "half way"), Idle()};
    c.done = model::DonePremature;
    c.message = "half way";
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "report alone and no edit is no output";
    // With the report block taken out the text is empty, and there are no edits, so a report
    // claiming done counts for nothing. has_report stays false even though one was sent.
    c.events = {Msg("p1", "```json\n{\"summary\":\"s\",\"done\":true}\n```"), Idle()};
    c.done = model::DoneError;
    c.error_message = kNoOutputMessage;
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "report alone with one edit is complete";
    // Differs from the case before by one edit, which is enough output for the report to be
    // believed although the text is still empty.
    c.events = {Edit(), Msg("p1", "```json\n{\"summary\":\"s\",\"done\":true}\n```"), Idle()};
    c.done = model::DoneComplete;
    c.has_report = true;
    c.edits = 1;
    cases.push_back(c);
  }
  {
    // The same ending as a lone report: no text and no edit when the session goes idle.
    Scenario c;
    c.name = "empty turn";
    c.events = {Idle()};
    c.done = model::DoneError;
    c.error_message = kNoOutputMessage;
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "edit cap counts sub-agent edits";
    // The limit is passed by the third edit, not reached by the second: main 1, child 2, main 3 >
    // 2. The reason names the limit (2) while Edits holds the count (3), and the message after it
    // is not collected.
    c.max_edits = 2;
    c.events = {Edit(), Edit("child"), Edit(), Msg("p", "never seen"), Idle()};
    c.done = model::DoneForcedIncomplete;
    c.cap_reason = "편집 2건 초과";
    c.edits = 3;
    c.aborts = 1;
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "wall time";
    // No idle event is scripted, so the wall limit is what ends the turn. Text received before the
    // stop is kept, and 300 ms is spoken as 0.3 seconds.
    c.wall = 300ms;
    c.events = {Msg("p", "slow")};
    c.done = model::DoneForcedIncomplete;
    c.cap_reason = "경과 시간 0.3초 초과";
    c.message = "slow";
    c.aborts = 1;
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "no progress";
    // The limit runs from the last progress, here the one message. Its reason differs from the
    // wall limit's, so a user can tell a stuck agent from a long turn.
    c.idle = 100ms;
    c.events = {Msg("p", "stuck")};
    c.done = model::DoneForcedIncomplete;
    c.cap_reason = "무진행 0.1초 초과 — 생산자가 응답을 멈췄습니다";
    c.message = "stuck";
    c.aborts = 1;
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "no progress paused while a question is open";
    // The idle limit would run out eight times over within the 400 ms wall. Ending on the wall's
    // reason shows the open question held it back; without a wall this turn would not end.
    c.idle = 50ms;
    c.wall = 400ms;
    c.events = {Asked("q1")};
    c.done = model::DoneForcedIncomplete;
    c.cap_reason = "경과 시간 0.4초 초과";
    c.aborts = 1;
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "no progress paused while caller work is pending";
    c.idle = 50ms;
    c.wall = 400ms;
    // The same timing as the case before, but the pause comes from the caller's probe instead of a
    // question asked by the agent.
    c.probe_pending = true;
    c.events = {Msg("p", "waiting")};
    c.done = model::DoneForcedIncomplete;
    c.cap_reason = "경과 시간 0.4초 초과";
    c.message = "waiting";
    c.aborts = 1;
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "rejected permission of a sub-agent";
    // The refusal belongs to the child, yet it stops the main turn. "after" follows it in the
    // script and must not reach Message.
    c.events = {Asked("q1", "child"), Replied("q1", "reject", "child"), Msg("p", "after")};
    c.done = model::DoneForcedIncomplete;
    c.cap_reason = kRejectedPermission;
    c.aborts = 1;
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "granted permission goes on";
    // An answered question that was granted leaves no trace in the ending: the turn goes on to its
    // report and idle.
    c.events = {Asked("q1"), Replied("q1", "once"), Msg("p", kReport), Idle()};
    c.done = model::DoneComplete;
    c.has_report = true;
    c.message = "Done.";
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "local-auth reject";
    c.events = {Msg("p", "calling")};
    c.act_on = EventMessage;
    // The channel carries the path that was called, and the runner sets it into the message:
    // "/mcp" here shows up in error_message below.
    c.act = [](FakeHarness&, const std::string&, auto& auth, auto&, auto&) { auth->Send("/mcp"); };
    c.done = model::DoneError;
    c.error_message =
        "로컬 API 인증 실패 — 생산자가 낡은 자격증명으로 /mcp 를 호출했습니다. 이 태스크의 폴더에 "
        "남은 설정이 "
        "이 실행의 것이 아닐 수 있어요 — 새 Task 로 시작하면 현재 작업 폴더의 설정을 씁니다.";
    c.fatal = true;
    c.message = "calling";
    c.aborts = 1;
    c.failure_kind = "local_auth";
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "plan login reject";
    // The text sent on this channel is quoted inside the runner's own sentence. Apart from that
    // sentence and the kind, LoginRequired is what separates this ending from the local-auth one.
    c.events = {Msg("p", "calling")};
    c.act_on = EventMessage;
    c.act = [](FakeHarness&, const std::string&, auto&, auto& plan, auto&) {
      plan->Send("세션이 만료됐어요.");
    };
    c.done = model::DoneError;
    c.error_message =
        "미렐 계정 로그인이 필요해요 — 세션이 만료됐어요. 사이드바의 [→] 로그인으로 다시 로그인한 "
        "뒤 새 턴을 "
        "시작해 주세요.";
    c.fatal = true;
    c.login = true;
    c.message = "calling";
    c.aborts = 1;
    c.failure_kind = "login_required";
    cases.push_back(c);
  }
  {
    // A command the box could not start ends the turn on that, whatever the agent says next.
    Scenario c;
    c.name = "command could not start";
    c.events = {MustEvent(EventToolRun,
                          ToolRunPayload{.tool = "bash",
                                         .call_id = "c1",
                                         .exit = 126,
                                         .unstartable = "dovrik command shell: join the command "
                                                        "box: Operation not permitted"}),
                Msg("p", kReport), Idle()};
    c.done = model::DoneError;
    // The user gets a fixed sentence, not the raw text of unstartable. Message and report stay
    // empty although a full report and an idle follow in the script.
    c.error_message = kCommandsUnstartable;
    c.fatal = true;
    c.aborts = 1;
    c.failure_kind = "unknown";
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "model reject";
    c.events = {Msg("p", "calling")};
    c.act_on = EventMessage;
    c.act = [](FakeHarness&, const std::string&, auto&, auto&, auto& models) {
      // Unlike the two text channels this one carries a RunError, whose message is shown as it is.
      // Status 402 is expected to come out as "credits_exhausted".
      models->Send(model::NewRunError("insufficient balance", "", 402));
    };
    c.done = model::DoneError;
    c.error_message = "insufficient balance";
    c.fatal = true;
    c.message = "calling";
    c.aborts = 1;
    c.failure_kind = "credits_exhausted";
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "stale rejects do not end the turn";
    // Rejects waiting before the turn starts have to be thrown away, or the turn would end at once
    // on a failure that is not its own.
    c.stale_rejects = true;
    c.events = {Msg("p", kReport), Idle()};
    c.done = model::DoneComplete;
    c.has_report = true;
    c.message = "Done.";
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "second context recovery";
    // One recovery is allowed to run its course. A second one with no successful step in between
    // ends the turn; the "retrying" text does not count as such a step. The error joins a fixed
    // sentence with the second event's text, not the first's.
    c.events = {Recovery("too long"), Msg("p", "retrying"), Recovery("still too long")};
    c.done = model::DoneError;
    c.error_message = "대화 압축·재시도로도 모델 입력 한도를 해결하지 못했습니다. still too long";
    c.fatal = true;
    c.message = "retrying";
    c.aborts = 1;
    c.failure_kind = "context_limit";
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "successful step clears a recovery";
    // A message-done event marked true closes the first recovery, so the next one counts as a
    // first again. The second done clears that too; without it the idle would end the turn as in
    // the next case.
    c.events = {Recovery("too long"),
                MustEvent(EventMessageDone, MessageDonePayload{"m", true}),
                Recovery("again"),
                Msg("p", kReport),
                MustEvent(EventMessageDone, MessageDonePayload{"m2", true}),
                Idle()};
    c.done = model::DoneComplete;
    c.has_report = true;
    c.message = "Done.";
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "idle with a pending recovery";
    // Going idle does not settle an open recovery: the turn is an error with that recovery's text.
    // The session stopped by itself, so no abort is expected.
    c.events = {Recovery("too long"), Msg("p", "x"), Idle()};
    c.done = model::DoneError;
    c.error_message = "too long";
    c.fatal = true;
    c.message = "x";
    c.failure_kind = "context_limit";
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "wall while recovering";
    // The wall runs out during a recovery, and the recovery wins: the class is "error" rather than
    // "forced-incomplete", CapReason stays empty, and the time limit appears only in brackets
    // after the recovery's text.
    c.wall = 200ms;
    c.events = {Recovery("too long")};
    c.done = model::DoneError;
    c.error_message = "too long (대화 압축·복구 중 경과 시간 0.2초 초과)";
    c.fatal = true;
    c.aborts = 1;
    c.failure_kind = "context_limit";
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "session error from the agent";
    // The payload's text and its RunError disagree on purpose: "slow down" from the RunError is
    // what must be shown, not "rate". The ending is neither fatal nor followed by an abort.
    c.events = {Msg("p", "x"),
                MustEvent(EventSessionError,
                          ErrorPayload{"rate", model::NewRunError("slow down", "", 429)})};
    c.done = model::DoneError;
    c.error_message = "slow down";
    c.message = "x";
    c.failure_kind = "rate_limit";
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "stream closed before idle stops the agent";
    c.events = {Msg("p", "x"), Edit()};
    c.act_on = EventFileEdited;
    // Ends the event stream while the agent has reported neither idle nor an error. The runner
    // cannot tell whether it still works, so it stops the session (aborts is 1) and reports no
    // Failure.
    c.act = [](FakeHarness& h, const std::string& s, auto&, auto&, auto&) { h.EndSession(s); };
    c.done = model::DoneError;
    c.error_message = kStreamClosed;
    c.edits = 1;
    c.aborts = 1;
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "idle before any work is ignored";
    c.no_busy = true;
    // Were the first idle taken as the end, this would be an empty turn with the no-output error.
    // The turn has to wait for the second idle.
    c.events = {Idle(), Msg("p", kReport), Idle()};
    c.done = model::DoneComplete;
    c.has_report = true;
    c.message = "Done.";
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "idle waits for a background sub-agent";
    SubStartedPayload st;
    st.session_id = "child";
    st.title = "t";
    st.background = true;
    SubDonePayload done;
    done.session_id = "child";
    done.output = "ok";
    // Idle arrives while the child still runs, so the turn stays open. The child's end carries no
    // wake id, so no further idle is needed and the turn closes there, premature because no report
    // came.
    c.events = {MustEvent(EventSubStarted, st), Msg("p", "delegated"), Idle(),
                MustEvent(EventSubDone, done)};
    c.done = model::DonePremature;
    c.message = "delegated";
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "a wake id waits for sub.woke and the next idle";
    SubStartedPayload st;
    st.session_id = "child";
    st.background = true;
    SubDonePayload done;
    done.session_id = "child";
    done.wake_id = "w1";
    // The child's end names "w1", which announces that the main agent will be woken. The earlier
    // idle no longer counts: the turn waits for the wake event with that id, then takes the new
    // message and the idle after it. Closing at the child's end would lose the report.
    c.events = {MustEvent(EventSubStarted, st),
                Idle(),
                MustEvent(EventSubDone, done),
                MustEvent(EventSubWoke, SubWokePayload{"w1"}),
                Msg("p", kReport),
                Idle()};
    c.done = model::DoneComplete;
    c.has_report = true;
    c.message = "Done.";
    cases.push_back(c);
  }

  {
    Scenario c;
    c.name = "the agent's retries that succeed stay its own";
    auto busy = model::NewRunError("upstream exploded", "", 500);
    // Two announced retries stay below kProviderRetries (3), and the answer that follows makes
    // them the agent's own business: no Failure is left on the result.
    c.events = {Retry(busy), Retry(busy), Msg("p", kReport), Idle()};
    c.done = model::DoneComplete;
    c.has_report = true;
    c.message = "Done.";
    cases.push_back(c);
  }
  {
    Scenario c;
    c.name = "a provider that keeps failing ends the turn and stops the agent";
    auto limited = model::NewRunError("Rate limit reached", "", 429);
    // The third retry reaches kProviderRetries, so the turn ends there with that failure. "never
    // seen" stays out of Message, and the agent, which would go on by itself, is stopped.
    c.events = {Msg("p", "looking"), Retry(limited),          Retry(limited),
                Retry(limited),      Msg("p2", "never seen"), Idle()};
    c.done = model::DoneError;
    c.error_message = "Rate limit reached";
    c.message = "looking";
    c.aborts = 1;
    c.failure_kind = model::RunErrRateLimit;
    cases.push_back(c);
  }

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHarness h;
    auto ctx = Context::Background();
    std::string s = *h.CreateSession(ctx);
    h.AddRun(c.events, {}, std::nullopt, c.no_busy);
    auto auth = NewTextChan();
    auto plan = NewTextChan();
    auto models = base::MakeChan<model::RunError>(4);
    if (c.stale_rejects) {
      auth->Send("/old");
      auth->Send("/older");
      plan->Send("old");
      models->Send(model::NewRunError("old", "", 402));
    }
    // Keeps the action to one run per case, since several events of the same type may pass the
    // callback.
    bool acted = false;
    EventCallback cb = [&](const Event& ev) {
      if (c.act && !acted && ev.Type == c.act_on) {
        acted = true;
        c.act(h, s, auth, plan, models);
      }
    };
    PendingWorkProbe probe;
    // The null change event is allowed by PendingWork; the answer here stays true for the whole
    // turn.
    if (c.probe_pending) probe = [] { return PendingWork{true, nullptr}; };
    // The rejects are given as three channels without a meter, so these rows cover what events,
    // limits and channels decide. The meter has tests of its own below.
    auto r = RunTurn(ctx, h,
                     {.session_id = s,
                      .prompt = "do it",
                      .on_event = cb,
                      .max_edits = c.max_edits,
                      .max_wall = c.wall,
                      .max_idle = c.idle,
                      .pending = probe,
                      .rejects = {auth, plan, models}});
    // ASSERT leaves the whole test function, so a row whose RunTurn returns an error also keeps
    // the later rows from running.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->DoneClass, c.done);
    EXPECT_EQ(r->CapReason, c.cap_reason);
    EXPECT_EQ(r->ErrorMessage, c.error_message);
    EXPECT_EQ(r->Fatal, c.fatal);
    EXPECT_EQ(r->LoginRequired, c.login);
    EXPECT_EQ(r->Report.has_value(), c.has_report);
    EXPECT_EQ(r->Message, c.message);
    EXPECT_EQ(r->Edits, c.edits);
    EXPECT_EQ(h.AbortedSnapshot().size(), c.aborts);
    EXPECT_EQ(r->Failure ? r->Failure->kind : "", c.failure_kind);
    // The prompt must reach the session once and unchanged, also in rows with recoveries and
    // retries, where asking again is the agent's work and not the runner's.
    EXPECT_EQ(h.Prompts(), (std::vector<RecordedPrompt>{{s, "do it"}}));
  }
}

// Usage reports are cumulative per message, so the latest one for an id replaces the earlier ones
// and the turn's sums run over the messages. The costs are fractions a double holds exactly.
TEST(RunTurnTest, UsageSumsAndContextTokens) {
  FakeHarness h;
  auto ctx = Context::Background();
  std::string s = *h.CreateSession(ctx);
  h.AddRun({Usage("m1", 100, 10, 20, 0.25), Usage("m1", 1000, 50, 400, 0.5),  // latest report wins
            Usage("m2", 800, 30, 700, 0.125), Usage("c1", 300, 7, 0, 0.0625, "child"),
            Usage("", 5000, 5000, 0, 9),  // no message id: not counted
            Msg("p1", "a", "thinking"), Msg("p2", "b"), Msg("p1", "a2", "thinking more"),
            Msg("p3", kReport), Idle()});
  std::vector<std::string> seen;
  auto r = RunTurn(ctx, h,
                   {.session_id = s,
                    .prompt = "go",
                    .on_event = [&](const Event& ev) { seen.push_back(ev.Type); },
                    .max_edits = 500,
                    .max_wall = Duration::zero(),
                    .max_idle = Duration::zero()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DoneClass, model::DoneComplete);
  // m1's second report plus m2: prompt 1000 + 800, completion 50 + 30, hits 400 + 700. The first
  // m1 report, the child's and the one without an id are left out; the cost is 0.5 + 0.125.
  EXPECT_EQ(r->Usage, (model::TokenUsage{1800, 80, 1100}));
  EXPECT_DOUBLE_EQ(r->CostUSD, 0.625);
  // The larger of the two messages' prompts, not their sum and not the latest (m2's 800).
  EXPECT_EQ(r->ContextTokens, 1000);
  // One entry per main-session message: m1 appears once although it was reported twice.
  ASSERT_EQ(r->MessageUsage.size(), 2u);
  EXPECT_EQ(r->MessageUsage[0].message_id, "m1");
  EXPECT_EQ(r->MessageUsage[0].prompt, 1000);
  EXPECT_EQ(r->SubUsage, (model::TokenUsage{300, 7, 0}));
  EXPECT_DOUBLE_EQ(r->SubCostUSD, 0.0625);
  // The new text of p1 takes the place where p1 first appeared; it does not move behind p2.
  EXPECT_EQ(r->Message, "a2\nb\nDone.");
  EXPECT_EQ(r->Reasoning, "thinking more");
  // Every event reaches the callback; the sub-agent's usage is not part of the turn's own events.
  EXPECT_EQ(seen.size(), 11u);
  // The script holds 10 events and 11 were seen, so one came from outside the script. Leaving out
  // the child's usage brings the 11 to 10; the report without an id is still recorded as an event.
  EXPECT_EQ(r->Events.size(), 10u);
}

// Both failures happen before the turn runs, so they come back as errors and not as a TurnResult.
// The text names the step: subscribing comes first, so an unknown session fails there and not at
// the prompt.
TEST(RunTurnTest, StartFailures) {
  FakeHarness h;
  auto ctx = Context::Background();
  auto sub = RunTurn(ctx, h,
                     {.session_id = "missing",
                      .prompt = "go",
                      .max_edits = 500,
                      .max_wall = Duration::zero(),
                      .max_idle = Duration::zero()});
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().message(),
            "run turn: subscribe: fake harness: unknown session \"missing\"");

  // This session exists, so subscribing works, but no run was queued for it and the prompt is what
  // fails.
  std::string s = *h.CreateSession(ctx);
  auto prompt = RunTurn(ctx, h,
                        {.session_id = s,
                         .prompt = "go",
                         .max_edits = 500,
                         .max_wall = Duration::zero(),
                         .max_idle = Duration::zero()});
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().message(),
            "run turn: prompt: fake harness: no scripted run for prompt 1");
}

// A cancel by the caller gives no result to classify, only the error. The session must still be
// stopped, although the context handed to RunTurn is already cancelled by then.
TEST(RunTurnTest, CallerCancelIsAnErrorAndStopsTheSession) {
  FakeHarness h;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::string s = *h.CreateSession(ctx);
  // No idle follows, so the cancel in the callback is what ends the turn.
  h.AddRun({Msg("p", "x")});
  auto r = RunTurn(ctx, h,
                   {.session_id = s,
                    .prompt = "go",
                    .on_event = [&](const Event&) { cancel(); },
                    .max_edits = 500,
                    .max_wall = Duration::zero(),
                    .max_idle = Duration::zero()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled()));
  EXPECT_EQ(h.AbortedSnapshot(), std::vector<std::string>{s});
}

// A call that started and never reported its end when the turn ends (the user's stop, a limit)
// is reported once, as stopped, with what its start said; calls that ended and calls of
// sub-agents are not.
TEST(RunTurnTest, CallsStillRunningWhenTheTurnEndsAreReportedStopped) {
  // Builds a start with the same command in detail and full, so the check further down can compare
  // the two on the event the runner makes from it.
  auto started = [](const std::string& call, const std::string& command, const std::string& sub) {
    Event ev = MustEvent(EventToolStarted, ToolRunPayload{.tool = "bash",
                                                          .detail = command,
                                                          .full = command,
                                                          .call_id = call,
                                                          .message_id = "m"});
    ev.Sub = sub;
    return ev;
  };
  // Closes "m:ls" by its call id alone. It carries no detail, and stopped is left unset, so the
  // callback passes over it.
  Event ended = MustEvent(EventToolRun, ToolRunPayload{.tool = "bash", .call_id = "m:ls"});
  struct Case {
    std::string name;
    std::vector<Event> events;
    bool stop = false;  // the caller stops at the message
    int max_edits = 500;
    // Order and number count: the whole list is compared, so a call reported twice or a
    // sub-agent's call slipping in fails the case. Empty means no call may be reported stopped.
    std::vector<std::string> stopped;  // "call id|detail"
  } cases[] = {
      {.name = "the user's stop",
       .events = {started("m:sleep", "sleep 30", ""), started("m:ls", "ls", ""), ended,
                  started("k:sleep", "sleep 9", "kid"), Msg("p", "x")},
       .stop = true,
       .stopped = {"m:sleep|sleep 30"}},
      {.name = "the edit limit",
       .events = {started("m:make", "make", ""), Edit(), Edit()},
       .max_edits = 1,
       .stopped = {"m:make|make"}},
      {.name = "every call ended",
       .events = {started("m:ls", "ls", ""), ended, Msg("p", kReport), Idle()}},
      // The refused command never ran; the one already printing did, and was cut short.
      {.name = "a refused command",
       .events = {started("m:make", "make", ""),
                  MustEvent(EventToolProgress,
                            ToolProgressPayload{
                                .call_id = "m:make", .tool = "bash", .output = "cc -c a.c\n"}),
                  started("m:rm", "rm -rf build", ""),
                  MustEvent(EventPermissionAsked,
                            PermissionAskedPayload{.id = "q1", .permission = "bash"}),
                  MustEvent(EventPermissionReplied,
                            PermissionRepliedPayload{.request_id = "q1", .reply = "reject"})},
       .stopped = {"m:make|make"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHarness h;
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    std::string s = *h.CreateSession(ctx);
    h.AddRun(c.events);
    std::vector<std::string> stopped;
    auto r = RunTurn(ctx, h,
                     {.session_id = s,
                      .prompt = "go",
                      .on_event =
                          [&](const Event& ev) {
                            // In the stop case the message comes last in the script, so the starts
                            // and the end before it have been handed over when the cancel happens.
                            if (c.stop && ev.Type == EventMessage) cancel();
                            ToolRunPayload p;
                            if (ev.Type != EventToolRun || !DecodePayload(ev.Payload, p)) return;
                            // Ordinary ends pass through here too; the ones the runner makes up
                            // are told apart by stopped.
                            if (!p.stopped) return;
                            EXPECT_EQ(ev.SessionID, s);
                            EXPECT_EQ(p.tool, "bash");
                            // The made-up end repeats what the start said. Being stopped is not a
                            // failure, so failed stays false.
                            EXPECT_EQ(p.full, p.detail);
                            EXPECT_FALSE(p.failed);
                            EXPECT_GE(p.duration_ms, 0);
                            stopped.push_back(p.call_id + "|" + p.detail);
                          },
                      .max_edits = c.max_edits,
                      .max_wall = Duration::zero(),
                      .max_idle = Duration::zero()});
    // Checked before looking at r: the stopped calls must reach the callback even when the
    // caller's cancel makes RunTurn return an error.
    EXPECT_EQ(stopped, c.stopped);
    if (c.stop) {
      EXPECT_FALSE(r);
    }
    // The runner's own record of the turn does not hold the starts.
    if (r) {
      for (const auto& ev : r->Events) EXPECT_NE(ev.Type, EventToolStarted);
    }
  }
}

// If the agent cannot be stopped, it may still be working, so RunTurn must not hand back a result
// that says the turn ended. The cap reason is kept inside the error text.
TEST(RunTurnTest, ForcedStopWhoseAbortFailsIsAnError) {
  FakeHarness h;
  auto ctx = Context::Background();
  std::string s = *h.CreateSession(ctx);
  h.AddRun({Edit(), Edit()});
  // The session is gone by the time the cap is hit, so the abort fails.
  auto r = RunTurn(ctx, h,
                   {.session_id = s,
                    .prompt = "go",
                    .on_event =
                        [&](const Event& ev) {
                          // The first edit is within the limit of 1 and removes the session; the
                          // second passes the limit and triggers the abort on a session that is
                          // gone. The result is ignored because a repeated delete may fail.
                          if (ev.Type == EventFileEdited) (void)h.DeleteSession(ctx, s);
                        },
                    .max_edits = 1,
                    .max_wall = Duration::zero(),
                    .max_idle = Duration::zero()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "run turn: abort (편집 1건 초과): fake harness: unknown session \"" + s + "\"");
}

// Units that come out as zero are not spoken: 180 s gives 3 minutes with no seconds, and 4 h gives
// hours alone.
TEST(RunTurnTest, PlanGuardWallReason) {
  EXPECT_EQ(wallReason(180s), "경과 시간 3분 초과");
  EXPECT_EQ(wallReason(4h), "경과 시간 4시간 초과");
}

// What the relays count ends a turn the agent would go on with: failures in a row end it on the
// provider's failure; a cap or a provider silent past the no-progress limit stop it for the user.
// The turn's result carries what the meter counted.
TEST(RunTurnTest, TheMeterEndsTheTurnOrStopsItForTheUser) {
  // A finished call that failed with a 429. Three of them in a row are needed to end the turn; one
  // alone, as in the request-cap case, is not.
  auto failed = [] {
    model::MeteredCall c{.outcome = model::CallOutcome::kFailed,
                         .failure = model::NewRunError("Rate limit reached", "", 429)};
    c.usage = {.prompt = 7};
    return c;
  };
  struct Case {
    std::string name;
    model::TurnCaps caps;
    // Zero switches the no-progress limit off, so only the silent-provider case can end on it.
    Duration max_idle{};
    // The calls the relays see once the turn runs; an admitted call left open when false.
    std::vector<std::optional<model::MeteredCall>> calls;
    std::string done_class;
    bool ask = false;
    std::string reason;  // a part of the cap reason or the error message
  } cases[] = {
      {.name = "three failures in a row",
       .calls = {failed(), failed(), failed()},
       .done_class = model::DoneError,
       .reason = "3번 연속 실패했어요 — Rate limit reached"},
      {.name = "the request cap",
       .caps = {.max_requests = 2},
       .calls = {model::MeteredCall{}, failed()},
       .done_class = model::DoneForcedIncomplete,
       .ask = true,
       .reason = "한도 2회"},
      {.name = "a silent provider",
       .max_idle = 300ms,
       .calls = {std::nullopt},
       .done_class = model::DoneForcedIncomplete,
       .ask = true,
       .reason = "아무것도 보내지 않아"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHarness h;
    std::string s = *h.CreateSession(Context::Background());
    h.AddRun({Msg("p", "working")});  // the agent never goes idle by itself
    auto rejects = model::RejectChannels::Make();
    // RunTurn blocks the main thread, so the relays' side needs its own. It waits for Open because
    // the meter counts while a turn runs; calls admitted earlier would not belong to this turn.
    std::thread relay([&] {
      ASSERT_TRUE(testkit::WaitUntil([&] { return rejects.meter->Open(); }));
      for (const auto& call : c.calls) {
        // Admission must succeed for each listed call: neither the cap nor the failures may close
        // the meter before the last one is in.
        ASSERT_TRUE(rejects.meter->Admit());
        if (call) rejects.meter->Finish(*call);
      }
    });
    auto r = RunTurn(Context::Background(), h,
                     {.session_id = s,
                      .prompt = "go",
                      .max_edits = 500,
                      .max_wall = Duration::zero(),
                      .max_idle = c.max_idle,
                      .rejects = rejects,
                      .caps = c.caps});
    // Joined before the first ASSERT on the result: returning early with a joinable thread would
    // call std::terminate.
    relay.join();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->DoneClass, c.done_class);
    EXPECT_EQ(r->AskUser, c.ask);
    // A turn that asks the user explains itself in CapReason, one that ends on the provider's
    // failure in ErrorMessage.
    EXPECT_THAT(c.ask ? r->CapReason : r->ErrorMessage, ::testing::HasSubstr(c.reason));
    ASSERT_TRUE(r->Metered.has_value());
    // Requests are counted at admission, so the call left open in the silent case counts as 1.
    EXPECT_EQ(r->Metered->requests, static_cast<std::int64_t>(c.calls.size()));
    EXPECT_EQ(h.AbortedSnapshot(), std::vector<std::string>{s});
    // The turn is over: the meter counts nothing more.
    EXPECT_FALSE(rejects.meter->Open());
  }
}

// The agent gives up on a silent provider and sends again, and its own events go on meanwhile:
// the no-progress limit runs from the provider's last progress, not from the agent's last event
// or its latest call, and the user is asked with the provider named.
TEST(RunTurnTest, ASilentProviderIsAskedAboutAcrossCallsGivenUpAndTheAgentsOwnEvents) {
  FakeHarness h;
  std::string s = *h.CreateSession(Context::Background());
  h.AddRun({Msg("p", "working")});
  auto rejects = model::RejectChannels::Make();
  std::atomic<bool> over{false};
  std::atomic<int> sent{0};
  std::thread agent([&] {
    ASSERT_TRUE(testkit::WaitUntil([&] { return rejects.meter->Open(); }));
    // The name given at admission is what the reason shown to the user repeats at the end of the
    // test.
    ASSERT_TRUE(rejects.meter->Admit({}, "DeepSeek"));
    // A trickle below the floor is no progress.
    rejects.meter->Heard(1);
    rejects.meter->Finish({.outcome = model::CallOutcome::kAbandoned});
    // A new call must not restart the limit; if it did, an agent that keeps asking again would
    // never reach it.
    ASSERT_TRUE(rejects.meter->Admit({}, "DeepSeek"));
    // The agent keeps busy for far longer than the limit, unless the turn ends first.
    for (int i = 0; i < 400 && !over; ++i) {
      h.Inject(s, Msg("p", "retrying " + std::to_string(i)));
      rejects.meter->Heard(1);
      ++sent;
      std::this_thread::sleep_for(50ms);
    }
  });
  auto r = RunTurn(Context::Background(), h,
                   {.session_id = s,
                    .prompt = "go",
                    .max_edits = 500,
                    .max_wall = Duration::zero(),
                    .max_idle = 300ms,
                    .rejects = rejects});
  // Lets the agent thread leave its loop at once instead of playing out the remaining rounds
  // before the join.
  over = true;
  agent.join();
  ASSERT_TRUE(r) << r.error().message();
  // Shows that the turn ended while the agent was still busy, and not because it ran out of
  // rounds.
  EXPECT_LT(sent.load(), 400);
  EXPECT_EQ(r->DoneClass, model::DoneForcedIncomplete);
  EXPECT_TRUE(r->AskUser);
  EXPECT_THAT(r->CapReason, ::testing::HasSubstr("모델 제공자(DeepSeek)가 0.3초 동안"));
  ASSERT_TRUE(r->Metered.has_value());
  EXPECT_EQ(r->Metered->requests, 2);
  // The call given up, and the one still open when the turn stopped.
  EXPECT_EQ(r->Metered->failed, 2);
}

// The agent's own time-out is shorter than the no-progress limit: it gives up each silent call,
// waits, says it asks again (its retry events), and asks again, for as long as it is let. However
// the provider keeps silent (nothing at all, a head and nothing, one chunk and nothing, a trickle
// under the floor), the limit runs from the last progress across the calls and the pauses between
// them, and the user is asked while the agent is still retrying.
TEST(RunTurnTest, ASilentProviderIsAskedAboutWithinTheLimitWhateverTheAgentRetries) {
  struct Case {
    std::string name;
    std::vector<std::size_t> first;  // the answer's bytes of each call's first pieces
    // Zero in three of the cases, where the loop below still calls Heard(0): hearing nothing again
    // and again must not count as progress.
    std::size_t trickle = 0;         // then this many every few milliseconds until given up
  } cases[] = {
      {.name = "nothing at all"},
      {.name = "a head and nothing", .first = {0}},
      {.name = "one chunk and nothing", .first = {20}},
      {.name = "a trickle under the floor", .first = {1}, .trickle = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHarness h;
    std::string s = *h.CreateSession(Context::Background());
    h.AddRun({Msg("p", "working")});
    auto rejects = model::RejectChannels::Make();
    std::atomic<bool> over{false};
    std::atomic<int> calls{0};
    // A bound so the test ends even if the limit never fires. A call takes about 100 ms and the
    // pause 20 ms, so 40 calls last about 4.8 s, twelve times the 400 ms limit.
    constexpr int kMaxCalls = 40;
    std::thread agent([&] {
      ASSERT_TRUE(testkit::WaitUntil([&] { return rejects.meter->Open(); }));
      for (int n = 0; n < kMaxCalls && !over; ++n) {
        // Once the turn is over the meter may refuse a call, which is the normal way out here and
        // not a test failure.
        if (!rejects.meter->Admit({}, "DeepSeek")) break;
        ++calls;
        for (std::size_t b : c.first) rejects.meter->Heard(b);
        // The agent's own time-out for the call, a quarter of the limit.
        for (int i = 0; i < 10 && !over; ++i) {
          rejects.meter->Heard(c.trickle);
          std::this_thread::sleep_for(10ms);
        }
        // Giving up a call is not progress: the limit keeps running through the pause and into the
        // next call.
        rejects.meter->Finish({.outcome = model::CallOutcome::kAbandoned});
        // Its pause before asking again, with its retry event in between.
        h.Inject(s, Retry(model::NewRunError("Provider response headers timed out", "", 0)));
        // An event of the agent's own right after the retry notice; it must not restart the limit
        // either. By the nominal sleeps the third retry comes at about 340 ms, before the limit,
        // and the turn must still end by asking the user, not as an error on the retry count.
        h.Inject(s, Msg("p", "waiting " + std::to_string(n)));
        std::this_thread::sleep_for(20ms);
      }
    });
    auto r = RunTurn(Context::Background(), h,
                     {.session_id = s,
                      .prompt = "go",
                      .max_edits = 500,
                      .max_wall = Duration::zero(),
                      .max_idle = 400ms,
                      .rejects = rejects});
    over = true;
    agent.join();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_LT(calls.load(), kMaxCalls);
    EXPECT_EQ(r->DoneClass, model::DoneForcedIncomplete);
    EXPECT_TRUE(r->AskUser);
    EXPECT_THAT(r->CapReason, ::testing::HasSubstr("모델 제공자(DeepSeek)가 0.4초 동안"));
    ASSERT_TRUE(r->Metered.has_value());
    // By the nominal sleeps the 400 ms run out during the fourth call. The bound of 2 leaves room
    // for a slow machine and still proves that the limit spans more than one call.
    EXPECT_GE(r->Metered->requests, 2);
  }
}

// Larger units come first and zero parts are left out: 3905 s is 3600 + 300 + 5, spoken as 1 hour
// 5 minutes 5 seconds, while 10 min has no seconds part. Below a second the value is a decimal
// fraction.
TEST(RunTurnTest, DurationsAreSpokenInKorean) {
  EXPECT_EQ(SpokenDuration(10min), "10분");
  EXPECT_EQ(SpokenDuration(90s), "1분 30초");
  EXPECT_EQ(SpokenDuration(45s), "45초");
  EXPECT_EQ(SpokenDuration(3905s), "1시간 5분 5초");
  EXPECT_EQ(SpokenDuration(300ms), "0.3초");
}

}  // namespace
}  // namespace dovrik::harness
