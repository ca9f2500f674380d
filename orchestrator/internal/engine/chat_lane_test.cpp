/*
 * Drives the chat lane through the engine against a fake provider, once per wire format, and
 * checks the pure helpers without one. A test first queues the provider's replies, one for each
 * request the lane will make, then runs a chat or a brief. What came of it is read from two sides:
 * the sink holds the entries and streamed deltas, and the provider holds the raw request bodies.
 * The second turn of a chat is fed from the first by rebuilding its history out of the sink's
 * entries.
 */
#include "engine/chat_lane.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat/anthropic.h"
#include "chat/openai.h"
#include "fake_harness.h"
#include "fake_provider.h"
#include "testkit/recording_sink.h"
#include "testkit/tempdir.h"

namespace dovrik::engine {
namespace {

using testing::HasSubstr;

// Approves nothing: a decision comes back as an error and a permission request as a rejection, so
// no test can wait on a person.
class NoGate : public HumanGate {
 public:
  Result<GateAnswer> Decide(const Context&, const std::string&, const model::HumanReason&,
                            std::int64_t) override {
    return base::Fail(base::Error("no gate"));
  }
  Result<model::HumanChoice> DecidePermission(const Context&, const std::string&,
                                              const model::PermissionRequest&) override {
    return std::string(model::ChoiceReject);
  }
};

// A payload that does not decode fails the test with its raw text but does not stop it; the checks
// after it then run on whatever was filled in.
template <class T>
T Payload(const model::Entry& e) {
  T out;
  EXPECT_TRUE(decode(e.payload, out)) << e.payload;
  return out;
}

// Copies the matching entries in stored order, so index 0 is the earliest, and the result may
// outlive a temporary list passed in.
std::vector<model::Entry> OfType(const std::vector<model::Entry>& all, std::string_view type) {
  std::vector<model::Entry> out;
  for (const auto& e : all) {
    if (e.type == type) out.push_back(e);
  }
  return out;
}

// Both wire formats: "oa" speaks the OpenAI-compatible protocol, "an" the Anthropic one.
class ChatLaneTest : public testing::TestWithParam<std::string> {
 protected:
  // The provider is started first because the client is built from its base URL.
  void SetUp() override {
    ASSERT_TRUE(provider_.Start());
    auto reg = std::make_shared<chat::Registry>();
    std::shared_ptr<const chat::Client> client;
    // Only the wire format differs between the two clients, so every body check in the TEST_P
    // cases has to hold for both JSON shapes.
    if (GetParam() == "oa") {
      client = *chat::NewDeepSeekClientWithHTTP("sk-test", provider_.BaseURL() + "/v1");
    } else {
      client = *chat::NewAnthropicClient("sk-test", provider_.BaseURL() + "/v1");
    }
    // The only model registered, which makes it the default that an unknown model id falls back
    // to.
    reg->Register(chat::ModelInfo{.id = "chat-model", .label = "Chat Model"}, client);
    sink_ = std::make_shared<testkit::RecordingSink>();
    std::shared_ptr<harness::Harness> hrn(fakes::NewFakeHarness().release());
    eng_ = Engine::New({}, hrn, nullptr, nullptr, dir_.path.string(), std::make_shared<NoGate>(),
                       sink_);
    eng_->WithChatModels(reg);
  }

  // Members are destroyed in reverse order, so the fixture lets go of the engine before the sink,
  // the folder and the provider it was built on.
  fakes::FakeProvider provider_;
  testkit::TempDir dir_;
  std::shared_ptr<testkit::RecordingSink> sink_;
  std::shared_ptr<Engine> eng_;
  base::Context ctx_ = base::Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Wire, ChatLaneTest, testing::Values("oa", "an"));

TEST_P(ChatLaneTest, StreamsAnAnswerAndCountsItsTokens) {
  provider_.Enqueue(fakes::TextReply("Hello there, friend."));
  auto task = eng_->RunChat(ctx_, "t1", "hi", "chat-model", "", {}, std::nullopt);
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->kind, "chat");
  EXPECT_EQ(task->final_outcome, "pending");
  // The fake reports 10 prompt and 5 completion tokens for a request. With a single request the
  // context size equals the prompt count.
  EXPECT_EQ(task->tokens.prompt, 10);
  EXPECT_EQ(task->tokens.completion, 5);
  EXPECT_EQ(task->context_tokens, 10);
  EXPECT_EQ(sink_->Types(), (std::vector<std::string>{"user-instruction", "assistant-message"}));
  auto msg = Payload<model::AssistantMessagePayload>(sink_->Entries()[1]);
  EXPECT_EQ(msg.text, "Hello there, friend.");
  // The deltas are joined before comparing, so the test does not depend on where the stream was
  // split.
  std::string streamed;
  for (const auto& d : sink_->Deltas()) streamed += d.text;
  EXPECT_EQ(streamed, "Hello there, friend.");
  auto body = provider_.Requests().at(0).body;
  EXPECT_THAT(body, HasSubstr("You are 미렐 (Mirel)"));
  EXPECT_THAT(body, HasSubstr("limited to 6 rounds per reply"));
}

TEST_P(ChatLaneTest, SixToolRoundsThenALastCallWithoutTools) {
  // Six replies use up kChatToolRounds exactly. The tool is not registered, so each round is a
  // failed call that touches nothing.
  for (int i = 0; i < 6; ++i) {
    fakes::ModelReply r;
    r.tool_calls = {{"call" + std::to_string(i), "nosuch", "{\"a\":1}"}};
    provider_.Enqueue(fakes::Reply(r));
  }
  // A blank last answer makes the lane store its own closing sentence, which the end of this test
  // checks.
  provider_.Enqueue(fakes::TextReply("  "));
  auto task = eng_->RunChat(ctx_, "t1", "loop", "chat-model", "", {}, std::nullopt);
  ASSERT_TRUE(task) << task.error().message();

  auto reqs = provider_.Requests();
  // Six rounds with tools plus the closing call without them make seven requests.
  ASSERT_EQ(reqs.size(), 7u);
  // The body is raw JSON, where the quotes around the tool name are already escaped; the literal
  // has to escape both the backslash and the quote.
  EXPECT_THAT(reqs[1].body, HasSubstr("error: unknown tool \\\"nosuch\\\""));
  // Request 1 carries the result of the first round, so 6 - 1 = 5 rounds are left; request 6
  // carries the sixth result and the zero note.
  EXPECT_THAT(reqs[1].body, HasSubstr("[tool budget] 5 round(s) of tool calls left this reply."));
  EXPECT_THAT(reqs[6].body, HasSubstr("[tool budget] 0 rounds left this reply"));
  // Request 5 has seen five results only, so one round is still open and the zero note must not
  // have appeared.
  EXPECT_THAT(reqs[5].body, testing::Not(HasSubstr("[tool budget] 0 rounds left")));
  // Tool rounds count as well: 7 requests of 10 prompt tokens each.
  EXPECT_EQ(task->tokens.prompt, 70);

  auto all = sink_->Entries();
  auto acts = OfType(all, model::EntryActivity);
  ASSERT_EQ(acts.size(), 6u);
  auto act = Payload<model::ActivityPayload>(acts[0]);
  // A tool the registry does not know is still recorded as an activity, under the kind
  // "file-write".
  EXPECT_EQ(act.kind, "file-write");
  EXPECT_EQ(act.detail, "nosuch (unknown)");
  EXPECT_EQ(act.status, "failed");
  EXPECT_EQ(act.tool, "nosuch");
  EXPECT_EQ(act.args, "{\"a\":1}");
  auto msgs = OfType(all, model::EntryAssistantMessage);
  // The six tool-call replies had no text and stored no message, so only the closing one is left.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(Payload<model::AssistantMessagePayload>(msgs[0]).text,
            "(이번 답변의 도구 예산 6회를 모두 써서 여기서 마무리합니다.)");
}

TEST_P(ChatLaneTest, FollowUpCarriesTheRebuiltHistory) {
  fakes::ModelReply r;
  r.tool_calls = {{"c1", "nosuch", "{}"}};
  provider_.Enqueue(fakes::Reply(r));
  provider_.Enqueue(fakes::TextReply("first answer"));
  auto task = eng_->RunChat(ctx_, "t1", "first question", "chat-model", "", {}, std::nullopt);
  ASSERT_TRUE(task) << task.error().message();

  // Rebuilt before the second turn starts, so it holds the first turn only; the new question is
  // passed to ContinueChat separately.
  auto history = BuildChatHistory(sink_->Entries());
  provider_.Enqueue(fakes::TextReply("second answer"));
  auto st = eng_->ContinueChat(ctx_, *task, history, "second question", {});
  ASSERT_TRUE(st) << st.error().message();
  auto body = provider_.Requests().back().body;
  EXPECT_THAT(body, HasSubstr("first question"));
  // The rebuild numbers calls itself: the provider's id was "c1", the history says "h1".
  EXPECT_THAT(body, HasSubstr("\"h1\""));
  // The inner parentheses belong to the stored detail "nosuch (unknown)"; the outer pair is added
  // by the rebuild.
  EXPECT_THAT(body, HasSubstr("(nosuch (unknown)) (ran in an earlier turn;"));
  EXPECT_THAT(body, HasSubstr("first answer"));
  EXPECT_THAT(body, HasSubstr("second question"));
  EXPECT_EQ(task->instruction, "first question");
}

TEST_P(ChatLaneTest, AFailedRequestEndsTheReplyWithAMarker) {
  provider_.Enqueue(fakes::Error(400, "bad request body"));
  auto task = eng_->RunChat(ctx_, "t1", "hi", "chat-model", "", {}, std::nullopt);
  ASSERT_FALSE(task);
  auto markers = OfType(sink_->Entries(), model::EntryEngineMarker);
  ASSERT_EQ(markers.size(), 1u);
  auto m = Payload<model::MarkerPayload>(markers[0]);
  EXPECT_EQ(m.kind, "chat-error");
  // The stored marker and the returned error must carry the same text.
  EXPECT_EQ(m.detail, task.error().message());
}

TEST_P(ChatLaneTest, AnUnknownModelFallsBackToTheDefault) {
  provider_.Enqueue(fakes::TextReply("ok"));
  auto task = eng_->RunChat(ctx_, "t1", "hi", "gone-model", "high", {}, std::nullopt);
  ASSERT_TRUE(task) << task.error().message();
  // The task takes over the model actually used, not the id that was asked for.
  EXPECT_EQ(task->model, "chat-model");
  EXPECT_THAT(provider_.Requests().at(0).body, HasSubstr("\"chat-model\""));
}

TEST_P(ChatLaneTest, BriefCutsALongTranscriptAndUsesTheDefaultModel) {
  provider_.Enqueue(fakes::TextReply("  ## 목표\nx  "));
  // The first message alone is long enough to force a cut, while the short second one must survive
  // it.
  std::vector<chat::Message> conv = {{.role = "user", .content = std::string(20000, 'a')},
                                     {.role = "assistant", .content = "tail-marker"}};
  auto brief = eng_->Brief(ctx_, conv, "unknown-model");
  ASSERT_TRUE(brief) << brief.error().message();
  EXPECT_EQ(*brief, "## 목표\nx");
  auto req = provider_.Requests().at(0);
  EXPECT_THAT(req.body, HasSubstr("\"chat-model\""));
  EXPECT_THAT(req.body, HasSubstr("(…앞부분 생략…)\\n"));
  EXPECT_THAT(req.body, HasSubstr("어시스턴트:\\ntail-marker"));
  // The user's label stood ahead of the long text, so its absence shows that the transcript lost
  // its front and not its end.
  EXPECT_THAT(req.body, testing::Not(HasSubstr("사용자:")));
  EXPECT_THAT(req.body, HasSubstr("## 수용 기준"));
}

TEST(ChatLaneNoRegistry, FailsWithClientNotConfigured) {
  auto sink = std::make_shared<testkit::RecordingSink>();
  testkit::TempDir dir;
  std::shared_ptr<harness::Harness> hrn(fakes::NewFakeHarness().release());
  auto eng =
      Engine::New({}, hrn, nullptr, nullptr, dir.path.string(), std::make_shared<NoGate>(), sink);
  auto task = eng->RunChat(base::Context::Background(), "", "hi", "m", "", {}, std::nullopt);
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().message(), "chat client not configured");
  // The instruction is stored before the missing client ends the reply, so the failed turn still
  // shows what was asked.
  EXPECT_EQ(sink->Types(), (std::vector<std::string>{"user-instruction", "engine-marker"}));
  auto brief = eng->Brief(base::Context::Background(), {}, "m");
  ASSERT_FALSE(brief);
  EXPECT_EQ(brief.error().message(), "chat client not configured");
}

// Entries differ only in type and payload, so the order in the vector is the only order the
// rebuild can follow.
model::Entry Make(const std::string& type, const auto& payload) {
  auto e = model::NewEntry("t", 0, "x", type, payload, model::Time{});
  EXPECT_TRUE(e);
  return *e;
}

TEST(BuildChatHistory, RebuildsTextsAndToolCallsWithMadeUpIds) {
  model::ActivityPayload a1{.kind = "file-read", .detail = "a.txt", .status = "done"};
  a1.tool = "read_file";
  a1.args = "{\"path\":\"a.txt\"}";
  model::ActivityPayload a2{.kind = "file-read", .status = "failed"};
  a2.tool = "grep_files";
  a2.args = "{not json";
  // Without a tool name there is no call to rebuild, so this entry must vanish from the history.
  model::ActivityPayload no_tool{.kind = "file-read", .status = "done"};
  model::AssemblePayload running{.model = "m", .role = "review", .status = "running"};
  model::AssemblePayload done{
      .model = "m", .role = "review", .status = "done", .question = "q", .text = "answer"};
  std::vector<model::Entry> entries = {
      Make("user-instruction",
           model::UserInstructionPayload{"look", {"f.txt"}, {"attachments/f.txt"}}),
      Make("user-instruction", model::UserInstructionPayload{"", {"g.png"}, {}}),
      Make("activity", a1),
      Make("activity", no_tool),
      Make("activity", a2),
      Make("engine-marker", model::MarkerPayload{"chat-error", "x", std::nullopt}),
      Make("assemble", running),
      Make("assemble", done),
      Make("assistant-message", model::AssistantMessagePayload{"reply", {"x.txt"}}),
      Make("assistant-message", model::AssistantMessagePayload{"", {}}),
  };
  auto h = BuildChatHistory(entries);
  // Ten entries give seven messages: one for the first instruction, two for each of the two tool
  // activities, one for the finished assemble and one for the reply. The instruction with no text
  // and no saved file, the activity without a tool, the marker, the running assemble and the empty
  // reply give none.
  ASSERT_EQ(h.size(), 7u);
  EXPECT_EQ(h[0].role, "user");
  // The note names the saved path, "attachments/f.txt", not the attachment's own name "f.txt".
  EXPECT_EQ(h[0].content,
            "look\n\n[files still in the workspace from this message: attachments/f.txt]");
  EXPECT_EQ(h[1].role, "assistant");
  ASSERT_EQ(h[1].tool_calls.size(), 1u);
  EXPECT_EQ(h[1].tool_calls[0], (chat::ToolCall{"h1", "read_file", "{\"path\":\"a.txt\"}"}));
  EXPECT_EQ(h[2].role, "tool");
  EXPECT_EQ(h[2].tool_call_id, "h1");
  EXPECT_EQ(h[2].content,
            "(a.txt) (ran in an earlier turn; the output is not kept — call the tool again if "
            "you need current data)");
  // Stored arguments that are not valid JSON are replaced by an empty object.
  EXPECT_EQ(h[3].tool_calls.at(0), (chat::ToolCall{"h2", "grep_files", "{}"}));
  // This activity had no detail, so the leading parenthesised part is left out.
  EXPECT_EQ(h[4].content,
            "(ran in an earlier turn; the output is not kept — call the tool again if you need "
            "current data)");
  // A finished assemble answer enters the history as a user message, headed by its model, role and
  // status.
  EXPECT_EQ(h[5].role, "user");
  EXPECT_EQ(h[5].content, "[이전 협업 기록 · m · review · done]\nq\nanswer");
  EXPECT_EQ(h[6].content, "reply");
}

TEST(ChatLaneHelpers, SmallTexts) {
  // An empty detail marks a failed call: it is named by its path argument, or by the tool when
  // there is none.
  EXPECT_EQ(toolDetail("read_file", "{}", ""), "read_file (failed)");
  EXPECT_EQ(toolDetail("read_file", "{\"path\":\"a/b\"}", ""), "a/b (failed)");
  EXPECT_EQ(toolDetail("read_file", "{\"path\":\"a/b\"}", "d"), "d");
  EXPECT_EQ(countLines(""), 0);
  EXPECT_EQ(countLines("a\nb"), 2);
  // A final newline ends the last line and does not open another.
  EXPECT_EQ(countLines("a\nb\n"), 2);
  EXPECT_EQ(imageMime("x/Y.JPEG"), "image/jpeg");
  // Only the last extension counts, and its case does not matter.
  EXPECT_EQ(imageMime("a.png.txt"), "");
  EXPECT_EQ(imageMime("c:\\p\\q.webp"), "image/webp");
}

}  // namespace
}  // namespace dovrik::engine
