/*
 * Feeds raw event types and JSON bodies into a v2State, as the agent's stream would, and checks
 * the engine events that come back. The state remembers parts, calls, shells and jobs between
 * events, so the order of the calls inside a test is part of its case. The TranslateTest fixture
 * joins one state to a recording shell runner and to a clock that the test moves by hand. The
 * other tests build their own state or pass literal input straight to the helper functions.
 */
#include "harness/opencode/translate.h"

#include <gtest/gtest.h>

namespace dovrik::harness::opencode {
namespace {

using nlohmann::json;

// Stands in for the real follower of shells: it keeps the arguments of each call, so a test can
// count the starts and exits that the state asked for.
class Runner : public v2ShellRunner {
 public:
  void Start(const std::string& shell_id, const ToolProgressPayload& start,
             const std::string&) override {
    starts.emplace_back(shell_id, start);
  }
  void Exit(const std::string& shell_id, std::optional<std::int64_t> exit, bool killed) override {
    exits.push_back({shell_id, exit, killed});
  }
  std::vector<std::pair<std::string, ToolProgressPayload>> starts;
  struct ExitCall {
    std::string id;
    // Empty when the agent reports a null exit code, which is not the same as exit code 0.
    std::optional<std::int64_t> exit;
    bool killed;
  };
  std::vector<ExitCall> exits;
};

class TranslateTest : public testing::Test {
 protected:
  // Sends one event for session "s". A body that already names a session keeps it, which lets a
  // test speak for another one. The two excepted types go without the key: a job carries its
  // session inside "info", and a shell is known by its own id.
  std::vector<Event> H(const std::string& type, json data) {
    if (type != "experimental.job.updated" && type != "shell.exited" &&
        !data.contains("sessionID")) {
      // A caller's {} arrives here as a null value; indexing it by key turns it into an object, so
      // events without fields need no special case.
      data["sessionID"] = "s";
    }
    return state.handle("", type, data.dump());
  }
  // Joins the event types with single spaces in the order they came, so one comparison checks
  // kinds, order and count. No events give an empty string.
  static std::string Types(const std::vector<Event>& evs) {
    std::string out;
    for (const auto& e : evs) out += (out.empty() ? "" : " ") + e.Type;
    return out;
  }
  // Decodes a payload as T. The check is an EXPECT because ASSERT cannot be used in a function
  // that returns a value; after a failed decode the test goes on with whatever was filled in, and
  // the raw payload is printed.
  template <class T>
  static T P(const Event& ev) {
    T out;
    EXPECT_TRUE(DecodePayload(ev.Payload, out)) << ev.Payload;
    return out;
  }

  Runner runner;
  // Read by the state's clock through the captured this, so adding to it between two events sets
  // the time that passes for the state.
  std::chrono::steady_clock::time_point now{};
  // Declared last because it holds a pointer to runner and a clock that reads now: members are
  // built in this order and destroyed in reverse, so both outlive the state.
  v2State state{"s", "/w", &runner, nullptr, [this] { return now; }};
};

TEST_F(TranslateTest, TextParts) {
  H("session.execution.started", {});
  // Both deltas name the same message and ordinal, so they belong to one part.
  auto d1 =
      H("session.text.delta", {{"assistantMessageID", "m1"}, {"ordinal", 0}, {"delta", "Hel"}});
  auto d2 =
      H("session.text.delta", {{"assistantMessageID", "m1"}, {"ordinal", 0}, {"delta", "lo"}});
  // A delta that adds nothing makes no event, even though its part is open.
  EXPECT_TRUE(H("session.text.delta", {{"assistantMessageID", "m1"}, {"ordinal", 0}, {"delta", ""}})
                  .empty());
  ASSERT_EQ(d2.size(), 1u);
  EXPECT_EQ(P<MessageDeltaPayload>(d2[0]).text, "lo");
  // The part id is made of message, kind and ordinal, so text and reasoning of one message cannot
  // share an id.
  EXPECT_EQ(P<MessageDeltaPayload>(d1[0]).part_id, "m1/text/0");
  // The end carries the full text, and that is what goes out: "Hello!" and not the "Hello" that
  // the two deltas add up to.
  auto ended =
      H("session.text.ended", {{"assistantMessageID", "m1"}, {"ordinal", 0}, {"text", "Hello!"}});
  ASSERT_EQ(Types(ended), "message");
  EXPECT_EQ(P<MessagePayload>(ended[0]).text, "Hello!");

  // Deltas without an end go out as one message when their step ends; other messages stay open.
  H("session.reasoning.delta", {{"assistantMessageID", "m2"}, {"ordinal", 1}, {"delta", "think"}});
  H("session.text.delta", {{"assistantMessageID", "m3"}, {"ordinal", 2}, {"delta", "other"}});
  auto step = H("session.step.ended", {{"assistantMessageID", "m2"}, {"finish", "stop"}});
  ASSERT_EQ(Types(step), "message message.done");
  EXPECT_EQ(P<MessagePayload>(step[0]).reasoning, "think");
  EXPECT_TRUE(P<MessageDonePayload>(step[1]).successful);
  // The first message's part ended already: its step end does not repeat it.
  EXPECT_EQ(Types(H("session.step.ended", {{"assistantMessageID", "m1"}, {"finish", "error"}})),
            "message.done");
  // No step end came for m3, so its text is still held. The end of the run sends it before the
  // idle event, so a listener has the whole answer by the time it sees idle.
  auto end = H("session.execution.succeeded", {});
  EXPECT_EQ(Types(end), "message session.idle");
  EXPECT_EQ(P<MessagePayload>(end[0]).text, "other");

  // An ended event with empty text ends the part without a message.
  H("session.execution.started", {});
  H("session.text.delta", {{"assistantMessageID", "m4"}, {"ordinal", 3}, {"delta", "lost"}});
  EXPECT_TRUE(H("session.text.ended", {{"assistantMessageID", "m4"}, {"ordinal", 3}, {"text", ""}})
                  .empty());
  // A step end sends parts that are still open, so message.done alone proves that the empty end
  // discarded "lost". The missing finish does not hold back message.done.
  EXPECT_EQ(Types(H("session.step.ended", {{"assistantMessageID", "m4"}})), "message.done");
}

TEST_F(TranslateTest, StepTotals) {
  H("session.execution.started", {});
  auto ev = H("session.step.ended", {{"assistantMessageID", "m"},
                                     {"finish", "tool-calls"},
                                     {"files", {"a.txt", "/abs/b.txt"}},
                                     {"cost", 0},
                                     {"tokens",
                                      {{"input", 100},
                                       {"output", 30},
                                       {"reasoning", 7},
                                       {"cache", {{"read", 20}, {"write", 5}}}}}});
  // One step end can make three kinds of event, and message.done comes after the files and the
  // usage that belong to the message.
  ASSERT_EQ(Types(ev), "file.edited usage message.done");
  auto fe = P<FileEditPayload>(ev[0]);
  // Relative paths are joined to the state's directory "/w" and absolute ones stay as they are.
  // The single file field repeats the first entry of the list.
  EXPECT_EQ(fe.file, "/w/a.txt");
  EXPECT_EQ(fe.files, (std::vector<std::string>{"/w/a.txt", "/abs/b.txt"}));
  EXPECT_EQ(fe.kind, "modify");
  // The prompt count takes in the cache: 100 input + 20 read + 5 written = 125. Reasoning counts
  // as output: 30 + 7 = 37. The cache hit is the 20 read, without the 5 written.
  EXPECT_EQ(P<UsagePayload>(ev[1]), (UsagePayload{"m", 125, 37, 20, 0}));

  // Token counts that are all zero or absent make no usage event, but the message still ends.
  EXPECT_EQ(
      Types(H("session.step.ended", {{"assistantMessageID", "m"}, {"tokens", {{"input", 0}}}})),
      "message.done");
  // Without a message id there is nothing to book the tokens on or to end, so the event gives
  // nothing.
  EXPECT_TRUE(H("session.step.ended", {{"tokens", {{"input", 5}}}}).empty());
  // The event type outweighs the finish: a failed step is unsuccessful even with "stop", which
  // would be a success in a step's end.
  auto failed = H("session.step.failed", {{"assistantMessageID", "m"}, {"finish", "stop"}});
  EXPECT_FALSE(P<MessageDonePayload>(failed[0]).successful);
  // Only a step the provider finished is a finished answer: a stream that ended without its
  // finish is "unknown".
  for (auto [finish, ok] : std::vector<std::pair<std::string, bool>>{{"stop", true},
                                                                     {"tool-calls", true},
                                                                     {"length", true},
                                                                     {"unknown", false},
                                                                     {"error", false},
                                                                     {"", false}}) {
    auto ended = H("session.step.ended", {{"assistantMessageID", "m"}, {"finish", finish}});
    ASSERT_EQ(Types(ended), "message.done") << finish;
    EXPECT_EQ(P<MessageDonePayload>(ended[0]).successful, ok) << finish;
  }
}

// The agent reports a file its call wrote, then lists it again with the files its step changed:
// on the newer stream in the step's end, on the older one after it and without the message.
TEST(TranslateFiles, AFileWrittenIsOneEditHoweverTheStepListsIt) {
  // One model step of a case: each entry of writes becomes a write call of its own, and listed is
  // what the step then reports as changed.
  struct Step {
    std::vector<std::string> writes;
    std::vector<std::string> listed;
    bool apart = false;  // the list after the step's end, as the older stream sends it
  };
  // Edits are compared in the order they come out. For example, writing a.txt and then listing
  // a.txt and built.o gives "/w/a.txt" for the call and "[/w/built.o]" for the list, since the
  // call has already accounted for a.txt. Paths match by the place they name, so "/w/./a.txt"
  // covers a listed "a.txt", while the event keeps the call's own spelling. A write covers the
  // list of its own step and not that of a later one.
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> edits;  // a call's file, or a list in brackets
  } cases[] = {
      {"listed in the step's end", {{{"a.txt"}, {"a.txt"}}}, {"/w/a.txt"}},
      {"listed after the step's end", {{{"a.txt"}, {"a.txt"}, true}}, {"/w/a.txt"}},
      {"a command's file in the same list stays",
       {{{"a.txt"}, {"a.txt", "built.o"}, true}},
       {"/w/a.txt", "[/w/built.o]"}},
      {"two writes of one file are two edits",
       {{{"a.txt", "/w/a.txt"}, {"a.txt"}, true}},
       {"/w/a.txt", "/w/a.txt"}},
      {"the call spells the path another way", {{{"/w/./a.txt"}, {"a.txt"}}}, {"/w/./a.txt"}},
      {"each step's write is its own edit",
       {{{"a.txt"}, {"a.txt"}, true}, {{"a.txt"}, {"a.txt"}, true}},
       {"/w/a.txt", "/w/a.txt"}},
      // A write of the same content changes nothing, so its step lists nothing.
      {"a later step's list after a write that changed nothing",
       {{{"a.txt"}, {}}, {{}, {"a.txt"}, true}},
       {"/w/a.txt", "[/w/a.txt]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, since a write remembered from one case could swallow a listed
    // file in the next.
    v2State state("s", "/w", nullptr, nullptr);
    std::vector<std::string> edits;
    auto h = [&](const std::string& type, json data) {
      data["sessionID"] = "s";
      for (const auto& ev : state.handle("", type, data.dump())) {
        if (ev.Type != EventFileEdited) continue;
        FileEditPayload fe;
        // ASSERT is allowed here because the lambda returns void. A failure leaves the lambda and
        // not the test, so the comparison of edits below still runs.
        ASSERT_TRUE(DecodePayload(ev.Payload, fe));
        // An edit from a call names one file and has no list, while an edit from a step has the
        // list filled; the brackets keep the two apart in the expected values.
        if (fe.files.empty()) {
          edits.push_back(fe.file);
          continue;
        }
        std::string list;
        for (const auto& f : fe.files) list += (list.empty() ? "" : ",") + f;
        edits.push_back("[" + list + "]");
      }
    };
    h("session.execution.started", {});
    // Shared by message and call ids, so none repeats within a case: with one write per step the
    // ids run m1, call2, m3, call4.
    int n = 0;
    for (const auto& step : c.steps) {
      std::string msg = "m" + std::to_string(++n);
      h("session.step.started", {{"assistantMessageID", msg}});
      for (const auto& path : step.writes) {
        std::string id = "call" + std::to_string(++n);
        // The success event carries ids alone, so the path in the edit has to come from the input
        // the state kept when the call was made.
        json call{{"assistantMessageID", msg}, {"id", id}};
        h("session.tool.input.started",
          {{"assistantMessageID", msg}, {"id", id}, {"name", "write"}});
        h("session.tool.called",
          {{"assistantMessageID", msg}, {"id", id}, {"input", {{"path", path}}}});
        h("session.tool.success", call);
      }
      json end{{"assistantMessageID", msg}, {"finish", "tool-calls"}};
      // Sends the files in a second end without a message id, so the state must still know the
      // step's writes after that step's message has ended.
      if (step.apart) {
        h("session.step.ended", end);
        h("session.step.ended", {{"files", step.listed}});
      } else {
        end["files"] = step.listed;
        h("session.step.ended", end);
      }
    }
    EXPECT_EQ(edits, c.edits);
  }
}

TEST_F(TranslateTest, ToolEnds) {
  // The name comes with the first event and the input with the second. The end of a call repeats
  // neither, so both must be sent before it.
  auto call = [&](const std::string& id, const std::string& name, json input) {
    H("session.tool.input.started", {{"assistantMessageID", "m"}, {"id", id}, {"name", name}});
    H("session.tool.called", {{"assistantMessageID", "m"}, {"id", id}, {"input", input}});
  };
  call("e1", "edit", {{"path", "x.txt"}});
  // A failed edit changed no file that could be reported, so it ends without an event.
  EXPECT_TRUE(H("session.tool.failed", {{"assistantMessageID", "m"}, {"id", "e1"}}).empty());
  call("e2", "edit", {{"path", "x.txt"}});
  auto e2 = H("session.tool.success", {{"assistantMessageID", "m"}, {"id", "e2"}});
  ASSERT_EQ(Types(e2), "file.edited");
  EXPECT_EQ(e2[0].Payload, R"({"file":"/w/x.txt","message_id":"m"})");
  // When the result lists files, they replace the path of the input: p.txt and q.txt give one
  // event each, the empty name is skipped and x.txt adds none.
  call("e3", "edit", {{"path", "x.txt"}});
  auto e3 =
      H("session.tool.success",
        {{"assistantMessageID", "m"},
         {"id", "e3"},
         {"metadata", {{"files", {{{"file", "p.txt"}}, {{"file", ""}}, {{"file", "q.txt"}}}}}}});
  EXPECT_EQ(Types(e3), "file.edited file.edited");
  call("w1", "write", {{"path", "/abs/new.txt"}});
  EXPECT_EQ(H("session.tool.success", {{"assistantMessageID", "m"}, {"id", "w1"}})[0].Payload,
            R"({"file":"/abs/new.txt","message_id":"m"})");

  // A failed run shows its error in place of the command. The message here is blank, so the
  // error's type takes its place.
  call("t1", "bash", {{"command", "make"}});
  auto t1 = H("session.tool.failed", {{"assistantMessageID", "m"},
                                      {"id", "t1"},
                                      {"error", {{"type", "TimeoutError"}, {"message", "  "}}}});
  auto run = P<ToolRunPayload>(t1[0]);
  EXPECT_EQ(run.full, "TimeoutError");
  EXPECT_TRUE(run.failed);

  call("t2", "bash", {{"command", "a\nb\nc"}});
  // Moves the clock between the call and its end, so the run lasts exactly 1500 ms however fast
  // the test is.
  now += std::chrono::milliseconds(1500);
  run = P<ToolRunPayload>(
      H("session.tool.success",
        {{"assistantMessageID", "m"}, {"id", "t2"}, {"metadata", {{"exit", 3}}}})[0]);
  // Lines are counted in the command as given, before it is folded into one line: "a\nb\nc" is 3
  // lines and reads "a b c".
  EXPECT_EQ(run.lines, 3);
  EXPECT_EQ(run.full, "a b c");
  EXPECT_EQ(run.duration_ms, 1500);
  EXPECT_EQ(run.exit, 3);
  // The message id is part of the call id, so equal ids in two messages stay distinct.
  EXPECT_EQ(run.call_id, "m:t2");

  // One character over the limit: detail keeps 120 and gains the ellipsis, while full keeps all
  // 121.
  call("t3", "grep", {{"pattern", std::string(121, 'x')}});
  run =
      P<ToolRunPayload>(H("session.tool.success", {{"assistantMessageID", "m"}, {"id", "t3"}})[0]);
  EXPECT_EQ(run.detail, std::string(120, 'x') + "…");
  EXPECT_EQ(run.full.size(), 121u);

  // The end of a call whose start was not seen has no name or input to report, so it is dropped.
  EXPECT_TRUE(H("session.tool.success", {{"assistantMessageID", "m"}, {"id", "unknown"}}).empty());
}

// A call that will end in a tool run says so when it is called, with what that run would say of
// its input; edits and sub-agent calls, which end otherwise, do not.
TEST_F(TranslateTest, CallsThatEndInAToolRunAnnounceTheirStart) {
  // Returns the events of the second message alone, because the input, and with it the summary, is
  // not known before then.
  auto called = [&](const std::string& id, const std::string& name, json input) {
    H("session.tool.input.started", {{"assistantMessageID", "m"}, {"id", id}, {"name", name}});
    return H("session.tool.called", {{"assistantMessageID", "m"}, {"id", id}, {"input", input}});
  };
  auto start = called("b", "bash", {{"command", "sleep 30 && \n echo done"}});
  ASSERT_EQ(Types(start), "tool.started");
  auto p = P<ToolRunPayload>(start[0]);
  EXPECT_EQ(p.tool, "bash");
  EXPECT_EQ(p.full, "sleep 30 && echo done");
  // The folded command has 21 characters, well under the cut at 120, so both fields hold the same
  // text.
  EXPECT_EQ(p.detail, p.full);
  EXPECT_EQ(p.lines, 2);
  EXPECT_EQ(p.call_id, "m:b");
  EXPECT_EQ(p.message_id, "m");
  EXPECT_FALSE(p.failed || p.stopped);
  // Its end names the same call.
  auto end = H("session.tool.success", {{"assistantMessageID", "m"}, {"id", "b"}});
  ASSERT_EQ(Types(end), "tool.run");
  EXPECT_EQ(P<ToolRunPayload>(end[0]).call_id, p.call_id);

  EXPECT_EQ(Types(called("g", "grep", {{"pattern", std::string(121, 'x')}})), "tool.started");
  // The ids are made from the names, so each of the three is a call of its own.
  for (const char* name : {"edit", "write", "subagent"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(called(std::string("x") + name, name, {{"path", "a.txt"}}).empty());
  }
}

TEST_F(TranslateTest, ShellsAreFollowedOnce) {
  H("session.tool.input.started", {{"assistantMessageID", "m"}, {"id", "c"}, {"name", "shell"}});
  H("session.tool.called",
    {{"assistantMessageID", "m"}, {"id", "c"}, {"input", {{"command", "npm test"}}}});
  H("session.tool.progress",
    {{"assistantMessageID", "m"}, {"id", "c"}, {"metadata", {{"shellID", "sh1"}}}});
  // The same shell id again: progress reports may repeat it, and a second start would follow one
  // shell twice.
  H("session.tool.progress",
    {{"assistantMessageID", "m"}, {"id", "c"}, {"metadata", {{"shellID", "sh1"}}}});
  ASSERT_EQ(runner.starts.size(), 1u);
  EXPECT_EQ(runner.starts[0].first, "sh1");
  // The input sets no timeout, so this is the default, in milliseconds.
  EXPECT_EQ(runner.starts[0].second.timeout_ms, 120000);
  EXPECT_EQ(runner.starts[0].second.command, "npm test");
  EXPECT_EQ(runner.starts[0].second.call_id, "m:c");
  // A killed shell has no exit code. The null must reach the runner as an empty value next to the
  // killed flag, not as 0, which would read as success.
  state.handle("", "shell.exited", R"({"id":"sh1","exit":null,"status":"killed"})");
  state.handle("", "shell.exited", R"({"id":"sh1","exit":0})");  // no longer followed
  ASSERT_EQ(runner.exits.size(), 1u);
  EXPECT_FALSE(runner.exits[0].exit.has_value());
  EXPECT_TRUE(runner.exits[0].killed);
}

// Commands whose running reports carry the whole output so far go on as live output, each change
// once, and end with a last report holding the exit code.
TEST_F(TranslateTest, LiveOutputFromACommandsOwnReports) {
  auto call = [&](const std::string& id, const std::string& name) {
    H("session.tool.input.started", {{"assistantMessageID", "m"}, {"id", id}, {"name", name}});
    H("session.tool.called",
      {{"assistantMessageID", "m"}, {"id", id}, {"input", {{"command", "make"}}}});
  };
  // Each report holds the complete output so far and not just the new part, so a change is found
  // by comparing it with the last one.
  auto report = [&](const std::string& id, const std::string& output) {
    return H("session.tool.progress",
             {{"assistantMessageID", "m"}, {"id", id}, {"metadata", {{"output", output}}}});
  };
  call("c", "bash");
  // The first report passes even with empty output, as it shows that the command is running; the
  // same empty report again is no change and gives nothing.
  auto first = report("c", "");
  ASSERT_EQ(Types(first), "tool.progress");
  auto p = P<ToolProgressPayload>(first[0]);
  EXPECT_EQ(p.call_id, "m:c");
  EXPECT_EQ(p.tool, "bash");
  EXPECT_EQ(p.command, "make");
  EXPECT_FALSE(p.done);
  EXPECT_TRUE(report("c", "").empty());
  auto more = report("c", "a\n");
  ASSERT_EQ(Types(more), "tool.progress");
  EXPECT_EQ(P<ToolProgressPayload>(more[0]).output, "a\n");

  // The end brings output that no report had shown yet, so a last progress event goes out with it
  // before the run.
  auto end = H("session.tool.success", {{"assistantMessageID", "m"},
                                        {"id", "c"},
                                        {"metadata", {{"output", "a\nb\n"}, {"exit", 2}}}});
  ASSERT_EQ(Types(end), "tool.progress tool.run");
  p = P<ToolProgressPayload>(end[0]);
  EXPECT_TRUE(p.done);
  // Exit code 2 is not a failure here: failed tells whether the call itself failed, and the code
  // is passed on beside it.
  EXPECT_FALSE(p.failed);
  EXPECT_EQ(p.exit, 2);
  EXPECT_EQ(p.output, "a\nb\n");
  // The call is closed, so a report that arrives late must not open its live output again.
  EXPECT_TRUE(report("c", "late").empty());

  // A stopped command ends as failed, with the output it had.
  call("d", "bash");
  report("d", "x\n");
  // This end carries no output, so the last report repeats the "x\n" that the state kept.
  auto failed = H("session.tool.failed", {{"assistantMessageID", "m"},
                                          {"id", "d"},
                                          {"error", {{"type", "aborted"}, {"message", "stop"}}}});
  ASSERT_EQ(Types(failed), "tool.progress tool.run");
  p = P<ToolProgressPayload>(failed[0]);
  EXPECT_TRUE(p.done && p.failed);
  EXPECT_EQ(p.output, "x\n");

  // Other tools' reports are not command output.
  call("r", "read");
  EXPECT_TRUE(report("r", "text").empty());
  // There was no live output to close, so the run comes without a last progress event.
  EXPECT_EQ(Types(H("session.tool.success", {{"assistantMessageID", "m"}, {"id", "r"}})),
            "tool.run");
}

TEST_F(TranslateTest, IdleWaitsForJobsAndInbox) {
  EXPECT_TRUE(H("session.execution.succeeded", {}).empty());  // before any start on this stream
  H("session.execution.started", {});
  // While j1 is running the session is not idle, even when its own execution has succeeded.
  state.handle("", "experimental.job.updated",
               R"({"info":{"id":"j1","sessionID":"s","status":"running"}})");
  // A synthetic item whose text begins with the background-result tag, leading space aside, holds
  // idle back until it is delivered.
  H("session.inbox.enqueued",
    {{"inboxID", "i1"},
     {"item", {{"type", "synthetic"}, {"payload", {{"text", " <background-result x"}}}}}});
  // An ordinary note does not count: idle comes below although i2 is not delivered at any point.
  H("session.inbox.enqueued",
    {{"inboxID", "i2"}, {"item", {{"type", "synthetic"}, {"payload", {{"text", "note"}}}}}});
  EXPECT_TRUE(H("session.execution.succeeded", {}).empty());
  // The job has ended but its result i1 still waits in the inbox, so the session will go on
  // working and idle stays held.
  EXPECT_TRUE(state
                  .handle("", "experimental.job.updated",
                          R"({"info":{"id":"j1","sessionID":"s","status":"done"}})")
                  .empty());
  // The last thing waited for is gone, so the idle event comes out of this delivery and not out of
  // an execution event.
  EXPECT_EQ(Types(H("session.inbox.delivered", {{"inboxID", "i1"}})), "session.idle");
  // Idle was just reported for this run, and asking again must not report it twice.
  EXPECT_FALSE(state.maybeIdle().has_value());
}

TEST_F(TranslateTest, FailuresAndInterruptions) {
  H("session.execution.started", {});
  auto ev = H("session.execution.interrupted", {});
  ASSERT_EQ(Types(ev), "session.error");
  auto p = P<ErrorPayload>(ev[0]);
  // The event gives no reason, so the text says "unknown" in its place.
  EXPECT_EQ(p.message, "생산자 실행이 중단되었습니다 (unknown)");
  EXPECT_EQ(p.info->code, "interrupted");

  // The interruption ended the first run; the same state takes a new one after it.
  H("session.execution.started", {});
  ev = H("session.execution.failed",
         {{"error", {{"type", "provider.quota"}, {"message", "quota"}}}});
  p = P<ErrorPayload>(ev[0]);
  // A used-up quota is kept apart from a rate limit, which may be tried again: repeating the
  // prompt would not help here.
  EXPECT_EQ(p.info->kind, "usage_limit");
  EXPECT_FALSE(p.info->retryable);

  // The body names its own session, so H leaves it, and events of other sessions are dropped.
  EXPECT_TRUE(H("session.text.delta", {{"sessionID", "other"}, {"delta", "x"}}).empty());
  // An empty or broken body gives no events and must not throw, or one bad event would end the
  // stream's handling.
  EXPECT_TRUE(state.handle("", "session.text.delta", "").empty());
  EXPECT_TRUE(state.handle("", "session.text.delta", "{bad").empty());
}

TEST(RunErrorTest, AgentErrorTypes) {
  // The type decides where it is known. Otherwise the status does, so 503 becomes a server error
  // that may be retried. In the nested case the response body is itself JSON in a string and must
  // be parsed a second time to reach its code. An empty error is unknown and may be retried.
  struct Case {
    std::string error, kind;
    bool retryable;
  } cases[] = {
      {R"({"type":"provider.auth","message":"who"})", "api_auth", false},
      {R"({"type":"provider.rate-limit","message":"slow"})", "rate_limit", true},
      {R"({"type":"provider.no-route","message":"x"})", "request", false},
      {R"({"type":"other","message":"x","status":503})", "server", true},
      {R"({"type":"x","message":"m","response":{"body":"{\"error\":{\"message\":\"deep\",\"code\":\"model_not_found\"}}"}})",
       "model_unavailable", false},
      {"", "unknown", true},
  };
  for (const auto& c : cases) {
    auto re = v2RunError(c.error);
    EXPECT_EQ(re.kind, c.kind) << c.error;
    EXPECT_EQ(re.retryable, c.retryable) << c.error;
  }
}

TEST(TranslatorHelpersTest, PermissionAsked) {
  // The body holds both spellings of the request. The action and resources win over the empty
  // permission and the "ignored" pattern, and the caller's session "main" replaces the body's
  // "other".
  auto ev = mapPermissionAsked(
      R"({"id":"q1","sessionID":"other","permission":"","patterns":["ignored"],"action":"bash","resources":["ls -l"]})",
      "main");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, EventPermissionAsked);
  EXPECT_EQ(ev->SessionID, "main");
  // Compared as text, so the names and the order of the keys are fixed as well as the values.
  EXPECT_EQ(ev->Payload,
            R"({"id":"q1","session_id":"main","permission":"bash","patterns":["ls -l"]})");

  auto plain = mapPermissionAsked(R"({"id":"q2","permission":"edit","patterns":["a.txt"]})", "s");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Payload,
            R"({"id":"q2","session_id":"s","permission":"edit","patterns":["a.txt"]})");

  // Missing patterns are written as null and not as an empty list.
  auto nopat = mapPermissionAsked(R"({"id":"q3","permission":"edit"})", "s");
  ASSERT_TRUE(nopat);
  EXPECT_EQ(nopat->Payload, R"({"id":"q3","session_id":"s","permission":"edit","patterns":null})");

  // Without an id nobody could answer the request, so no event is made. Text that is not JSON and
  // patterns of the wrong type are refused the same way.
  EXPECT_FALSE(mapPermissionAsked(R"({"permission":"edit"})", "s"));
  EXPECT_FALSE(mapPermissionAsked("not json", "s"));
  EXPECT_FALSE(mapPermissionAsked(R"({"id":"q","patterns":"x"})", "s"));
}

TEST(TranslatorHelpersTest, PermissionReplied) {
  auto ev = mapPermissionReplied(R"({"requestID":"q1","reply":"reject"})", "s");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, EventPermissionReplied);
  EXPECT_EQ(ev->Payload, R"({"request_id":"q1","reply":"reject"})");
  // The reply must name its request as requestID; a plain id is not taken in its place.
  EXPECT_FALSE(mapPermissionReplied(R"({"id":"q1","reply":"once"})", "s"));
}

TEST(TranslatorHelpersTest, ExitCode) {
  // Only a JSON integer counts as an exit code. A number in a string, a fraction, null, an object,
  // and metadata that is empty or not an object all give no value, so none of them can pass for
  // exit code 0.
  struct Case {
    std::string metadata;
    std::optional<std::int64_t> want;
  } cases[] = {
      {R"({"exit":2})", 2},
      {R"({"exit":0,"output":"x"})", 0},
      {R"({"exit":"2"})", std::nullopt},
      {R"({"exit":1.5})", std::nullopt},
      {R"({"output":"x"})", std::nullopt},
      {"", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"exit":null})", std::nullopt},
      {R"({"exit":{}})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exitCode(c.metadata), c.want) << c.metadata;
}

TEST(TranslatorHelpersTest, OneLine) {
  EXPECT_EQ(oneLine("   first\n\tsecond   "), "first second");
  // A run of mixed white space becomes one space, however many line breaks it holds.
  EXPECT_EQ(oneLine("a  b\r\n\nc"), "a b c");
  EXPECT_EQ(oneLine(" \n\t "), "");
  EXPECT_EQ(oneLine("한글\u3000단어"), "한글 단어");  // ideographic space counts as white space
}

TEST(TranslatorHelpersTest, ToolInputSummary) {
  // Which key is shown depends on the tool and not on the order in the JSON: skill takes id before
  // name, bash takes command before description. A value that is blank or not a string falls
  // through to the next key, so a command of 5 gives "list files". The result is trimmed, and
  // input that cannot be read gives an empty summary.
  struct Case {
    std::string tool, input, want;
  } cases[] = {
      {"skill", R"({"id":"  ","name":"pdf"})", "pdf"},
      {"skill", R"({"id":" docx ","name":"pdf"})", "docx"},
      {"bash", R"({"command":5,"description":"list files"})", "list files"},
      {"bash", R"({"description":"d","command":"  ls -la  "})", "ls -la"},
      {"read", R"({"filePath":"/a/b.txt"})", "/a/b.txt"},
      {"read", R"({"other":"x"})", ""},
      {"read", "[1,2]", ""},
      {"read", "", ""},
      {"read", "{broken", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toolInputSummary(c.tool, c.input), c.want) << c.input;
}

}  // namespace
}  // namespace dovrik::harness::opencode
