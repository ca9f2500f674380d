/*
 * Checks the agent's tool list and its tools/call dispatcher against an in-memory history store
 * and a fake harness. A fixture builds the tools over callbacks that read its own fields, so a
 * test may build the tools first and start a conversation or an engine afterwards. Calls go in as
 * raw JSON params and are judged by the error flag and the reply text. The tests cover the listing
 * under both offer switches, the order in which bad calls are refused, the strictness of argument
 * reading, and the listing, messaging and stopping of sub-sessions.
 */
#include "mcp/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/engine.h"
#include "engine/turn_test_util.h"
#include "fake_harness.h"
#include "history/store.h"
#include "model/entry.h"
#include "testkit/recording_sink.h"
#include "testkit/tempdir.h"

namespace dovrik::mcp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The tools hold callbacks that capture this fixture, so an AgentTools made by Make must not
// outlive the test that made it.
class AgentToolsTest : public ::testing::Test {
 protected:
  // No preview tools, settings callback or plan store are set here. Calls to those groups
  // therefore give their "not available" or "not ready" replies, which the dispatch test relies
  // on. The designated initialisers must stay in the order of the fields in AgentDeps.
  AgentTools Make(bool manage, bool subs = true) {
    return AgentTools({.subs = {.store = store_,
                                .caller = [this] { return std::pair(running_, std::string()); },
                                .engine = [this] { return engine_; },
                                .now = [this] { return now_; }},
                       .manage_offered = [manage] { return manage; },
                       .subs_offered = [subs] { return subs; }});
  }
  // The engine shares fake_ with the fixture, so whatever a tool sends through the engine can be
  // read back from the fake. A test that never calls this leaves engine_ null and sees the replies
  // for an engine that is not ready.
  void WithEngine() {
    engine_ = engine::Engine::New({}, fake_, nullptr, nullptr, "/work",
                                  std::make_shared<engine::turntest::EndGate>(),
                                  std::make_shared<testkit::RecordingSink>());
  }
  // Stores a child of "caller" and returns a copy of it. With no session given, id "s34" gets
  // session "ses-s34", and that session is what the replies show as task_id. The order of these
  // calls sets which sub-session counts as newest.
  model::Task Sub(std::string id, std::string state, bool background = false,
                  std::string session = "") {
    model::Task t;
    t.id = id;
    t.kind = model::KindCode;
    t.parent_id = "caller";
    t.session_id = session.empty() ? "ses-" + id : std::move(session);
    t.title = "작업 " + id;
    t.sub_state = std::move(state);
    t.sub_background = background;
    t.final_outcome = model::OutcomePending;
    store_->TaskUpdated(t);
    return t;
  }
  // The parent task goes into the store before running_ names it, so the id the tools get from the
  // caller callback can be looked up. Until this runs, the caller id is empty and sub_list answers
  // that no conversation is running.
  void Running() {
    model::Task caller;
    caller.id = "caller";
    caller.kind = model::KindCode;
    store_->TaskUpdated(caller);
    running_ = "caller";
  }
  // The name is encoded as JSON, but args is pasted in as it stands, so a test controls the exact
  // spelling of numbers and may send malformed input. Empty args leave the "arguments" key out
  // altogether, which is a different case from sending null.
  ToolResult Call(const AgentTools& t, std::string name, std::string args = "") {
    std::string params = R"({"name":)" + base::DumpPlain(base::Json(name));
    if (!args.empty()) params += R"(,"arguments":)" + args;
    return t.Call(base::Context::Background(), params + "}");
  }
  static std::vector<std::string> Names(const AgentTools& t) {
    std::vector<std::string> out;
    for (const auto& d : base::Json::parse(t.List())) out.push_back(d["name"]);
    return out;
  }

  // Both sides work on this one store: the tests write tasks and entries into it directly and the
  // tools read them back.
  std::shared_ptr<history::Store> store_ = history::Store::NewMemoryStore();
  std::shared_ptr<fakes::FakeHarness> fake_ = std::make_shared<fakes::FakeHarness>();
  std::shared_ptr<engine::Engine> engine_;
  std::string running_;
  // Taken once per fixture, so the tools' clock stands still during a test and running times come
  // out exact.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

// The full list has 23 names. Dropping the seven settings tools (skill_* and mcp_*) leaves 16,
// which moves assemble_consult from index 22 to index 15, straight after sub_stop.
TEST_F(AgentToolsTest, ListsInTheirFixedOrder) {
  auto all = Make(true);
  EXPECT_EQ(Names(all),
            (std::vector<std::string>{
                "preview_open", "preview_close", "create_document", "web_search",   "preview_start",
                "preview_stop", "preview_logs",  "plan_read",       "plan_start",   "plan_edit",
                "plan_report",  "plan_delete",   "sub_list",        "sub_send",     "sub_stop",
                "skill_list",   "skill_save",    "skill_set",       "skill_delete", "mcp_list",
                "mcp_save",     "mcp_delete",    "assemble_consult"}));
  auto some = Make(false);
  auto names = Names(some);
  EXPECT_EQ(names.size(), 16u);
  EXPECT_EQ(names[14], "sub_stop");
  EXPECT_EQ(names[15], "assemble_consult");
  for (const auto& d : base::Json::parse(all.List())) {
    EXPECT_EQ(d["inputSchema"]["type"], "object") << d["name"];
    EXPECT_TRUE(d["description"].is_string() && !d["description"].get<std::string>().empty());
  }
  // Index 13 is sub_send, counting from zero in the list above. A new tool placed before it shifts
  // the index used here.
  auto list = base::Json::parse(all.List());
  EXPECT_EQ(list[13]["inputSchema"]["additionalProperties"], false);
  EXPECT_EQ(list[13]["inputSchema"]["required"], base::Json({"task_id", "message"}));

  // Without sub-sessions the agent is not offered their tools, with or without the settings ones.
  for (bool manage : {false, true}) {
    // Three sub_ tools go away in either case: 23 - 3 = 20 with the settings tools and 16 - 3 = 13
    // without them. assemble_consult stays last in both.
    auto no_subs = Names(Make(manage, false));
    EXPECT_EQ(no_subs.size(), manage ? 20u : 13u);
    for (const auto& n : no_subs) EXPECT_FALSE(n.starts_with("sub_")) << n;
    EXPECT_EQ(no_subs.back(), "assemble_consult");
  }
}

// The table fixes which check wins when a call is wrong in more than one way. "nope" with a string
// for lines reports the arguments, and the same name without arguments reports the unknown tool,
// so shared arguments are read before the name is rejected. Likewise a stray sub_list key is
// refused before the absent conversation is noticed, while null arguments pass the reading and
// reach that later check.
TEST_F(AgentToolsTest, DispatchOrderAndTexts) {
  auto t = Make(false);
  struct Case {
    std::string params;
    std::string text;  // a prefix of the result
  };
  const Case cases[] = {
      {"", "invalid arguments"},
      {"[]", "invalid arguments"},
      {R"({"name":5})", "invalid arguments"},
      {R"({"arguments":{}})", "invalid arguments"},
      // Without a work-plan store every plan_ name, listed or not, answers the same.
      {R"({"name":"plan_zzz"})", "계획 저장소가 준비되지 않았습니다."},
      {R"({"name":"plan_read"})", "계획 저장소가 준비되지 않았습니다."},
      {R"({"name":"web_search","arguments":{"query":"q","max_results":"5"}})",
       "invalid arguments: "},
      {R"({"name":"nope","arguments":{"lines":"x"}})", "invalid arguments: "},
      {R"({"name":"nope","arguments":7})", "invalid arguments: "},
      {R"({"name":"nope"})", "unknown tool: nope"},
      {R"({"name":"create_document","arguments":{"path":"a.docx","markdown":"x"}})",
       "엔진이 아직 준비되지 않았습니다."},
      {R"({"name":"web_search","arguments":{"query":"q"}})", "엔진이 아직 준비되지 않았습니다."},
      {R"({"name":"assemble_consult","arguments":{"run_id":5}})", "invalid assemble arguments"},
      {R"({"name":"assemble_consult","arguments":{"run_id":"r"}})",
       "엔진이 아직 준비되지 않았습니다."},
      {R"({"name":"skill_list"})", "skill_list is not available in this build."},
      {R"({"name":"preview_close"})", "preview_close is not available in this build."},
      {R"({"name":"sub_list","arguments":{"colour":"red"}})",
       "넣을 수 없는 값이 있습니다(넣을 수 있는 칸: task_id · message · state): invalid arguments"},
      {R"({"name":"sub_list","arguments":null})", "지금 도는 대화가 없습니다."},
  };
  // Failures have to come back as results with the error flag set. Prefix matching leaves the
  // decoder free to add its own detail after the fixed text.
  for (const auto& c : cases) {
    auto r = t.Call(base::Context::Background(), c.params);
    EXPECT_TRUE(r.is_error) << c.params;
    EXPECT_THAT(r.text, StartsWith(c.text)) << c.params;
  }
}

// The sub and plan tools refuse unknown keys; the tools sharing this argument form ignore them. A
// key of the wrong type is still an error, even when a stray key stands beside it, as in the case
// with lines "5" and x 1.
TEST_F(AgentToolsTest, SharedArgumentsIgnoreStrayKeysButNotWrongTypesOrMissingOnes) {
  std::vector<std::string> frames;
  // The send callback keeps a reference to frames, which is why frames is declared first and
  // outlives the tools.
  AgentTools t({.subs = {.store = store_, .engine = [this] { return engine_; }},
                .manage_offered = [] { return false; },
                .previews = std::make_shared<preview::Tools>(preview::ToolDeps{
                    .send = [&](std::string_view action, std::string_view, std::string_view,
                                std::int64_t) { frames.emplace_back(action); },
                    .servers = std::make_shared<devserver::Manager>(devserver::ManagerOptions{}),
                    .work_folder = [] { return std::string(); }})});
  struct Case {
    std::string params;
    bool is_error;
    std::string text;  // a prefix of the result
  };
  // Without an engine, the document and search tools answer so only once their arguments read.
  const Case cases[] = {
      {R"({"name":"preview_close","arguments":{"reason":"done"}})", false,
       "미리보기 패널을 닫았습니다."},
      {R"({"name":"preview_start","arguments":{"name":"web","cwd":"."}})", true,
       "no workspace configured"},
      {R"({"name":"preview_logs","arguments":{"server_id":"dev-1","tail":true}})", true,
       "실행 중인 서버가 아닙니다: dev-1"},
      {R"({"name":"preview_open","arguments":{"url":"ftp://x","new_tab":true}})", true,
       "only http and https are allowed"},
      {R"({"name":"web_search","arguments":{"query":"q","language":"ko"}})", true,
       "엔진이 아직 준비되지 않았습니다."},
      {R"({"name":"create_document",)"
       R"("arguments":{"path":"a.docx","markdown":"x","format":"docx","spec":{"slides":[]}}})",
       true, "엔진이 아직 준비되지 않았습니다."},
      // Wrong types are still refused, whichever tool is called.
      {R"({"name":"preview_logs","arguments":{"server_id":"dev-1","lines":"5","x":1}})", true,
       "invalid arguments: lines must be an integer"},
      {R"({"name":"create_document","arguments":{"path":"a.docx","markdown":7}})", true,
       "invalid arguments: markdown must be a string"},
      {R"({"name":"web_search","arguments":{"query":"q","max_results":"5"}})", true,
       "invalid arguments: max_results must be an integer"},
      // And a missing required key is still the tool's own error.
      {R"({"name":"preview_start","arguments":{"server":"web"}})", true, "서버 이름이 필요합니다."},
  };
  for (const auto& c : cases) {
    auto r = t.Call(base::Context::Background(), c.params);
    EXPECT_EQ(r.is_error, c.is_error) << c.params << ": " << r.text;
    EXPECT_THAT(r.text, StartsWith(c.text)) << c.params;
  }
  // One frame proves two things: closing the panel reached the callback, and the refused ftp
  // address was turned down before any frame was sent.
  EXPECT_EQ(frames, std::vector<std::string>{"close"});
}

// The numbers are picked so that parsing and printing the spec again would show: 1.50 could lose
// its zero, 1e2 could become 100.0, and the 23-digit integer does not fit in 64 bits. The renderer
// must get the original characters.
TEST_F(AgentToolsTest, ADocumentSpecReachesTheRendererAsWritten) {
  struct Recorder : tools::DocRenderer {
    base::Result<tools::RenderedDocument> RenderDocument(const base::Context&, const std::string&,
                                                         const std::string& spec) override {
      specs.push_back(spec);
      return tools::RenderedDocument{.bytes = "HOSTED"};
    }
    std::vector<std::string> specs;
  };
  testkit::TempDir dir;
  auto renderer = std::make_shared<Recorder>();
  // This test builds its own engine because a successful create_document writes a file, so the
  // work folder has to be a real temporary directory.
  engine_ = engine::Engine::New({}, fake_, nullptr, nullptr, dir.path.string(),
                                std::make_shared<engine::turntest::EndGate>(),
                                std::make_shared<testkit::RecordingSink>());
  engine_->WithDocRenderer(renderer);
  auto t = Make(false);
  const std::string spec =
      R"({"slides":[{"shapes":[{"w":1.50,"h":1e2,"n":12345678901234567890123}]}]})";
  auto r =
      Call(t, "create_document", R"({"path":"deck.pptx","markdown":"# A","spec":)" + spec + "}");
  ASSERT_FALSE(r.is_error) << r.text;
  ASSERT_EQ(renderer->specs.size(), 1u);
  EXPECT_THAT(renderer->specs[0], HasSubstr(R"({"w":1.50,"h":1e2,"n":12345678901234567890123})"));
}

// Odd numbers are stored as done and even ones as failed. Of 35 sessions the newest 30 are shown,
// s34 down to s5, so the note counts 35 - 30 = 5 older ones.
TEST_F(AgentToolsTest, SubListShowsTheNewestThirtyEndedSessions) {
  auto t = Make(false);
  Running();
  for (int i = 0; i < 35; ++i) Sub("s" + std::to_string(i), i % 2 ? "done" : "failed");
  auto r = Call(t, "sub_list");
  ASSERT_FALSE(r.is_error) << r.text;
  auto j = base::Json::parse(r.text);
  EXPECT_EQ(j["note"], "35 sub-session(s), 0 running. 5 older ended sub-session(s) not shown.");
  ASSERT_EQ(j["sub_sessions"].size(), 30u);
  EXPECT_EQ(j["sub_sessions"][0]["task_id"], "ses-s34");
  EXPECT_EQ(j["sub_sessions"][29]["task_id"], "ses-s5");
  EXPECT_EQ(j["sub_sessions"][0]["state"], "failed");
  EXPECT_EQ(j["sub_sessions"][1]["state"], "finished");
  // Compares the raw text because parsing would hide the order of the keys and whether Hangul was
  // escaped.
  EXPECT_THAT(r.text, HasSubstr(R"({"task_id":"ses-s34","title":"작업 s34","state":"failed"})"));

  // The odd numbers from 1 to 33 make 17 finished sessions, which is under the limit of 30, so the
  // note has no part about older ones while its total stays 35. The filter takes the displayed
  // word "finished"; the stored word "done" is refused.
  auto finished = base::Json::parse(Call(t, "sub_list", R"({"state":"finished"})").text);
  EXPECT_EQ(finished["sub_sessions"].size(), 17u);
  EXPECT_EQ(finished["note"], "35 sub-session(s), 0 running.");
  EXPECT_EQ(Call(t, "sub_list", R"({"state":"done"})").text,
            "state 는 running · finished · failed · stopped 중 하나입니다.");
}

// The entry is stamped 125 seconds before the frozen clock, which reads as 2m5s. The last step is
// worded from the activity: kind file-edit with its path becomes "edited src/a.cpp".
TEST_F(AgentToolsTest, RunningRowsComeFirstWithTheirTimeAndLastStep) {
  auto t = Make(false);
  Running();
  Sub("old", "done");
  auto run = Sub("bg", "running", true);
  auto e = model::NewEntry(
      run.id, 1, model::LaneProducer, model::EntryActivity,
      model::ActivityPayload{
          .kind = "file-edit", .detail = "src/a.cpp", .status = model::ActivityDone},
      model::Time::Local(now_ - std::chrono::seconds(125)));
  ASSERT_TRUE(e.has_value());
  store_->Emit(*e);
  auto j = base::Json::parse(Call(t, "sub_list").text);
  EXPECT_EQ(j["note"],
            "2 sub-session(s), 1 running. A running background sub-session reports by itself "
            "when it finishes — do not poll.");
  EXPECT_EQ(j["sub_sessions"][0]["task_id"], "ses-bg");
  EXPECT_EQ(j["sub_sessions"][0]["background"], true);
  EXPECT_EQ(j["sub_sessions"][0]["running_for"], "2m5s");
  EXPECT_EQ(j["sub_sessions"][0]["last"], "edited src/a.cpp");
  EXPECT_FALSE(j["sub_sessions"][0].contains("report"));
  EXPECT_FALSE(j["sub_sessions"][1].contains("running_for"));
}

TEST_F(AgentToolsTest, SendAndStop) {
  WithEngine();
  auto t = Make(false);
  Running();
  Sub("done1", "done");
  // The agent knows the running one's session; stopping it aborts that session.
  const std::string bg = *fake_->CreateSession(base::Context::Background());
  Sub("bg", "running", true, bg);
  EXPECT_EQ(Call(t, "sub_send", R"({"task_id":" "})").text,
            "task_id 가 필요합니다 — `subagent` 가 돌려준 sessionID 이고, sub_list 에도 나옵니다.");
  EXPECT_EQ(
      Call(t, "sub_send", R"({"task_id":"zz"})").text,
      "task_id \"zz\" 인 하위 세션이 이 대화에 없습니다. 지금 도는 것: " + bg + " (\"작업 bg\")");
  // Each 가 takes three bytes in UTF-8, so this message is 24,000 bytes long and still accepted:
  // the limit counts characters. One more makes 8001 and is refused below. The first send names
  // the sub-session by its task id and the second by its session id, and both find it.
  std::string hangul;
  for (int i = 0; i < 8000; ++i) hangul += "가";
  auto sent = Call(t, "sub_send", R"({"task_id":"bg","message":")" + hangul + "\"}");
  EXPECT_FALSE(sent.is_error) << sent.text;
  EXPECT_THAT(sent.text, StartsWith("Sent to \"작업 bg\". It reads this at its next step"));
  ASSERT_EQ(fake_->SubPrompts().size(), 1u);
  EXPECT_EQ(fake_->SubPrompts()[0].SessionID, bg);
  auto over = Call(t, "sub_send", R"({"task_id":")" + bg + R"(","message":")" + hangul + "가\"}");
  EXPECT_EQ(over.text,
            "message 가 너무 깁니다(8000자 한도). 지시만 넣고, 긴 자료는 파일로 두고 경로를 알려 "
            "주세요.");

  auto ended_send = Call(t, "sub_send", R"({"task_id":"ses-done1","message":"more"})");
  EXPECT_TRUE(ended_send.is_error);
  EXPECT_THAT(ended_send.text,
              StartsWith("하위 세션 \"작업 done1\" 은 이미 끝났습니다(finished)."));
  // Ended sub-sessions are treated differently by the two tools: sending to one is an error
  // because the message cannot be delivered, while stopping one succeeds with nothing to do.
  auto ended_stop = Call(t, "sub_stop", R"({"task_id":"done1"})");
  EXPECT_FALSE(ended_stop.is_error);
  EXPECT_EQ(ended_stop.text, "\"작업 done1\" already ended (finished) — nothing to stop.");

  auto stopped = Call(t, "sub_stop", R"({"task_id":")" + bg + R"("})");
  EXPECT_FALSE(stopped.is_error) << stopped.text;
  EXPECT_THAT(stopped.text, StartsWith("Stopped \"작업 bg\". It will not report."));
  EXPECT_THAT(fake_->AbortedSnapshot(), ::testing::Contains(bg));

  // A foreground sub-session running means the caller is that sub-session.
  Sub("fg", "running");
  EXPECT_THAT(Call(t, "sub_stop", R"({"task_id":")" + bg + R"("})").text,
              StartsWith("하위 세션은 다른 하위 세션을 멈추거나 지시하지 않습니다"));
  // Listing remains allowed while a foreground sub-session runs; the refusal above applies to
  // acting on another session.
  EXPECT_FALSE(Call(t, "sub_list").is_error);
}

}  // namespace
}  // namespace dovrik::mcp
