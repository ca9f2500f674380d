/*
 * Runs the client against a fake agent server that records each request and emits scripted events
 * on its stream. A test sets up the fake's answers first, then calls the client directly or
 * through RunTurn, and last compares the recorded requests, the returned errors and the translated
 * events. Two fixtures cover two kinds of server: one that describes no routes, and one whose
 * description makes the client choose other paths and bodies. Because routes are probed once per
 * client, a description has to be in place before the client's first request. Prompt handlers
 * likewise have to be set before the prompt they answer.
 */
#include "harness/opencode/opencode.h"
#include "harness/opencode/compat.h"
#include "harness/opencode/wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/base64.h"
#include "base/thread_start.h"
#include "fake_opencode.h"
#include "harness/turn.h"
#include "testkit/wait.h"

namespace dovrik::harness::opencode {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Given both to the fake and to the client under test; Auth() builds the expected header from it,
// so the three stay in step.
constexpr char kPassword[] = "sidecar-secret-123";

// googletest builds a new fixture object for each test, so the request log and everything the
// client remembers (routes, model, rules sent) start empty. The exact request counts in the tests
// depend on that.
class OpencodeTest : public testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test reaches client_ while it is
  // still null.
  void SetUp() override {
    ASSERT_TRUE(fake_.Start(kPassword));
    // The two extra slashes are deliberate: the client has to cope with a base URL that ends in
    // slashes, while the tests look requests up under plain paths such as "POST /api/session".
    auto c = NewOpenCode2Client(fake_.BaseURL() + "//", kPassword, "/work/dir");
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
  }

  // The header value expected on requests: HTTP Basic with the fixed user name "opencode" and the
  // sidecar password, joined by a colon and then base64 encoded.
  std::string Auth() const {
    return "Basic " + base::Base64Encode(std::string("opencode:") + kPassword);
  }

  // A run of the interface's events for one prompt.
  void ScriptTurn(const std::string& report_text) {
    // The handler runs when a prompt arrives, long after ScriptTurn has returned, so it holds its
    // own copy of report_text. The session id comes from the prompt itself, which lets the same
    // script serve whichever session is prompted.
    fake_.OnPrompt([this, report_text](const std::string& s, const json&) {
      std::string m = "msg_1";
      fake_.Emit("session.execution.started", {{"sessionID", s}});
      // The two pieces make only "Done"; the full text with its report block comes in
      // session.text.ended below. A turn that finds the report has therefore read it from the
      // ended event and not from the joined pieces.
      fake_.Emit("session.text.delta",
                 {{"sessionID", s}, {"assistantMessageID", m}, {"ordinal", 1}, {"delta", "Do"}});
      fake_.Emit("session.text.delta",
                 {{"sessionID", s}, {"assistantMessageID", m}, {"ordinal", 1}, {"delta", "ne"}});
      // One tool call is spread over three events that share the id c1: the first names the tool,
      // the second brings its input, the third its exit code. The client has to keep the earlier
      // parts until the last one to build a single tool.run event.
      fake_.Emit("session.tool.input.started",
                 {{"sessionID", s}, {"assistantMessageID", m}, {"id", "c1"}, {"name", "bash"}});
      fake_.Emit("session.tool.called", {{"sessionID", s},
                                         {"assistantMessageID", m},
                                         {"id", "c1"},
                                         {"input", {{"command", "ls -la"}}}});
      fake_.Emit(
          "session.tool.success",
          {{"sessionID", s}, {"assistantMessageID", m}, {"id", "c1"}, {"metadata", {{"exit", 0}}}});
      // A write that succeeds is reported as file.edited instead of tool.run, and it is what the
      // turn counts as an edit. Its path is relative, so the client has to put the work folder in
      // front of it.
      fake_.Emit("session.tool.input.started",
                 {{"sessionID", s}, {"assistantMessageID", m}, {"id", "c2"}, {"name", "write"}});
      fake_.Emit("session.tool.called", {{"sessionID", s},
                                         {"assistantMessageID", m},
                                         {"id", "c2"},
                                         {"input", {{"path", "src/a.txt"}}}});
      fake_.Emit("session.tool.success",
                 {{"sessionID", s}, {"assistantMessageID", m}, {"id", "c2"}});
      fake_.Emit(
          "session.text.ended",
          {{"sessionID", s}, {"assistantMessageID", m}, {"ordinal", 1}, {"text", report_text}});
      fake_.Emit("session.step.ended", {{"sessionID", s},
                                        {"assistantMessageID", m},
                                        {"finish", "stop"},
                                        {"cost", 0.25},
                                        {"tokens",
                                         {{"input", 100},
                                          {"output", 30},
                                          {"reasoning", 7},
                                          {"cache", {{"read", 20}, {"write", 5}}}}}});
      fake_.Emit("session.execution.succeeded", {{"sessionID", s}});
    });
  }

  fakes::FakeOpencode fake_;
  // Declared after fake_, so it is destroyed first: the client is torn down while the server it
  // talks to still exists.
  std::unique_ptr<OpenCode2Client> client_;
};

// Prose followed by a fenced JSON block. The turn takes the block as its report and leaves the
// prose, "Done.", as the message.
const std::string kReport =
    "Done.\n```json\n{\"summary\":\"ok\",\"changed_files\":[\"src/"
    "a.txt\"],\"done\":true,\"assumptions\":[]}\n```";

// Follows one turn from session creation to idle, checking what RunTurn returns and also the exact
// requests the client sent for it.
TEST_F(OpencodeTest, WholeTurn) {
  auto ctx = Context::Background();
  // Only the first slash separates the provider: "prov/model/v2" becomes provider "prov" and model
  // id "model/v2", as the model request below shows.
  client_->SetModel("prov/model/v2");
  auto s = client_->CreateSession(ctx);
  ASSERT_TRUE(s) << s.error().message();
  ScriptTurn(kReport);

  std::vector<std::string> types;
  // The limits lie far above what the script needs (one edit against 500), so they do not shape
  // the result; they only bound the wait if an expected event fails to come.
  auto r = RunTurn(ctx, *client_,
                   {.session_id = *s,
                    .prompt = "build it",
                    .on_event = [&](const Event& ev) { types.push_back(ev.Type); },
                    .max_edits = 500,
                    .max_wall = 20s,
                    .max_idle = 20s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DoneClass, model::DoneComplete);
  ASSERT_TRUE(r->Report);
  EXPECT_EQ(r->Report->summary, "ok");
  EXPECT_EQ(r->Message, "Done.");
  EXPECT_EQ(r->Edits, 1);
  // Input adds up the plain and both cached counts, 100 + 20 + 5 = 125; output includes reasoning,
  // 30 + 7 = 37; the third number is the cache reads alone, 20.
  EXPECT_EQ(r->Usage, (model::TokenUsage{125, 37, 20}));
  EXPECT_DOUBLE_EQ(r->CostUSD, 0.25);
  // The whole sequence is compared, so an extra, missing or reordered event fails. The bash call
  // gives tool.started and tool.run, the write gives only file.edited, and the single step end
  // gives both usage and message.done.
  EXPECT_EQ(types, (std::vector<std::string>{"session.busy", "message.delta", "message.delta",
                                             "tool.started", "tool.run", "file.edited", "message",
                                             "usage", "message.done", "session.idle"}));
  bool saw_abs = false;
  for (const auto& ev : r->Events) {
    if (ev.Type == EventFileEdited) {
      saw_abs = ev.Payload == R"({"file":"/work/dir/src/a.txt","message_id":"msg_1"})";
    }
    if (ev.Type == EventToolRun) {
      EXPECT_NE(ev.Payload.find(R"("detail":"ls -la")"), std::string::npos) << ev.Payload;
      EXPECT_NE(ev.Payload.find(R"("exit":0)"), std::string::npos) << ev.Payload;
      // The call id is prefixed with its message id, "msg_1" and "c1" giving "msg_1:c1".
      EXPECT_NE(ev.Payload.find(R"("call_id":"msg_1:c1")"), std::string::npos) << ev.Payload;
    }
  }
  EXPECT_TRUE(saw_abs);

  auto created = fake_.RequestsTo("POST /api/session");
  ASSERT_EQ(created.size(), 1u);
  // Comparing the whole body also proves that nothing else is sent: the model goes in a request of
  // its own and the text in the prompt.
  EXPECT_EQ(created[0].Json(), (json{{"location", {{"directory", "/work/dir"}}}}));
  auto models = fake_.RequestsTo("POST /api/session/" + *s + "/model");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].Json(), (json{{"model", {{"id", "model/v2"}, {"providerID", "prov"}}}}));
  auto prompts = fake_.RequestsTo("POST /api/session/" + *s + "/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].Json(), (json{{"text", "build it"}}));
  // Rules go once, as an empty list, before the first prompt.
  auto rules = fake_.RequestsTo("PATCH /api/session/" + *s);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Json(), (json{{"permissions", json::array()}}));
  // Goes over all recorded requests, so the event stream and the client's own probes must carry
  // the password too, not just the calls made here.
  for (const auto& req : fake_.Requests()) EXPECT_EQ(req.authorization, Auth()) << req.path;
  // A turn that ended by itself must not be interrupted afterwards.
  EXPECT_TRUE(fake_.RequestsTo("POST /api/session/" + *s + "/interrupt").empty());
}

// The client remembers per session which model it last sent, and compares that with the current
// choice before each prompt.
TEST_F(OpencodeTest, ModelIsSentOnlyWhenItChanges) {
  auto ctx = Context::Background();
  auto s = *client_->CreateSession(ctx);
  ASSERT_TRUE(client_->Prompt(ctx, s, "one"));
  EXPECT_TRUE(fake_.RequestsTo("POST /api/session/" + s + "/model").empty());  // no model set yet
  // Without a slash there is no provider to send, so such a name sets no model; the prompt still
  // goes out and does not fail.
  client_->SetModel("no-slash");
  ASSERT_TRUE(client_->Prompt(ctx, s, "two"));
  EXPECT_TRUE(fake_.RequestsTo("POST /api/session/" + s + "/model").empty());
  client_->SetModel("p/m");
  ASSERT_TRUE(client_->Prompt(ctx, s, "three"));
  ASSERT_TRUE(client_->Prompt(ctx, s, "four"));
  // Prompt "three" sends the model and "four" finds it unchanged, so there is one request for the
  // two.
  EXPECT_EQ(fake_.RequestsTo("POST /api/session/" + s + "/model").size(), 1u);
  // The variant travels inside the model request, so changing it alone makes the client send the
  // same model again with the variant added.
  client_->SetVariant("high");
  ASSERT_TRUE(client_->Prompt(ctx, s, "five"));
  auto models = fake_.RequestsTo("POST /api/session/" + s + "/model");
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[1].Json(),
            (json{{"model", {{"id", "m"}, {"providerID", "p"}, {"variant", "high"}}}}));
  // Five prompts, one rules request: the empty list is also remembered as sent.
  EXPECT_EQ(fake_.RequestsTo("PATCH /api/session/" + s).size(), 1u);
}

// An error text is put together from the operation, the method and path, the status, the body's
// _tag and its message. Here the line break, tab and doubled blanks shrink to single blanks, the
// ends are trimmed and the value after "api_key=" is masked, which leaves "StorageError disk full
// api_key=[가림]".
TEST_F(OpencodeTest, ErrorTexts) {
  auto ctx = Context::Background();
  fake_.SetFault(
      "POST /api/session",
      {500, R"({"_tag":"StorageError","message":"  disk\n\tfull  api_key=sk-abcdef123 "})"});
  auto s = client_->CreateSession(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "opencode create session: POST /api/session: status 500: StorageError disk full "
            "api_key=[가림]");
  // The typed error stays reachable inside the wrapped one, so a caller can act on the status
  // without reading the text.
  const auto* he = s.error().As<v2HTTPError>();
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->status, 500);

  // One character over the limit: of the 301, the first 300 are kept and an ellipsis marks the
  // cut.
  std::string long_message(301, 'x');
  fake_.SetFault("POST /api/session", {400, json{{"message", long_message}}.dump()});
  s = client_->CreateSession(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "opencode create session: POST /api/session: status 400: " +
                                     std::string(300, 'x') + "…");

  // With an empty body the text stops after the status, without a dangling colon.
  fake_.SetFault("POST /api/session", {502, ""});
  s = client_->CreateSession(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "opencode create session: POST /api/session: status 502");

  // A 2xx that is not JSON is a route this server lacks, never a success.
  fake_.SetFault("DELETE /api/session/ses_9", {200, "<!doctype html><html></html>"});
  auto del = client_->DeleteSession(ctx, "ses_9");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(ErrNotSupported())) << del.error().message();
}

// Covers the answers that are not failures: an unknown or empty session id gives an empty
// directory, and deleting a session that is gone, or an empty id, succeeds. Callers can thus
// repeat a delete without checking first.
TEST_F(OpencodeTest, SessionsAndEscaping) {
  auto ctx = Context::Background();
  auto s = *client_->CreateSession(ctx);
  EXPECT_EQ(*client_->SessionDirectory(ctx, s), "/work/dir");
  EXPECT_EQ(*client_->SessionDirectory(ctx, "ses_unknown"), "");  // 404
  EXPECT_EQ(*client_->SessionDirectory(ctx, ""), "");
  ASSERT_TRUE(client_->DeleteSession(ctx, s));
  ASSERT_TRUE(client_->DeleteSession(ctx, s));  // 404: already gone
  ASSERT_TRUE(client_->DeleteSession(ctx, ""));
  std::size_t before = fake_.Requests().size();
  // The id becomes one path segment, so the blank, plus and question mark have to be escaped as
  // %20, %2B and %3F. A bare question mark would end the path and turn the rest of the id into a
  // query.
  EXPECT_EQ(*client_->SessionDirectory(ctx, "a b+c?d"), "");
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back().path, "/api/session/a%20b%2Bc%3Fd");

  ASSERT_TRUE(client_->ReplyPermission(ctx, s, "per 1", "once"));
  auto replies = fake_.RequestsTo("POST /api/session/" + s + "/permission/per%201/reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Json(), (json{{"decision", "once"}}));

  // The middle entry has no name to file it under, so it is dropped: three entries in, two in the
  // result.
  fake_.SetMCP(
      json::array({{{"name", "docs"}, {"status", {{"status", "connected"}}}},
                   {{"status", {{"status", "failed"}}}},
                   {{"name", "web"}, {"status", {{"status", "failed"}, {"error", "boom"}}}}}));
  auto mcp = client_->MCPStatus(ctx);
  ASSERT_TRUE(mcp) << mcp.error().message();
  ASSERT_EQ(mcp->size(), 2u);
  EXPECT_EQ(mcp->at("web").error, "boom");
  auto mcp_req = fake_.RequestsTo("GET /api/mcp");
  ASSERT_EQ(mcp_req.size(), 1u);
  // The work folder goes along as location[directory]=/work/dir, with brackets and slashes
  // percent-encoded.
  EXPECT_EQ(mcp_req[0].query, "location%5Bdirectory%5D=%2Fwork%2Fdir");
}

// Both arguments are checked when the client is made, before any request, and the URL comes first.
// An empty work folder is accepted: other tests here build clients with one.
TEST(OpencodeClientTest, Construction) {
  EXPECT_EQ(NewOpenCode2Client("", "p", "").error().message(), "opencode2: empty base URL");
  EXPECT_EQ(NewOpenCode2Client("http://x", "", "").error().message(), "opencode2: empty password");
}

// The fake is started and stopped only to get an address where nothing listens any more, so that
// the connection itself fails. That must come back as ErrHarnessUnavailable, which tells it apart
// from an agent that answered with an error.
TEST(OpencodeClientTest, NoReplyIsHarnessUnavailable) {
  fakes::FakeOpencode gone;
  ASSERT_TRUE(gone.Start("x"));
  std::string url = gone.BaseURL();
  gone.Stop();
  auto c = *NewOpenCode2Client(url, "x", "");
  auto s = c->CreateSession(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrHarnessUnavailable())) << s.error().message();

  // With 250 ms between attempts, 600 ms leaves room for more than one. The message names the
  // limit that was given, not the time that passed.
  auto served = c->WaitServing(Context::Background(), 600ms);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), "opencode2: not serving after 600ms");
}

// A refused password has to be named as the cause and not end up as the general "not serving"
// text. The fixture's client then reaches the same server with the right password, which shows
// that the server itself was serving.
TEST_F(OpencodeTest, WrongPasswordIsAClearError) {
  auto bad = *NewOpenCode2Client(fake_.BaseURL(), "wrong", "");
  auto st = bad->WaitServing(Context::Background(), 20s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("refused the sidecar password"), std::string::npos)
      << st.error().message();
  EXPECT_NE(st.error().message().find("status 401"), std::string::npos) << st.error().message();
  ASSERT_TRUE(client_->WaitServing(Context::Background(), 20s));
}

// The fake gives three answers in turn. The session call is held until "completed", while the
// callback gets only the two "running" states. The state kept afterwards is therefore done, with
// "running" as the last status reported.
TEST_F(OpencodeTest, MigrationGatesSessions) {
  fake_.SetMigration({"running", "running", "completed"});
  std::vector<std::string> seen;
  std::mutex mu;
  client_->StartMigrationWatch(Context::Background(), [&](const MigrationStatus& ms) {
    // The callback runs on the watch's thread while the test thread is inside CreateSession, so
    // both sides take the lock around seen.
    std::lock_guard lock(mu);
    seen.push_back(ms.Status);
  });
  auto s = client_->CreateSession(Context::Background());  // waits for the migration
  ASSERT_TRUE(s) << s.error().message();
  auto [done, last] = client_->MigrationState();
  EXPECT_TRUE(done);
  EXPECT_EQ(last.Status, "running");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"running", "running"}));
}

TEST_F(OpencodeTest, MigrationThatNeverEndsFailsTheCall) {
  fake_.SetMigration({"running"});
  auto [watch_ctx, stop_watch] = base::WithCancel(Context::Background());
  client_->StartMigrationWatch(watch_ctx, {});
  // Seen running first: a loaded machine can keep the watch's first question past the deadline.
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return client_->MigrationState().second.Status == "running"; }, 20s, 10ms));
  // The 300 ms start only now, after the client is known to have seen the migration running; the
  // prompt then spends all of them waiting for it to end.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 300ms);
  auto st = client_->Prompt(ctx, "ses_1", "x");
  cancel();
  ASSERT_FALSE(st);
  // The text tells the user that old conversations are being moved, followed by the reason the
  // context ended.
  EXPECT_EQ(st.error().message(),
            "opencode: 옛 대화를 옮기는 중입니다 — context deadline exceeded");
  EXPECT_FALSE(client_->MigrationState().first);
  // The migration never completes, so only ending its context makes the watch stop.
  stop_watch();
  EXPECT_TRUE(fake_.RequestsTo("POST /api/session/ses_1/prompt").empty());
}

TEST_F(OpencodeTest, NoMigrationIsReportedBeforeTheAgentSaysOneRuns) {
  // The agent is still starting (nothing listens yet): the watch waits, but nothing is moved.
  auto starting = *NewOpenCode2Client("http://127.0.0.1:9", "pw", "");
  auto [watch_ctx, stop_watch] = base::WithCancel(Context::Background());
  starting->StartMigrationWatch(watch_ctx, {});
  // The first value is true as long as no migration is known to run. It does not mean that the
  // agent has confirmed one as finished.
  EXPECT_TRUE(starting->MigrationState().first);
  // The context is ended before the wait: StopMigrationWatch only waits for the watch, and with a
  // live context it would sit there while the watch keeps trying.
  stop_watch();
  starting->StopMigrationWatch();

  fake_.SetMigration({"running"});
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::atomic<int> answers = 0;
  client_->StartMigrationWatch(ctx, [&](const MigrationStatus&) { ++answers; });
  // The state is read as soon as one callback was counted, so the client has to store what it
  // learned before it calls back.
  ASSERT_TRUE(testkit::WaitUntil([&] { return answers.load() > 0; }));
  EXPECT_FALSE(client_->MigrationState().first);
  // The callback refers to the local answers. Waiting for the watch to end makes sure that it is
  // not called once the test has returned.
  cancel();
  client_->StopMigrationWatch();
}

// A server without the migration route answers 404, which counts as nothing to move and not as a
// failure. The callback may be left empty.
TEST_F(OpencodeTest, NothingToMigrate) {
  ASSERT_TRUE(client_->WaitMigrated(Context::Background(), {}));  // 404
}

TEST_F(OpencodeTest, SteerHoldsIdleUntilItsTextArrives) {
  auto ctx = Context::Background();
  auto s = *client_->CreateSession(ctx);
  // No turn runs in this session yet, so there is nothing to steer. The call is refused without a
  // request, as the count of two prompt requests further down confirms.
  auto st = client_->Steer(ctx, s, "more");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrTurnNotRunning()));

  fake_.OnPrompt([this](const std::string& sid, const json& body) {
    // Steered text uses the same route as a prompt and differs only by its "delivery" field, which
    // an opening prompt leaves out.
    if (body.value("delivery", "") == "steer") {
      // The steered text reaches the session a moment later; only then may the turn end.
      std::thread([this, sid] {
        // The pause puts the arrival of the text after the end of the run, which the test emits as
        // soon as Steer returns. That is the order in which an idle event could come too early.
        // The thread copies sid because the handler has returned by then.
        std::this_thread::sleep_for(200ms);
        fake_.Emit("session.inbox.enqueued",
                   {{"sessionID", sid},
                    {"inboxID", "in_1"},
                    {"item", {{"type", "user"}, {"payload", {{"text", "more"}}}}}});
        fake_.Emit("session.inbox.delivered", {{"sessionID", sid}, {"inboxID", "in_1"}});
      }).detach();
      return;
    }
    fake_.Emit("session.execution.started", {{"sessionID", sid}});
    fake_.Emit(
        "session.text.ended",
        {{"sessionID", sid}, {"assistantMessageID", "m"}, {"ordinal", 1}, {"text", "partial"}});
  });

  std::vector<std::string> types;
  bool steered = false;
  auto r = RunTurn(ctx, *client_,
                   {.session_id = s,
                    .prompt = "go",
                    .on_event =
                        [&](const Event& ev) {
                          types.push_back(ev.Type);
                          // The flag limits this to one steer, even if further messages come in.
                          if (ev.Type == EventMessage && !steered) {
                            steered = true;
                            ASSERT_TRUE(client_->Steer(ctx, s, "more"));
                            // The run ends before the steered text has arrived: no idle may be
                            // reported yet.
                            fake_.Emit("session.execution.succeeded", {{"sessionID", s}});
                          }
                        },
                    .max_edits = 500,
                    .max_wall = 20s,
                    .max_idle = 20s});
  ASSERT_TRUE(r) << r.error().message();
  // "partial" holds no report block, so a turn that ended normally still counts as premature and
  // not as complete.
  EXPECT_EQ(r->DoneClass, model::DonePremature);
  EXPECT_EQ(types.back(), "session.idle");
  auto steer_req = fake_.RequestsTo("POST /api/session/" + s + "/prompt");
  ASSERT_EQ(steer_req.size(), 2u);
  EXPECT_EQ(steer_req[1].Json(), (json{{"text", "more"}, {"delivery", "steer"}}));

  // Once idle has been reported the turn is over, and steering is refused as it was before the
  // turn.
  st = client_->Steer(ctx, s, "late");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrTurnNotRunning()));
}

// Before sending, Steer reserves the arrival of its text, and that holds back the idle event. When
// the request fails the reservation has to be released, or the turn would wait for a text that
// never comes, until its idle limit.
TEST_F(OpencodeTest, FailedSteerGivesItsReservationBack) {
  auto ctx = Context::Background();
  auto s = *client_->CreateSession(ctx);
  fake_.OnPrompt([this](const std::string& sid, const json& body) {
    if (body.value("delivery", "") == "steer") return;
    fake_.Emit("session.execution.started", {{"sessionID", sid}});
    fake_.Emit("session.text.ended",
               {{"sessionID", sid}, {"assistantMessageID", "m"}, {"ordinal", 1}, {"text", "x"}});
  });
  bool steered = false;
  auto r = RunTurn(
      ctx, *client_,
      {.session_id = s,
       .prompt = "go",
       .on_event =
           [&](const Event& ev) {
             if (ev.Type == EventMessage && !steered) {
               steered = true;
               // Set from inside the turn, after the opening prompt has passed: both use the same
               // route, so an earlier fault would have failed the prompt instead of the steer.
               fake_.SetFault("POST /api/session/" + s + "/prompt", {500, R"({"message":"nope"})"});
               auto st = client_->Steer(ctx, s, "more");
               EXPECT_FALSE(st);
               EXPECT_EQ(st.error().message(),
                         "opencode steer: POST /api/session/" + s + "/prompt: status 500: nope");
               fake_.Emit("session.execution.succeeded", {{"sessionID", s}});
             }
           },
       .max_edits = 500,
       .max_wall = 20s,
       .max_idle = 20s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DoneClass, model::DonePremature);
}

// The run has started but its end can no longer be seen. The turn reports an error, and the client
// sends one interrupt so that the agent does not go on working unobserved.
TEST_F(OpencodeTest, StreamClosedEarlyStopsTheAgent) {
  auto ctx = Context::Background();
  auto s = *client_->CreateSession(ctx);
  fake_.OnPrompt([this](const std::string& sid, const json&) {
    fake_.Emit("session.execution.started", {{"sessionID", sid}});
    fake_.CloseStreams();
  });
  auto r = RunTurn(
      ctx, *client_,
      {.session_id = s, .prompt = "go", .max_edits = 500, .max_wall = 20s, .max_idle = 20s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DoneClass, model::DoneError);
  EXPECT_EQ(r->ErrorMessage, kStreamClosed);
  EXPECT_EQ(fake_.RequestsTo("POST /api/session/" + s + "/interrupt").size(), 1u);
}

TEST_F(OpencodeTest, OverLongLineBreaksTheStream) {
  auto ctx = Context::Background();
  auto s = *client_->CreateSession(ctx);
  fake_.OnPrompt([this](const std::string& sid, const json&) {
    fake_.Emit("session.execution.started", {{"sessionID", sid}});
    // A single line a little over 8 MiB: (8 << 20) + 10 = 8388618 characters after "data: ". The
    // client gives up on the stream instead of buffering such a line.
    fake_.EmitRaw("data: " + std::string((8u << 20) + 10, 'x') + "\n\n");
  });
  auto r = RunTurn(
      ctx, *client_,
      {.session_id = s, .prompt = "go", .max_edits = 500, .max_wall = 30s, .max_idle = 30s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DoneClass, model::DoneError);
  // rfind with start position 0 tests for a prefix. The text differs from kStreamClosed, so a
  // broken stream can be told from a closed one; the interrupt is sent in both cases.
  EXPECT_EQ(r->ErrorMessage.rfind("event stream failed: ", 0), 0u) << r->ErrorMessage;
  EXPECT_EQ(fake_.RequestsTo("POST /api/session/" + s + "/interrupt").size(), 1u);
}

TEST_F(OpencodeTest, SubscribeFailures) {
  fake_.SetFault("GET /api/event", {503, "{}"});
  auto q = client_->Subscribe(Context::Background(), "ses_1");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "opencode subscribe: status 503");
}

// With no thread left to start (a pids limit), a turn fails with why instead of the program
// ending, and the client works again once threads can be had.
TEST_F(OpencodeTest, NoThreadToStartFailsTheTurnNotTheProgram) {
  auto ctx = Context::Background();
  auto s = *client_->CreateSession(ctx);
  ScriptTurn(kReport);
  {
    // Thread starts fail until this object leaves the block, so the last turn, after the block,
    // can start its threads again.
    base::ThreadStartsFailForTests no_threads;
    auto q = client_->Subscribe(ctx, s);
    ASSERT_FALSE(q);
    EXPECT_TRUE(q.error().message().starts_with("opencode subscribe: event stream: start thread: "))
        << q.error().message();
    auto r = RunTurn(
        ctx, *client_,
        {.session_id = s, .prompt = "go", .max_edits = 500, .max_wall = 20s, .max_idle = 20s});
    // Here RunTurn gives back an error and no result, unlike a stream lost midway, because the
    // turn never began.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("run turn: subscribe: opencode subscribe: "))
        << r.error().message();
    // The subscription comes before the prompt. When it fails nothing may be sent, or the agent
    // would start a run that nobody follows.
    EXPECT_TRUE(fake_.RequestsTo("POST /api/session/" + s + "/prompt").empty());
  }
  auto r = RunTurn(
      ctx, *client_,
      {.session_id = s, .prompt = "go", .max_edits = 500, .max_wall = 20s, .max_idle = 20s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DoneClass, model::DoneComplete);
}

// A migration watch that cannot start leaves each prompt to wait for the migration itself: none
// waits for a signal nobody would give, and none is sent before the migration is done.
TEST_F(OpencodeTest, MigrationWithoutAWatchThreadIsWaitedForByThePrompt) {
  fake_.SetMigration({"running", "running", "completed"});
  std::vector<std::string> seen;
  {
    // Only the start of the watch falls into this block; the prompt below runs with threads
    // available again.
    base::ThreadStartsFailForTests no_threads;
    client_->StartMigrationWatch(Context::Background(),
                                 [&](const MigrationStatus& ms) { seen.push_back(ms.Status); });
  }
  EXPECT_TRUE(client_->MigrationState().first);  // nothing said to be moving yet
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 20s);
  ASSERT_TRUE(client_->Prompt(ctx, "ses_1", "x"));
  cancel();
  // With no watch, the prompt asks for the status itself and calls the callback while it waits, so
  // seen needs no lock here. Three questions get "running", "running" and "completed", and only
  // the first two are passed on.
  EXPECT_EQ(seen, (std::vector<std::string>{"running", "running"}));
  EXPECT_EQ(fake_.RequestsTo("GET /api/experimental/migration/v1").size(), 3u);
  EXPECT_EQ(fake_.RequestsTo("POST /api/session/ses_1/prompt").size(), 1u);
  EXPECT_TRUE(client_->MigrationState().first);
}

TEST_F(OpencodeTest, HungRequestEndsWithItsContext) {
  // The third field makes the fake hold the request without ever answering, so only the context
  // can end the call.
  fake_.SetFault("POST /api/session", {0, "", true});
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 300ms);
  auto s = client_->CreateSession(ctx);
  cancel();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrHarnessUnavailable())) << s.error().message();
}

// Four rules go in and one comes out: "task" is renamed "subagent", the duplicate is merged, the
// rule with a blank resource is dropped, and so is the one that allows.
TEST(DenyRulesTest, Filtering) {
  auto got = v2DenyRules({{"task", "x", "deny"},
                          {"task", "x", "deny"},
                          {"edit", "  ", "deny"},
                          {"bash", "y", "allow"}});
  EXPECT_EQ(got, (std::vector<v2Rule>{{"subagent", "x", "deny"}}));
}

TEST_F(OpencodeTest, RulesAreSentWhenTheyChange) {
  auto ctx = Context::Background();
  auto s = *client_->CreateSession(ctx);
  ASSERT_TRUE(client_->SetSessionRules(ctx, s, {{"task", "x", "deny"}}));
  // The same rules again send nothing, and neither does the prompt after them, so these three
  // calls account for one request.
  ASSERT_TRUE(client_->SetSessionRules(ctx, s, {{"task", "x", "deny"}}));
  ASSERT_TRUE(client_->Prompt(ctx, s, "p"));
  // This only records the choice, as it takes no context and returns no status; the rules go out
  // with the next prompt.
  client_->SetSubsessions(s, false);
  ASSERT_TRUE(client_->Prompt(ctx, s, "p"));
  auto patches = fake_.RequestsTo("PATCH /api/session/" + s);
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(
      patches[0].Json(),
      (json{{"permissions", {{{"action", "subagent"}, {"resource", "x"}, {"effect", "deny"}}}}}));
  // With sub-sessions off, one deny for every resource stands in place of the narrower "x" rule,
  // not beside it. The innermost braces build the rule object and the pair around them the
  // one-element list.
  EXPECT_EQ(
      patches[1].Json(),
      (json{{"permissions", {{{"action", "subagent"}, {"resource", "*"}, {"effect", "deny"}}}}}));
  // Allowed again: the deny rules go out at the next prompt; a session without rules sends an
  // empty list once.
  client_->SetSubsessions(s, true);
  ASSERT_TRUE(client_->Prompt(ctx, s, "p"));
  patches = fake_.RequestsTo("PATCH /api/session/" + s);
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[2].Json(), patches[0].Json());
  auto other = *client_->CreateSession(ctx);
  ASSERT_TRUE(client_->Prompt(ctx, other, "p"));
  ASSERT_TRUE(client_->Prompt(ctx, other, "p"));
  auto empty = fake_.RequestsTo("PATCH /api/session/" + other);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].Json(), (json{{"permissions", json::array()}}));
  std::size_t before = fake_.Requests().size();
  // An empty id is refused before anything is sent, as the unchanged request count shows.
  EXPECT_EQ(client_->SetSessionRules(ctx, "", {}).error().message(),
            "opencode session rules: empty session id");
  EXPECT_EQ(fake_.Requests().size(), before);

  ASSERT_TRUE(client_->Notify(ctx, s, "note"));
  EXPECT_EQ(fake_.RequestsTo("POST /api/session/" + s + "/synthetic")[0].Json(),
            (json{{"text", "note"}, {"resume", false}}));
  // On this server a sub-session prompt has the same body as a plain one; neither the agent name
  // nor the inherit flag shows up in it.
  ASSERT_TRUE(client_->PromptSub(ctx, s, "agent", "sub text", true));
  EXPECT_EQ(fake_.RequestsTo("POST /api/session/" + s + "/prompt").back().Json(),
            (json{{"text", "sub text"}}));
}

}  // namespace
}  // namespace dovrik::harness::opencode

namespace dovrik::harness::opencode {
namespace {

// The shipped server's own description: other routes and bodies, no run events.
const char kRealDoc[] = R"({"openapi":"3.1.0","paths":{
  "/api/health":{"get":{}},
  "/api/session":{"post":{}},
  "/api/session/active":{"get":{}},
  "/api/model":{"get":{}},
  "/api/session/{sessionID}":{"get":{}},
  "/session/{sessionID}":{"delete":{}},
  "/api/session/{sessionID}/model":{"post":{}},
  "/api/session/{sessionID}/interrupt":{"post":{}},
  "/api/session/{sessionID}/prompt":{"post":{"requestBody":{"content":{"application/json":{"schema":{"properties":{"prompt":{},"delivery":{}}}}}}}},
  "/api/session/{sessionID}/permission/{requestID}/reply":{"post":{"requestBody":{"content":{"application/json":{"schema":{"properties":{"reply":{}}}}}}}},
  "/mcp":{"get":{}},
  "/api/event":{"get":{}}}})";

class DescribedServerTest : public OpencodeTest {
 protected:
  // The base set-up has to run first, since it starts the fake and makes the client. The
  // description then comes before any request, because the client keeps the first routes it finds.
  // The shorter settle time lets a refused model fail after 300 ms instead of 20 s.
  void SetUp() override {
    OpencodeTest::SetUp();
    fake_.Describe(kRealDoc);
    fake_.SetModelList(json::array({{{"id", "fake-model"}, {"providerID", "fake"}}}));
    client_->SetModelListSettleForTests(300ms);
  }
};

TEST_F(DescribedServerTest, UsesTheServersOwnRoutesAndBodies) {
  auto ctx = Context::Background();
  // Its web page on the info route says it serves.
  ASSERT_TRUE(client_->WaitServing(ctx, 20s));
  EXPECT_EQ(fake_.RequestsTo("GET /api/info").size(), 1u);
  // The description lists no migration route, so the client takes it that nothing has to be moved
  // and does not ask.
  ASSERT_TRUE(client_->WaitMigrated(ctx, {}));
  EXPECT_TRUE(fake_.RequestsTo("GET /api/experimental/migration/v1").empty());

  auto s = *client_->CreateSession(ctx);
  client_->SetModel("fake/other-model");
  // The model is checked against the agent's list before the prompt goes out. The refused text is
  // never sent, which is why only "hello" is found below.
  auto st = client_->Prompt(ctx, s, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      "opencode prompt: set model: the agent does not offer \"fake/other-model\" (it offers 1 "
      "model of fake)");
  client_->SetModel("fake/fake-model");
  ASSERT_TRUE(client_->Prompt(ctx, s, "hello"));
  auto prompts = fake_.RequestsTo("POST /api/session/" + s + "/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  // The body follows the request schema in the description: the text sits inside a "prompt" object
  // here, not at the top level. The permission answer likewise uses "reply" where the other server
  // takes "decision".
  EXPECT_EQ(prompts[0].Json(), (json{{"prompt", {{"text", "hello"}}}}));
  EXPECT_TRUE(fake_.RequestsTo("PATCH /api/session/" + s).empty());  // no rules on this server

  ASSERT_TRUE(client_->ReplyPermission(ctx, s, "per_1", "reject"));
  EXPECT_EQ(fake_.RequestsTo("POST /api/session/" + s + "/permission/per_1/reply")[0].Json(),
            (json{{"reply", "reject"}}));

  // Calls that have no route here say so with ErrNotSupported. A prompt, by contrast, simply
  // leaves out the rules step and goes through.
  auto note = client_->Notify(ctx, s, "n");
  ASSERT_FALSE(note);
  EXPECT_TRUE(note.error().Is(ErrNotSupported()));
  auto rules = client_->SetSessionRules(ctx, s, {{"task", "x", "deny"}});
  ASSERT_FALSE(rules);
  EXPECT_TRUE(rules.error().Is(ErrNotSupported()));

  ASSERT_TRUE(client_->DeleteSession(ctx, s));
  auto del = fake_.RequestsTo("DELETE /session/" + s);
  ASSERT_EQ(del.size(), 1u);
  // The delete route outside /api is told the folder by a plain "directory" parameter.
  EXPECT_EQ(del[0].query, "directory=%2Fwork%2Fdir");
  fake_.SetMCP(
      json::array({{{"name", "docs"}, {"status", {{"status", "connected"}}}},
                   {{"name", "web"}, {"status", {{"status", "failed"}, {"error", "boom"}}}}}));
  auto mcp = client_->MCPStatus(ctx);
  ASSERT_TRUE(mcp) << mcp.error().message();
  ASSERT_EQ(mcp->size(), 2u);
  EXPECT_EQ(mcp->at("docs").status, "connected");
  EXPECT_EQ(mcp->at("web").error, "boom");
  EXPECT_TRUE(fake_.RequestsTo("GET /api/mcp").empty());
  auto mcp_req = fake_.RequestsTo("GET /mcp");  // the folder's set-up, then the status
  ASSERT_EQ(mcp_req.size(), 2u);
  for (const auto& r : mcp_req) EXPECT_EQ(r.query, "directory=%2Fwork%2Fdir");

  EXPECT_EQ(fake_.RequestsTo("GET /doc").size(), 1u);  // probed once
}

// The agent's model list is asked once per agent process, not for every new session: a process
// that serves anew (a restart) is asked again.
TEST_F(DescribedServerTest, TheModelListIsAskedOncePerAgentProcess) {
  auto ctx = Context::Background();
  ASSERT_TRUE(client_->WaitServing(ctx, 20s));
  client_->SetModel("fake/fake-model");
  // Three new sessions each get their own model request but share one fetch of the list.
  for (int i = 0; i < 3; ++i) {
    auto s = *client_->CreateSession(ctx);
    ASSERT_TRUE(client_->Prompt(ctx, s, "p"));
  }
  EXPECT_EQ(fake_.RequestsTo("GET /api/model").size(), 1u);
  EXPECT_EQ(fake_.RequestsTo("POST /api/session/ses_3/model").size(), 1u);
  // A model the list lacks is asked for again for a while, then refused.
  client_->SetModel("fake/other-model");
  auto refused = client_->Prompt(ctx, *client_->CreateSession(ctx), "p");
  ASSERT_FALSE(refused);
  // How often the list is asked for within the settle time depends on timing, so the count is
  // taken as it is and only the difference is compared later.
  const auto asked = fake_.RequestsTo("GET /api/model").size();
  EXPECT_GT(asked, 1u);
  // A new process may offer other models.
  fake_.SetModelList(json::array({{{"id", "other-model"}, {"providerID", "fake"}}}));
  // A further WaitServing stands for a restarted agent: the kept list is dropped, and one new
  // fetch finds the model that was refused before.
  ASSERT_TRUE(client_->WaitServing(ctx, 20s));
  ASSERT_TRUE(client_->Prompt(ctx, *client_->CreateSession(ctx), "p"));
  EXPECT_EQ(fake_.RequestsTo("GET /api/model").size(), asked + 1);
}

// A session readied ahead has its model chosen then, and its first prompt goes out alone. A model
// the agent does not offer answers that first prompt with the refusal the preparation met,
// without a second wait for the list; a later prompt asks anew.
TEST_F(DescribedServerTest, APreparedSessionsFirstPromptGoesOutAlone) {
  auto ctx = Context::Background();
  ASSERT_TRUE(client_->WaitServing(ctx, 20s));
  client_->SetModel("fake/fake-model");
  auto s = *client_->CreateSession(ctx);
  // PrepareSession returns nothing, so a problem it meets can only be kept for the session's first
  // prompt to report.
  client_->PrepareSession(ctx, s);
  EXPECT_EQ(fake_.RequestsTo("POST /api/session/" + s + "/model").size(), 1u);
  auto before = fake_.Requests().size();
  ASSERT_TRUE(client_->Prompt(ctx, s, "p"));
  // Exactly one more request: routes, model list, model and folder set-up were all dealt with
  // before.
  ASSERT_EQ(fake_.Requests().size(), before + 1);
  EXPECT_EQ(fake_.Requests().back().path, "/api/session/" + s + "/prompt");

  client_->SetModel("fake/other-model");
  auto refused_ahead = *client_->CreateSession(ctx);
  client_->PrepareSession(ctx, refused_ahead);
  const auto asked = fake_.RequestsTo("GET /api/model").size();
  before = fake_.Requests().size();
  auto refused = client_->Prompt(ctx, refused_ahead, "p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "opencode prompt: set model: the agent does not offer \"fake/other-model\" (it offers "
            "1 model of fake)");
  // The refusal comes from what the preparation kept, without any request. It is used up by that
  // one prompt, so the next one fetches the list again.
  EXPECT_EQ(fake_.Requests().size(), before);
  ASSERT_FALSE(client_->Prompt(ctx, refused_ahead, "p"));
  EXPECT_GT(fake_.RequestsTo("GET /api/model").size(), asked);

  // A model chosen after the preparation is set by the prompt, whatever the preparation met.
  auto changed = *client_->CreateSession(ctx);
  // The preparation still sees "fake/other-model" and is refused. Choosing another model makes
  // that refusal stale, so the prompt must not return it.
  client_->PrepareSession(ctx, changed);
  client_->SetModel("fake/fake-model");
  ASSERT_TRUE(client_->Prompt(ctx, changed, "p"));
  EXPECT_EQ(fake_.RequestsTo("POST /api/session/" + changed + "/model").size(), 1u);
}

// The agent fills its catalog while it loads its configuration: a list asked early can lack the
// folder's own provider, which a later ask holds.
TEST_F(DescribedServerTest, AModelMissingFromAnEarlyListIsAskedForAgain) {
  auto ctx = Context::Background();
  // Much longer than the fixture's 300 ms, because the missing model shows up only about 700 ms
  // after the first request for the list.
  client_->SetModelListSettleForTests(10s);
  ASSERT_TRUE(client_->WaitServing(ctx, 20s));
  fake_.SetModelList(json::array({{{"id", "other-model"}, {"providerID", "builtin"}}}));
  client_->SetModel("fake/fake-model");
  std::thread loaded([&] {
    // Waiting for the first fetch guarantees that the client has met the incomplete list before
    // the full one replaces it.
    testkit::WaitUntil([&] { return !fake_.RequestsTo("GET /api/model").empty(); }, 10s, 10ms);
    std::this_thread::sleep_for(700ms);
    fake_.SetModelList(json::array({{{"id", "other-model"}, {"providerID", "builtin"}},
                                    {{"id", "fake-model"}, {"providerID", "fake"}}}));
  });
  auto s = *client_->CreateSession(ctx);
  auto prompted = client_->Prompt(ctx, s, "p");
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a
  // std::thread that is still joinable ends the program.
  loaded.join();
  ASSERT_TRUE(prompted) << prompted.error().message();
  EXPECT_GE(fake_.RequestsTo("GET /api/model").size(), 2u);
  EXPECT_EQ(fake_.RequestsTo("POST /api/session/" + s + "/model").size(), 1u);
}

// The pinned agent's older prompt route offers the model its sub-agent tool unless each prompt
// turns it off; its child sessions would run unseen, their questions unanswered.
TEST_F(DescribedServerTest, TheOlderPromptRouteKeepsTheSubAgentToolOff) {
  std::string doc = kRealDoc;
  // The last "}}" closes the paths object and the whole document, so inserting before it adds the
  // new routes inside paths.
  doc.insert(doc.rfind("}}"), R"(,
  "/session/{sessionID}/prompt_async":{"post":{}},
  "/session/{sessionID}/abort":{"post":{}},
  "/session/status":{"get":{}},
  "/permission/{requestID}/reply":{"post":{}},
  "/event":{"get":{}})");
  fake_.Describe(doc);
  auto ctx = Context::Background();
  ASSERT_TRUE(client_->Routes(ctx)->legacyRuns());
  auto s = *client_->CreateSession(ctx);
  client_->SetModel("fake/fake-model");
  auto prompted = client_->Prompt(ctx, s, "hello");
  ASSERT_TRUE(prompted) << prompted.error().message();
  auto sub = client_->PromptSub(ctx, s, "agent", "sub text", true);
  ASSERT_TRUE(sub) << sub.error().message();
  auto sent = fake_.RequestsTo("POST /session/" + s + "/prompt_async");
  // Both the plain prompt and the sub-session prompt take the older route, and the loop checks the
  // switched-off tool on each. The newer prompt route is still described but stays unused.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.Json()["tools"], (json{{"task", false}})) << r.body;
    EXPECT_EQ(r.query, "directory=%2Fwork%2Fdir");
  }
  EXPECT_EQ(sent[0].Json()["parts"], (json::array({{{"type", "text"}, {"text", "hello"}}})));
  EXPECT_TRUE(fake_.RequestsTo("POST /api/session/" + s + "/prompt").empty());
}

// The shipped server sets up a folder's MCP servers on the first request naming the folder and
// fails every later one when that request went away: a caller that stops waiting must not cut the
// fetch short, and those asking meanwhile share it.
TEST_F(DescribedServerTest, MCPStatusIsNotCutShortByItsCaller) {
  fake_.SetMCP(json::array({{{"name", "docs"}, {"status", {{"status", "connected"}}}}}));
  // Only the first status request is held for 800 ms. The caller below gives up after 100 ms, so
  // the second caller arrives while that request is still open.
  fake_.SetFault("GET /mcp", {.times = 1, .delay = 800ms});
  {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 100ms);
    auto early = client_->MCPStatus(ctx);
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().Is(ErrHarnessUnavailable())) << early.error().message();
  }
  auto joined = client_->MCPStatus(Context::Background());
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(joined->at("docs").status, "connected");
  // One request served both callers: the fetch went on after the first had left, and the second
  // received its result.
  EXPECT_EQ(fake_.RequestsTo("GET /mcp").size(), 1u);

  // Once answered, the next call asks afresh.
  fake_.SetMCP(json::array({{{"name", "docs"}, {"status", {{"status", "failed"}}}}}));
  auto later = client_->MCPStatus(Context::Background());
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->at("docs").status, "failed");
  EXPECT_EQ(fake_.RequestsTo("GET /mcp").size(), 2u);
}

// The shipped server keeps a folder whose first request went away as failed, so a caller that
// stops waiting while the folder is set up must not have sent anything.
TEST_F(DescribedServerTest, RequestsWaitUntilTheWorkFolderIsSetUp) {
  fake_.SetFault("GET /mcp", {.times = 1, .delay = 800ms});
  // Returns although the folder's set-up is still held back for 800 ms, since that runs in the
  // background.
  ASSERT_TRUE(client_->WaitServing(Context::Background(), 20s));
  {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 100ms);
    auto early = client_->CreateSession(ctx);
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().Is(base::ErrDeadlineExceeded())) << early.error().message();
    // Uses the same context, which has already ended by now; it must fail without opening the
    // stream.
    auto sub = client_->Subscribe(ctx, "ses_x");
    ASSERT_FALSE(sub);
  }
  for (const auto& r : fake_.Requests()) {
    // Only the wait's own question, the route probe and the set-up may have been sent so far.
    std::string key = r.method + " " + r.path;
    EXPECT_TRUE(key == "GET /api/info" || key == "GET /doc" || key == "GET /mcp") << key;
  }

  ASSERT_TRUE(client_->CreateSession(Context::Background()));
  std::vector<std::string> order;
  for (const auto& r : fake_.Requests()) order.push_back(r.method + " " + r.path);
  auto setup = std::find(order.begin(), order.end(), "GET /mcp");
  ASSERT_NE(setup, order.end());
  EXPECT_LT(setup - order.begin(),
            std::find(order.begin(), order.end(), "POST /api/session") - order.begin());
  EXPECT_EQ(fake_.RequestsTo("GET /mcp").size(), 1u);
}

TEST_F(DescribedServerTest, StoppingEndsTheClientsOwnRequests) {
  fake_.SetFault("GET /mcp", {.hang = true});
  ASSERT_TRUE(client_->WaitServing(Context::Background(), 20s));
  // The set-up starts in the background, so the test waits until its request has reached the fake.
  // Otherwise StopBackground might run before there is anything to end.
  ASSERT_TRUE(testkit::WaitUntil([&] { return !fake_.RequestsTo("GET /mcp").empty(); }));
  client_->StopBackground();  // returns only once the hung set-up has ended
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 20s);
  // After the stop the fetch is refused without a request, hence still one GET /mcp at the end.
  auto after = client_->MCPStatus(ctx);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrHarnessUnavailable())) << after.error().message();
  EXPECT_NE(after.error().message().find("stopped"), std::string::npos) << after.error().message();
  EXPECT_EQ(fake_.RequestsTo("GET /mcp").size(), 1u);
}

// The client's own background requests and the serving wait's kick need threads too: without one
// the wait still finds the agent serving, and a status fetch fails with why.
TEST_F(DescribedServerTest, BackgroundRequestsWithoutAThreadFailWithWhy) {
  auto ctx = Context::Background();
  {
    base::ThreadStartsFailForTests no_threads;
    auto kick = base::MakeChan<bool>(1);
    // Nothing is ever put into the kick channel; it is passed only so that the wait tries to start
    // the thread that listens to it.
    ASSERT_TRUE(client_->WaitServing(ctx, 20s, kick));
    auto st = client_->MCPStatus(ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrHarnessUnavailable())) << st.error().message();
    EXPECT_NE(st.error().message().find("opencode mcp status: start thread: "), std::string::npos)
        << st.error().message();
  }
  fake_.SetMCP(json::array({{{"name", "docs"}, {"status", {{"status", "connected"}}}}}));
  // Works as soon as threads can be had: the failed fetch and the set-up that could not start
  // leave nothing behind that blocks later requests.
  auto st = client_->MCPStatus(ctx);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->at("docs").status, "connected");
}

// This server's stream does not say when a run starts or ends, so the client works it out from the
// step events and from asking which sessions are active.
TEST_F(DescribedServerTest, RunEndsAreDerived) {
  auto ctx = Context::Background();
  auto s = *client_->CreateSession(ctx);
  client_->SetModel("fake/fake-model");
  fake_.OnPrompt([this](const std::string& sid, const json& body) {
    std::string text = body["prompt"].value("text", "");
    // Marked active before the first event, so that a question asked during the run does not find
    // the session idle.
    fake_.SetActive(sid, true);
    fake_.Emit("session.next.prompt.admitted",
               {{"sessionID", sid}, {"messageID", "msg_u"}, {"prompt", {{"text", text}}}});
    fake_.Emit("session.next.prompted",
               {{"sessionID", sid}, {"messageID", "msg_u"}, {"prompt", {{"text", text}}}});
    fake_.Emit("session.next.step.started", {{"sessionID", sid}, {"assistantMessageID", "msg_a"}});
    if (text == "finish") {
      fake_.Emit("session.next.text.started",
                 {{"sessionID", sid}, {"assistantMessageID", "msg_a"}, {"textID", "text-0"}});
      fake_.Emit("session.next.text.delta", {{"sessionID", sid},
                                             {"assistantMessageID", "msg_a"},
                                             {"textID", "text-0"},
                                             {"delta", "All done."}});
      fake_.Emit("session.next.text.ended", {{"sessionID", sid},
                                             {"assistantMessageID", "msg_a"},
                                             {"textID", "text-0"},
                                             {"text", "All done."}});
      fake_.Emit("session.next.step.ended", {{"sessionID", sid},
                                             {"assistantMessageID", "msg_a"},
                                             {"finish", "stop"},
                                             {"cost", 0},
                                             {"tokens",
                                              {{"input", 10},
                                               {"output", 2},
                                               {"reasoning", 0},
                                               {"cache", {{"read", 0}, {"write", 0}}}}}});
      fake_.SetActive(sid, false);
      return;
    }
    // A command that was interrupted: the step ends as if more tools followed, then nothing.
    fake_.Emit("session.next.tool.input.started", {{"sessionID", sid},
                                                   {"assistantMessageID", "msg_a"},
                                                   {"callID", "call_1"},
                                                   {"name", "bash"}});
    fake_.Emit("session.next.tool.called", {{"sessionID", sid},
                                            {"assistantMessageID", "msg_a"},
                                            {"callID", "call_1"},
                                            {"tool", "bash"},
                                            {"input", {{"command", "sleep 30"}}}});
    // The failure comes 300 ms later from another thread, so the turn sees the command running for
    // a while before it breaks off.
    std::thread([this, sid] {
      std::this_thread::sleep_for(300ms);
      fake_.Emit("session.next.tool.failed",
                 {{"sessionID", sid},
                  {"assistantMessageID", "msg_a"},
                  {"callID", "call_1"},
                  {"error", {{"type", "unknown"}, {"message", "Tool execution interrupted"}}}});
      // The finish value "tool-calls" promises another step that never comes. Only the session no
      // longer being active shows that the run is over.
      fake_.Emit("session.next.step.ended", {{"sessionID", sid},
                                             {"assistantMessageID", "msg_a"},
                                             {"finish", "tool-calls"},
                                             {"cost", 0}});
      fake_.SetActive(sid, false);
    }).detach();
  });

  auto done = RunTurn(
      ctx, *client_,
      {.session_id = s, .prompt = "finish", .max_edits = 500, .max_wall = 20s, .max_idle = 20s});
  ASSERT_TRUE(done) << done.error().message();
  // A clean end without a report block, hence premature; the interrupted run below ends as an
  // error instead.
  EXPECT_EQ(done->DoneClass, model::DonePremature);
  EXPECT_EQ(done->Message, "All done.");
  EXPECT_EQ(done->Usage, (model::TokenUsage{10, 2, 0}));

  auto stopped = RunTurn(
      ctx, *client_,
      {.session_id = s, .prompt = "sleep", .max_edits = 500, .max_wall = 20s, .max_idle = 20s});
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->DoneClass, model::DoneError);
  // The text tells the user that the producer's run was interrupted.
  EXPECT_EQ(stopped->ErrorMessage, "생산자 실행이 중단되었습니다 (stopped)");
  bool failed_tool = false;
  for (const auto& ev : stopped->Events) {
    failed_tool = failed_tool || (ev.Type == EventToolRun &&
                                  ev.Payload.find(R"("failed":true)") != std::string::npos);
  }
  EXPECT_TRUE(failed_tool);
  EXPECT_FALSE(fake_.RequestsTo("GET /api/session/active").empty());
}

}  // namespace
}  // namespace dovrik::harness::opencode

namespace dovrik::harness::opencode {
namespace {

TEST_F(OpencodeTest, RouteProbeIsRetriedAfterAFailure) {
  // The last field limits the fault to one request, so the second probe reaches the fake's normal
  // answer.
  fake_.SetFault("GET /doc", {503, R"({"message":"starting"})", false, 1});
  auto ctx = Context::Background();
  EXPECT_FALSE(client_->Routes(ctx));
  auto r = client_->Routes(ctx);
  ASSERT_TRUE(r);
  // A server without a description is a valid finding and is kept, so the third call sends
  // nothing. Only the failed probe is repeated, which makes two requests for three calls.
  EXPECT_FALSE(r->described);
  ASSERT_TRUE(client_->Routes(ctx));
  EXPECT_EQ(fake_.RequestsTo("GET /doc").size(), 2u);
}

}  // namespace
}  // namespace dovrik::harness::opencode
