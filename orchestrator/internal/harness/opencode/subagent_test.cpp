// Sub-agents followed by the subscribed session's translation state, and one whole flow through
// the client against the fake agent server.
#include <gtest/gtest.h>

#include "fake_opencode.h"
#include "harness/opencode/opencode.h"
#include "harness/opencode/translate.h"

namespace dovrik::harness::opencode {
namespace {

using nlohmann::json;

// Builds the "item" object of an inbox event in the shape the translation reads: a type, and the
// text inside "payload".
json Item(const std::string& type, const std::string& text) {
  return {{"type", type}, {"payload", {{"text", text}}}};
}

// Produces the tag that v2BackgroundResult takes apart. The line breaks put around body are
// dropped again by that parse.
std::string Result(const std::string& session, const std::string& state, const std::string& body) {
  return "<background-result kind=\"subagent\" sessionID=\"" + session + "\" state=\"" + state +
         "\">\n" + body + "\n</background-result>";
}

// Feeds JSON straight into one v2State, without a server or threads. The resulting events are the
// return value of handle, so each step's output and its order can be checked at once.
class SubagentTest : public testing::Test {
 protected:
  // Without tracking, handle drops the events of every session but "top", and no child would be
  // recorded.
  void SetUp() override { state.trackSubagents(); }

  std::vector<Event> H(const std::string& type, json data) {
    return state.handle("", type, data.dump());
  }
  // Joins the event types with single spaces, so one string comparison checks number, kind and
  // order. No events give "".
  static std::string Types(const std::vector<Event>& evs) {
    std::string out;
    for (const auto& e : evs) out += (out.empty() ? "" : " ") + e.Type;
    return out;
  }
  template <class T>
  static T P(const Event& ev) {
    T out;
    EXPECT_TRUE(DecodePayload(ev.Payload, out)) << ev.Payload;
    return out;
  }

  // The top session's "subagent" call that starts child (reports its session).
  std::vector<Event> Link(const std::string& call, const std::string& child,
                          const std::string& prompt) {
    // The first two events only fill in the call's name and input; a "subagent" call gives no
    // start event of its own. What the caller gets back comes from the progress event, which names
    // the child.
    H("session.tool.input.started",
      {{"sessionID", "top"}, {"assistantMessageID", "m"}, {"id", call}, {"name", "subagent"}});
    H("session.tool.called",
      {{"sessionID", "top"},
       {"assistantMessageID", "m"},
       {"id", call},
       {"input", {{"agent", "explore"}, {"description", "  look\n around "}, {"prompt", prompt}}}});
    return H("session.tool.progress", {{"sessionID", "top"},
                                       {"assistantMessageID", "m"},
                                       {"id", call},
                                       {"metadata", {{"sessionID", child}}}});
  }

  // The two null pointers are the shell runner and the turn gate: no shell is followed, and no
  // reserved turn holds back the idle event.
  v2State state{"top", "/w", nullptr, nullptr};
};

TEST_F(SubagentTest, HeldEventsFollowTheStartInOrder) {
  // The child is known from here on but no call has claimed it yet. Its title, agent and model are
  // stored for the start event, and the two events that follow are held.
  H("session.created", {{"sessionID", "kid"},
                        {"parentID", "top"},
                        {"title", "Kid title"},
                        {"agent", "general"},
                        {"model", {{"id", "m1"}, {"providerID", "p1"}}}});
  H("session.execution.started", {{"sessionID", "kid"}});
  H("session.text.ended",
    {{"sessionID", "kid"}, {"assistantMessageID", "km"}, {"ordinal", 1}, {"text", "working"}});
  auto evs = Link("c1", "kid", "find it");
  ASSERT_EQ(Types(evs), "sub.started session.busy message");
  EXPECT_EQ(evs[0].SessionID, "top");
  EXPECT_EQ(evs[0].Sub, "");
  auto started = P<SubStartedPayload>(evs[0]);
  EXPECT_EQ(started.session_id, "kid");
  EXPECT_EQ(started.call_id, "m:c1");
  // The call's own description wins over "Kid title", with its white space folded, and its agent
  // "explore" wins over "general". The model can come only from the session's creation.
  EXPECT_EQ(started.title, "look around");
  EXPECT_EQ(started.agent, "explore");
  EXPECT_EQ(started.provider_id, "p1");
  EXPECT_EQ(started.model_id, "m1");
  EXPECT_EQ(started.prompt, "find it");
  EXPECT_TRUE(started.background);
  for (std::size_t i = 1; i < evs.size(); ++i) {
    EXPECT_EQ(evs[i].SessionID, "top");
    EXPECT_EQ(evs[i].Sub, "kid");
  }
  // The call that started a sub-agent gives no "tool.run".
  EXPECT_TRUE(
      H("session.tool.success", {{"sessionID", "top"}, {"assistantMessageID", "m"}, {"id", "c1"}})
          .empty());
  // A second link of a running child changes nothing.
  EXPECT_TRUE(Link("c1", "kid", "find it").empty());
}

TEST_F(SubagentTest, UserMessagesOfAChild) {
  Link("c1", "kid", "first");
  auto user = [&](const std::string& text) {
    return H("session.inbox.enqueued",
             {{"sessionID", "kid"}, {"inboxID", "k" + text}, {"item", Item("user", text)}});
  };
  // The first user message of a child is taken as its instruction whatever it says, so it gives no
  // event.
  EXPECT_EQ(Types(user("first")), "");  // its instruction
  auto evs = user("  more please ");
  ASSERT_EQ(Types(evs), "sub.prompt");
  EXPECT_EQ(evs[0].Sub, "kid");
  // Trimming only decides whether the message is blank; the event carries the text as it was sent.
  EXPECT_EQ(P<SubPromptPayload>(evs[0]).prompt, "  more please ");
  EXPECT_EQ(Types(user(" \n ")), "");

  // Its result, then a re-run with a new instruction.
  auto done =
      H("session.inbox.enqueued", {{"sessionID", "top"},
                                   {"inboxID", "w1"},
                                   {"item", Item("synthetic", Result("kid", "completed", "ok"))}});
  ASSERT_EQ(Types(done), "sub.done");
  // The child is done, so this call starts it anew and stores the trimmed prompt "again" as the
  // expected instruction. The matching message uses that up, and the next one counts as an extra
  // prompt.
  auto again = Link("c2", "kid", " again ");
  ASSERT_EQ(Types(again), "sub.started");
  EXPECT_EQ(Types(user("again")), "");
  EXPECT_EQ(Types(user("after")), "sub.prompt");
}

TEST_F(SubagentTest, BackgroundResults) {
  // Each row gives the state written in the tag and the event wanted for it. An unknown state such
  // as "odd" counts as a failure with the body as its error, "cancelled" drops the body, and
  // "running" is no result yet.
  struct Case {
    const char* state;
    bool event;
    SubDonePayload want;
  };
  const Case cases[] = {
      {.state = "completed", .event = true, .want = {.output = "the body"}},
      {.state = "cancelled", .event = true, .want = {.failed = true, .stopped = true}},
      {.state = "failed", .event = true, .want = {.failed = true, .error = "the body"}},
      {.state = "odd", .event = true, .want = {.failed = true, .error = "the body"}},
      {.state = "running", .event = false, .want = {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id for each case keeps the deliveries apart, because an id is remembered from the
    // result until it is delivered.
    std::string id = "w" + std::to_string(++n);
    // A session that was never tracked still gives the event.
    auto evs = H("session.inbox.enqueued",
                 {{"sessionID", "top"},
                  {"inboxID", id},
                  {"item", Item("synthetic", Result("ses_x", c.state, "  the body  "))}});
    if (!c.event) {
      EXPECT_EQ(Types(evs), "") << c.state;
      continue;
    }
    ASSERT_EQ(Types(evs), "sub.done") << c.state;
    auto p = P<SubDonePayload>(evs[0]);
    EXPECT_EQ(p.session_id, "ses_x");
    EXPECT_EQ(p.wake_id, id);
    EXPECT_EQ(p.failed, c.want.failed) << c.state;
    EXPECT_EQ(p.stopped, c.want.stopped) << c.state;
    EXPECT_EQ(p.output, c.want.output) << c.state;
    EXPECT_EQ(p.error, c.want.error) << c.state;
    // The delivery is tied to its result by the inbox id. No idle event follows here, because the
    // top session has no succeeded execution.
    EXPECT_EQ(Types(H("session.inbox.delivered", {{"sessionID", "top"}, {"inboxID", id}})),
              "sub.woke");
  }
  // Other kinds, no session, or no match give nothing.
  for (const std::string& text :
       {std::string("<background-result kind=\"job\" sessionID=\"a\" state=\"completed\">x"
                    "</background-result>"),
        std::string(
            "<background-result kind=\"subagent\" state=\"completed\">x</background-result>"),
        std::string("plain text")}) {
    EXPECT_EQ(Types(H("session.inbox.enqueued",
                      {{"sessionID", "top"}, {"inboxID", "z"}, {"item", Item("synthetic", text)}})),
              "")
        << text;
  }
  // Of an attribute given twice the last value wins, so kind ends as "subagent". The line break
  // behind the closing tag is allowed, and those next to the body are removed.
  auto bg = v2BackgroundResult(
      "<background-result kind=\"a\" kind=\"subagent\" x=\"1\">\nline1\nline2\n"
      "</background-result>\n");
  EXPECT_TRUE(bg.match);
  EXPECT_EQ(bg.attrs["kind"], "subagent");
  EXPECT_EQ(bg.body, "line1\nline2");
}

TEST_F(SubagentTest, ChildEndsAndIdle) {
  Link("c1", "kid", "go");
  // An end counts only after a start was seen; without this line the interrupt below would be
  // ignored for that reason and the check would show nothing.
  H("session.execution.started", {{"sessionID", "kid"}});
  // The error event of an interrupted child is held back by childEvent, unlike that of a failed
  // one below.
  EXPECT_EQ(Types(H("session.execution.interrupted", {{"sessionID", "kid"}})), "");
  H("session.execution.started", {{"sessionID", "kid"}});
  auto failed = H("session.execution.failed",
                  {{"sessionID", "kid"}, {"error", {{"type", "x"}, {"message", "bad"}}}});
  ASSERT_EQ(Types(failed), "session.error");
  EXPECT_EQ(failed[0].Sub, "kid");
  H("session.execution.started", {{"sessionID", "kid"}});
  auto idle = H("session.execution.succeeded", {{"sessionID", "kid"}});
  ASSERT_EQ(Types(idle), "sub.idle");
  EXPECT_EQ(idle[0].Payload, "");

  // The top session waits for its started child's result.
  H("session.execution.started", {{"sessionID", "top"}});
  // The child is started and has no result yet, so the success is remembered but no idle event is
  // given.
  EXPECT_EQ(Types(H("session.execution.succeeded", {{"sessionID", "top"}})), "");
  // The result marks the child done, but its inbox entry w1 is itself undelivered and still holds
  // back the idle event.
  EXPECT_EQ(Types(H("session.inbox.enqueued",
                    {{"sessionID", "top"},
                     {"inboxID", "w1"},
                     {"item", Item("synthetic", Result("kid", "completed", "done"))}})),
            "sub.done");
  // Its execution had succeeded: the delivery ends the wait.
  EXPECT_EQ(Types(H("session.inbox.delivered", {{"sessionID", "top"}, {"inboxID", "w1"}})),
            "sub.woke session.idle");
}

TEST_F(SubagentTest, DescendantJobsHoldTheTopSession) {
  // Membership of the tree passes from parent to child, so "kid" has to be created before
  // "grandkid". "stranger" hangs on an unknown parent and stays outside.
  H("session.created", {{"sessionID", "kid"}, {"parentID", "top"}});
  H("session.created", {{"sessionID", "grandkid"}, {"parentID", "kid"}});
  H("session.created", {{"sessionID", "stranger"}, {"parentID", "elsewhere"}});
  H("session.execution.started", {{"sessionID", "top"}});
  state.handle("", "experimental.job.updated",
               R"({"info":{"id":"j1","sessionID":"grandkid","status":"running"}})");
  // A job of a session outside the tree must not hold the top session: j2 is still running when
  // the idle event comes.
  state.handle("", "experimental.job.updated",
               R"({"info":{"id":"j2","sessionID":"stranger","status":"running"}})");
  EXPECT_EQ(Types(H("session.execution.succeeded", {{"sessionID", "top"}})), "");
  // A status other than "running" ends the job, and removing the last one releases the idle event
  // that the success could not give.
  EXPECT_EQ(Types(state.handle("", "experimental.job.updated",
                               R"({"info":{"id":"j1","sessionID":"grandkid","status":"done"}})")),
            "session.idle");
}

TEST_F(SubagentTest, UnlinkedChildKeepsAtMost256Events) {
  H("session.created", {{"sessionID", "kid"}, {"parentID", "top"}});
  // Each of the 300 texts gives one message event. The first 256 are held, t0 to t255, and the
  // later 44 are dropped.
  for (int i = 0; i < 300; ++i) {
    H("session.text.ended", {{"sessionID", "kid"},
                             {"assistantMessageID", "km"},
                             {"ordinal", i},
                             {"text", "t" + std::to_string(i)}});
  }
  auto evs = Link("c1", "kid", "go");
  // The start event comes first and the 256 held ones follow, so index 256 is the last held
  // message.
  ASSERT_EQ(evs.size(), 257u);
  EXPECT_EQ(P<MessagePayload>(evs[256]).text, "t255");
}

// The whole road through the client: the child's events arrive re-stamped, the top session is
// reported idle only after the child's result was delivered.
TEST(SubagentFlowTest, ThroughTheFakeServer) {
  fakes::FakeOpencode fake;
  ASSERT_TRUE(fake.Start("pw"));
  auto client = NewOpenCode2Client(fake.BaseURL(), "pw", "/w");
  ASSERT_TRUE(client);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto q = (*client)->Subscribe(ctx, "top");
  ASSERT_TRUE(q) << q.error().message();
  // The events are emitted only once the stream is open, since those sent earlier could be missed.
  ASSERT_TRUE(fake.WaitStreams(1, std::chrono::seconds(20)));
  auto call = [](json extra) {
    json j = {{"sessionID", "top"}, {"assistantMessageID", "m"}, {"id", "c"}};
    j.update(extra);
    return j;
  };
  fake.Emit("session.execution.started", {{"sessionID", "top"}});
  fake.Emit("session.created", {{"sessionID", "kid"}, {"parentID", "top"}, {"title", "T"}});
  fake.Emit("session.tool.input.started", call({{"name", "subagent"}}));
  fake.Emit("session.tool.called", call({{"input", {{"prompt", "p"}}}}));
  fake.Emit("session.tool.progress", call({{"metadata", {{"sessionID", "kid"}}}}));
  // The top session's run succeeds while the child still works. An idle event at this point would
  // stand ahead of the child's events in the list compared below.
  fake.Emit("session.execution.succeeded", {{"sessionID", "top"}});
  fake.Emit("session.execution.started", {{"sessionID", "kid"}});
  fake.Emit("session.execution.succeeded", {{"sessionID", "kid"}});
  fake.Emit("session.inbox.enqueued",
            {{"sessionID", "top"},
             {"inboxID", "w"},
             {"item", Item("synthetic", Result("kid", "completed", "r"))}});
  fake.Emit("session.inbox.delivered", {{"sessionID", "top"}, {"inboxID", "w"}});
  std::vector<std::string> got;
  // The suffix with the child's id keeps a child's event from ending the loop; only the top
  // session's own idle event does.
  while (got.empty() || got.back() != "session.idle") {
    auto ev = (*q)->RecvFor(std::chrono::seconds(20));
    ASSERT_TRUE(ev) << "events so far: " << got.size();
    got.push_back(ev->Type + (ev->Sub.empty() ? "" : "@" + ev->Sub));
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"session.busy", "sub.started", "session.busy@kid",
                                      "sub.idle@kid", "sub.done", "sub.woke", "session.idle"}));
  // After the cancel the queue is emptied until it ends, while the client and the fake are still
  // alive.
  cancel();
  while ((*q)->Recv()) {
  }
}

}  // namespace
}  // namespace dovrik::harness::opencode
