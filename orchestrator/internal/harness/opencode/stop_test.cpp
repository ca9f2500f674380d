// Stopping run trees, following shells and tracking sub-agents, against the loopback fake agent
// server.
#include <gtest/gtest.h>

#include <thread>

#include "fake_opencode.h"
#include "harness/opencode/opencode.h"
#include "harness/opencode/wire.h"

namespace dovrik::harness::opencode {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The client and the fake are given the same password, so the requests the tests expect to succeed
// are made with matching credentials.
constexpr char kStopPassword[] = "sidecar-secret-123";

class StopTest : public testing::Test {
 protected:
  // The fake starts first because the client is built from its base URL. The work folder
  // "/work/dir" given here comes back percent-encoded in the query strings that the tests compare.
  void SetUp() override {
    ASSERT_TRUE(fake_.Start(kStopPassword));
    auto c = NewOpenCode2Client(fake_.BaseURL(), kStopPassword, "/work/dir");
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
    session_ = *client_->CreateSession(Context::Background());
  }
  // The delayed threads are joined while fake_ and client_ still exist, because their functions
  // reach both through this. Destroying a std::thread that is still joinable would end the
  // process.
  void TearDown() override {
    for (auto& t : threads_) t.join();
  }

  // Runs fn on a thread of its own after d (the fake's hooks must return first).
  void Later(std::chrono::milliseconds d, std::function<void()> fn) {
    // fn is moved into the closure and so lives as long as the thread. Whatever fn itself holds by
    // reference must stay alive until that thread is joined.
    threads_.emplace_back([d, fn = std::move(fn)] {
      std::this_thread::sleep_for(d);
      fn();
    });
  }

  std::size_t Interrupts(const std::string& s) {
    return fake_.RequestsTo("POST /api/session/" + s + "/interrupt").size();
  }

  fakes::FakeOpencode fake_;
  std::unique_ptr<OpenCode2Client> client_;
  std::string session_;
  std::vector<std::thread> threads_;
};

TEST_F(StopTest, IdleSessionWithoutJobsStopsAtOnce) {
  ASSERT_TRUE(client_->Abort(Context::Background(), session_));
  EXPECT_EQ(fake_.RequestsTo("GET /api/event").size(), 1u);
  auto jobs = fake_.RequestsTo("GET /api/experimental/job");
  ASSERT_EQ(jobs.size(), 1u);
  // The query is compared as raw text: the keys stand in alphabetical order, and "[", "]" and "/"
  // appear as %5B, %5D and %2F.
  EXPECT_EQ(jobs[0].query, "descendants=true&location%5Bdirectory%5D=%2Fwork%2Fdir&sessionID=" +
                               session_ + "&status=running");
  EXPECT_EQ(Interrupts(session_), 1u);
}

TEST_F(StopTest, BackgroundJobIsCancelledAndTheTreeKeptDown) {
  // The job belongs to the root and names ses_child as its child, which ties that session to the
  // tree being stopped. No job mentions ses_other.
  fake_.SetJobs(json::array({{{"id", "job_1"},
                              {"kind", "subagent"},
                              {"sessionID", session_},
                              {"childSessionID", "ses_child"},
                              {"status", "running"}}}));
  // While the stop settles, the parent wakes for the cancelled job and the child starts again; a
  // session outside the tree starts too.
  fake_.OnInterrupt([this](const std::string& s) -> std::optional<bool> {
    // Acting on a count of 1 only means that the root's second interrupt does not set off the
    // three starts again.
    if (s == session_ && Interrupts(s) == 1) {
      Later(100ms, [this] {
        fake_.Emit("session.execution.started", {{"sessionID", "ses_other"}});
        fake_.Emit("session.execution.started", {{"sessionID", "ses_child"}});
        fake_.Emit("session.execution.started", {{"sessionID", session_}});
      });
    }
    return std::nullopt;
  });
  auto began = Clock::now();
  ASSERT_TRUE(client_->Abort(Context::Background(), session_));
  // The restarts come about 100 ms after the interrupt, so a stop that returned at once would miss
  // them. At least 700 ms must pass before success is reported.
  EXPECT_GE(Clock::now() - began, 700ms);
  auto cancels = fake_.RequestsTo("POST /api/experimental/job/job_1/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].query, "location%5Bdirectory%5D=%2Fwork%2Fdir");
  EXPECT_EQ(Interrupts("ses_child"), 1u);
  // The root is interrupted once by the stop and once more after it started again. ses_other
  // started in the same burst and must stay untouched.
  EXPECT_EQ(Interrupts(session_), 2u);
  EXPECT_EQ(Interrupts("ses_other"), 0u);
}

TEST_F(StopTest, SettlesOnceTheRootHasEnded) {
  struct Case {
    const char* name;
    bool end_root;      // the root reports its end 100 ms after the interrupt
    bool close_stream;  // then the event stream closes
    std::string want;   // error text, "" for success
  };
  const Case cases[] = {
      {.name = "end reported", .end_root = true, .close_stream = false, .want = ""},
      {.name = "stream closes after the end", .end_root = true, .close_stream = true, .want = ""},
      {.name = "stream closes first",
       .end_root = false,
       .close_stream = true,
       .want = "opencode abort: 멈춤을 확인하기 전에 사건 스트림이 끊겼습니다"},
  };
  for (const auto& c : cases) {
    // Each case opens a session of its own, so the interrupts and ends of an earlier case cannot
    // be taken for this one's.
    std::string s = *client_->CreateSession(Context::Background());
    fake_.OnInterrupt([&, s](const std::string& id) -> std::optional<bool> {
      if (id != s) return std::nullopt;
      Later(100ms, [&, s] {
        // The end goes out before the stream closes. In the second case the end is thus known when
        // the connection drops and the stop succeeds; in the third nothing confirmed it, so the
        // stop must fail.
        if (c.end_root) fake_.Emit("session.execution.interrupted", {{"sessionID", s}});
        if (c.close_stream) fake_.CloseStreams();
      });
      return true;
    });
    auto began = Clock::now();
    auto st = client_->Abort(Context::Background(), s);
    // The threads read c and the fake, so they end before the next case begins. The clear() keeps
    // TearDown from joining them a second time, which would throw.
    for (auto& t : threads_) t.join();
    threads_.clear();
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so st.error() is not
      // called on a success.
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      if (!c.close_stream) {
        EXPECT_GE(Clock::now() - began, 700ms) << c.name;
      }
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

TEST_F(StopTest, FailuresOfTheStop) {
  // The hook answers true but no end event is ever emitted, so Abort goes on waiting until the 3 s
  // of the context run out.
  fake_.OnInterrupt([](const std::string&) -> std::optional<bool> { return true; });
  // The deadline must fall while waiting for the end, not during the interrupt request itself,
  // which a loaded machine can hold up for a good part of a second.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 3s);
  auto st = client_->Abort(ctx, session_);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "opencode abort: 실행이 멈추기를 기다리다 끝났습니다: context deadline exceeded");

  fake_.SetFault("GET /api/event", {.status = 500, .body = "{}"});
  st = client_->StopSubsessionQuietly(Context::Background(), "ses_parent", session_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "opencode stop sub-session: 멈춤을 확인할 사건 스트림에 못 붙었습니다: status 500");
  // The call fails because nothing could watch the stop, yet the interrupt must still have been
  // sent once.
  EXPECT_EQ(Interrupts("ses_parent"), 1u);

  fake_.SetFault("POST /api/session/" + session_ + "/interrupt",
                 {.status = 500, .body = R"({"message":"boom"})"});
  st = client_->Abort(Context::Background(), session_);
  ASSERT_FALSE(st);
  // The error names the route and the status and carries the message taken from the JSON body,
  // here "boom".
  EXPECT_EQ(st.error().message(),
            "opencode abort: POST /api/session/" + session_ + "/interrupt: status 500: boom");
}

// ---- shells ----

class ShellTest : public StopTest {
 protected:
  void Subscribe() {
    auto q = client_->Subscribe(ctx_, session_);
    ASSERT_TRUE(q) << q.error().message();
    queue_ = *q;
    // An event emitted before the stream is open could be missed, so the tests emit only after the
    // fake sees one stream.
    ASSERT_TRUE(fake_.WaitStreams(1, 20s));
  }
  // Cancelling comes first: it lets the queue end, so that the loop of Recv calls can finish.
  // Without it the loop would wait for events that nobody sends. queue_ is empty when no
  // subscription was made.
  void TearDown() override {
    cancel_();
    if (queue_) {
      while (queue_->Recv()) {
      }
    }
    StopTest::TearDown();
  }
  // A shell call of the session reporting its shell.
  void ShellCall(const std::string& call, const std::string& shell) {
    json base = {{"sessionID", session_}, {"assistantMessageID", "m1"}, {"id", call}};
    json started = base;
    started["name"] = "shell";
    fake_.Emit("session.tool.input.started", started);
    json called = base;
    called["input"] = {{"command", "make"}};
    fake_.Emit("session.tool.called", called);
    json progress = base;
    progress["metadata"] = {{"shellID", shell}};
    fake_.Emit("session.tool.progress", progress);
  }
  // The next "tool.progress" payload.
  ToolProgressPayload Next() {
    // Events of other types, such as the call's start, are skipped. After 20 s of silence the test
    // is marked failed and an empty payload returned, so a caller that loops must look at
    // HasFailure too.
    for (;;) {
      auto ev = queue_->RecvFor(20s);
      if (!ev) {
        ADD_FAILURE() << "no progress event";
        return {};
      }
      if (ev->Type != EventToolProgress) continue;
      EXPECT_EQ(ev->SessionID, session_);
      ToolProgressPayload p;
      EXPECT_TRUE(DecodePayload(ev->Payload, p));
      return p;
    }
  }

  // Members are initialised in the order they are declared, and the two references below point
  // into this pair, so it has to stand before them.
  std::pair<Context, base::CancelFunc> pair_ = base::WithCancel(Context::Background());
  Context& ctx_ = pair_.first;
  base::CancelFunc& cancel_ = pair_.second;
  EventQueue queue_;
};

TEST_F(ShellTest, SilentShellGivesStartAndFinalEvents) {
  Subscribe();
  ShellCall("c1", "sh1");
  ShellCall("c2", "sh1");  // the same shell again: still one follower
  ToolProgressPayload start = Next();
  EXPECT_EQ(start.call_id, "m1:c1");
  EXPECT_EQ(start.tool, "shell");
  EXPECT_EQ(start.command, "make");
  // The input of the call names no timeout, so the shell default of 120,000 ms is reported.
  EXPECT_EQ(start.timeout_ms, 120000);
  EXPECT_FALSE(start.done);
  // No call reported this shell, so its exit must give no event and start no polling. The next
  // event read has to be the one for sh1.
  fake_.Emit("shell.exited", {{"id", "unknown"}, {"exit", 1}, {"status", "exited"}});
  fake_.Emit("shell.exited", {{"id", "sh1"}, {"exit", 2}, {"status", "exited"}});
  ToolProgressPayload last = Next();
  EXPECT_TRUE(last.done);
  EXPECT_EQ(last.output, "");
  EXPECT_EQ(last.exit, 2);
  EXPECT_FALSE(last.failed);
  auto polls = fake_.RequestsTo("GET /api/shell/sh1/output");
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0].query, "cursor=0&location%5Bdirectory%5D=%2Fwork%2Fdir");
  EXPECT_TRUE(fake_.RequestsTo("GET /api/shell/unknown/output").empty());
}

TEST_F(ShellTest, OutputIsPolledAndDrainedWithTheLastWholeLinesKept) {
  Subscribe();
  ShellCall("c1", "sh2");
  EXPECT_EQ(Next().output, "");
  fake_.AppendShellOutput("sh2", "first line\n");
  EXPECT_EQ(Next().output, "first line\n");
  // 600,000 bytes in lines, then the exit while most of it is still unread.
  std::string all = "first line\n";
  std::string line = std::string(99, 'x') + "\n";
  std::string more;
  for (int i = 0; i < 6000; ++i) more += line;
  fake_.AppendShellOutput("sh2", more);
  all += more;
  fake_.Emit("shell.exited", {{"id", "sh2"}, {"exit", nullptr}, {"status", "killed"}});
  ToolProgressPayload p;
  // The events in between hold parts of the output, and only the one marked done is compared. The
  // failure check ends the loop after a timeout, when Next gives payloads that are never done.
  do {
    p = Next();
  } while (!p.done && !testing::Test::HasFailure());
  EXPECT_TRUE(p.failed);
  EXPECT_EQ(p.exit, 0);
  EXPECT_LE(p.output.size(), 524288u);
  // The whole output is 11 + 600,000 = 600,011 bytes. Its last 524,288 begin inside a line, so the
  // cut moves to the next line start and leaves 5,242 lines of 100 bytes, 524,200 in all.
  EXPECT_EQ(p.output, all.substr(all.size() - 524200));  // whole lines only
  EXPECT_EQ(v2CapOutput(all), p.output);
}

TEST(CapOutputTest, KeepsTheLastWholeLinesWithin512KiB) {
  std::string fits(524288, 'a');
  EXPECT_EQ(v2CapOutput(fits), fits);
  // One byte too many and no line break: there is no line start to move to, so simply the last
  // 524,288 bytes stay.
  std::string no_break(524289, 'a');
  EXPECT_EQ(v2CapOutput(no_break), std::string(524288, 'a'));
  // These 524,298 bytes have their only line break at the very end. Moving behind it would leave
  // nothing, so the cut inside the line is kept.
  std::string last_byte = std::string(10, 'a') + std::string(524287, 'b') + "\n";
  EXPECT_EQ(v2CapOutput(last_byte).size(), 524288u);
}

TEST_F(StopTest, MCPStatusWithoutAWorkFolderHasNoQuery) {
  auto c = NewOpenCode2Client(fake_.BaseURL(), kStopPassword, "");
  ASSERT_TRUE(c);
  // The entry without a name must be dropped, which leaves "docs" as the only one.
  fake_.SetMCP(json::array({{{"name", "docs"}, {"status", {{"status", "connected"}}}},
                            {{"name", ""}, {"status", {{"status", "failed"}}}}}));
  auto st = (*c)->MCPStatus(Context::Background());
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(st->size(), 1u);
  EXPECT_EQ(st->at("docs").status, "connected");
  auto reqs = fake_.RequestsTo("GET /api/mcp");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "");
}

// The shipped server has no jobs, shells, synthetic messages or MCP route of this form: the
// client says so instead of reporting success.
TEST_F(StopTest, AbsentCapabilitiesOfTheShippedServer) {
  // Only the routes listed here count as present. Abort can do without the job list and still
  // interrupts, while MCPStatus has nothing to fall back on and must return an error.
  fake_.Describe(R"({"openapi":"3.1.0","paths":{
    "/api/health":{"get":{}},
    "/api/session":{"post":{}},
    "/api/session/{sessionID}/interrupt":{"post":{}},
    "/api/event":{"get":{}}}})");
  ASSERT_TRUE(client_->Abort(Context::Background(), session_));
  EXPECT_TRUE(fake_.RequestsTo("GET /api/experimental/job").empty());
  EXPECT_EQ(Interrupts(session_), 1u);
  auto mcp = client_->MCPStatus(Context::Background());
  ASSERT_FALSE(mcp);
  EXPECT_TRUE(mcp.error().Is(ErrNotSupported()));
}

}  // namespace
}  // namespace dovrik::harness::opencode
