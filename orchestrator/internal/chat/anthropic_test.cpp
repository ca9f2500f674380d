/*
 * Tests request building on its own and then whole calls through the client. The body tests call
 * anthropicBody, anthropicImage and toolArgs directly and compare JSON. The client tests queue a
 * scripted answer on a fake provider, run Complete, and check the outcome; one of them also reads
 * back the recorded requests. An answer has to be queued before the call that uses it. Between
 * them they pin down that plain and streamed replies agree and that a broken stream keeps its
 * partial text.
 */
#include "chat/anthropic.h"

#include <gtest/gtest.h>

#include "fake_provider.h"
#include "testkit/result.h"

namespace dovrik::chat {
namespace {

using base::Json;

// Fills in the model and the messages only; each test adds streaming, tools or limits to the
// result.
Request Conversation(std::vector<Message> msgs) {
  Request req;
  req.model = "claude-sonnet-5";
  req.messages = std::move(msgs);
  return req;
}

// One conversation covers the merging rules. Two system messages, one of them at the very end,
// become one system text; two tool results in a row share one user turn; blank arguments turn into
// an empty object and blank output into the fixed text.
TEST(AnthropicBodyTest, TurnsSystemAndTools) {
  Request req = Conversation({
      {.role = "system", .content = "rule one"},
      {.role = "user", .content = "weather in two cities?"},
      {.role = "assistant",
       .content = "checking",
       .tool_calls = {{"t1", "weather", R"({"city":"Seoul"})"}, {"t2", "weather", ""}}},
      {.role = "tool", .content = "sunny", .tool_call_id = "t1"},
      {.role = "tool", .content = "  ", .tool_call_id = "t2"},
      {.role = "system", .content = "rule two"},
  });
  // The second tool has no parameters and must come out with an empty object schema.
  req.tools = {
      {"weather", "Looks it up", R"({"type":"object","properties":{"city":{"type":"string"}}})"},
      {"ping", "", ""}};
  auto body = anthropicBody(req, false);
  ASSERT_THAT(body, testkit::IsOk());
  Json want = Json::parse(R"json({
    "model": "claude-sonnet-5",
    "max_tokens": 16000,
    "system": "rule one\n\nrule two",
    "messages": [
      {"role": "user", "content": [{"type": "text", "text": "weather in two cities?"}]},
      {"role": "assistant", "content": [
        {"type": "text", "text": "checking"},
        {"type": "tool_use", "id": "t1", "name": "weather", "input": {"city": "Seoul"}},
        {"type": "tool_use", "id": "t2", "name": "weather", "input": {}}]},
      {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "t1", "content": "sunny"},
        {"type": "tool_result", "tool_use_id": "t2", "content": "(no output)"}]}],
    "tools": [
      {"name": "weather", "description": "Looks it up", "input_schema": {"type":"object","properties":{"city":{"type":"string"}}}},
      {"name": "ping", "description": "", "input_schema": {"type": "object", "properties": {}}}]
  })json");
  // The whole body is compared, so a stray key such as "stream" or "tool_choice" would fail the
  // test as well.
  EXPECT_EQ(*body, want);
}

// The rows pair the stream flag with the limit: unset gives 16000 or 64000, while an explicit 500
// holds in both modes. The last two rows show that tool_choice needs both ToolChoiceNone and at
// least one tool. The image checks after the loop stand apart from the table.
TEST(AnthropicBodyTest, LimitsToolChoiceImagesAndExtra) {
  struct Case {
    std::string name;
    bool stream;
    int max_tokens;
    bool tools;
    bool none;
    Json want_max;
    bool want_choice;
  };
  std::vector<Case> cases = {
      {"plain default", false, 0, false, false, 16000, false},
      {"stream default", true, 0, false, false, 64000, false},
      {"explicit plain", false, 500, false, false, 500, false},
      {"explicit stream", true, 500, false, false, 500, false},
      {"none with tools", false, 0, true, true, 16000, true},
      {"none without tools", false, 0, false, true, 16000, false},
  };
  for (const auto& c : cases) {
    Request req = Conversation({{.role = "user", .content = "hi"}});
    req.max_tokens = c.max_tokens;
    req.ToolChoiceNone = c.none;
    if (c.tools) req.tools = {{"t", "d", R"({"type":"object"})"}};
    // These keys must appear at the top level of the body with their values unchanged.
    req.Extra = {{"thinking", Json{{"type", "adaptive"}}},
                 {"output_config", Json{{"effort", "max"}}}};
    // Set so that the check below can show this field is not copied into the body.
    req.reasoning_effort = "high";
    auto body = anthropicBody(req, c.stream);
    ASSERT_TRUE(body) << c.name;
    EXPECT_EQ((*body)["max_tokens"], c.want_max) << c.name;
    EXPECT_EQ(body->contains("tool_choice"), c.want_choice) << c.name;
    if (c.want_choice) {
      EXPECT_EQ((*body)["tool_choice"], (Json{{"type", "none"}}));
    }
    EXPECT_EQ(body->contains("tools"), c.tools) << c.name;
    EXPECT_EQ(body->contains("stream"), c.stream) << c.name;
    EXPECT_EQ((*body)["thinking"], (Json{{"type", "adaptive"}})) << c.name;
    EXPECT_EQ((*body)["output_config"], (Json{{"effort", "max"}})) << c.name;
    EXPECT_FALSE(body->contains("reasoning_effort")) << c.name;
  }

  // The blank text beside the image adds no text block, so the turn holds the image alone.
  auto img = anthropicBody(
      Conversation({{.role = "user", .content = " ", .images = {"data:image/png;base64,iVBO"}}}),
      false);
  ASSERT_TRUE(img);
  EXPECT_EQ(
      (*img)["messages"][0]["content"],
      Json::parse(
          R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}}])"));

  EXPECT_EQ(
      anthropicImage("https://x.test/a.png"),
      Json::parse(R"({"type":"image","source":{"type":"url","url":"https://x.test/a.png"}})"));
  // In order: no base64 marker, an empty media type, no comma, a scheme other than http or https,
  // and no scheme at all.
  for (const char* bad : {"data:image/png,iVBO", "data:;base64,iVBO", "data:image/png;base64",
                          "ftp://x/a.png", "a.png"}) {
    EXPECT_TRUE(anthropicImage(bad).is_null()) << bad;
  }
}

// The first case has an assistant turn ahead of the user's, the second leaves no turns because
// system text is not one, and in the third the only user message has neither text nor a usable
// image.
TEST(AnthropicBodyTest, ConversationMustStartWithAUserTurn) {
  std::vector<std::vector<Message>> bad = {
      {{.role = "system", .content = "s"},
       {.role = "assistant", .content = "hello"},
       {.role = "user", .content = "x"}},
      {{.role = "system", .content = "only system"}},
      {{.role = "user", .content = "", .images = {"data:image/png,nobase64"}}},
  };
  for (const auto& msgs : bad) {
    auto body = anthropicBody(Conversation(msgs), false);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), "conversation must start with a user turn");
  }
}

// Valid arguments come back as the same text; empty, blank and cut-off JSON fall back to the
// object.
TEST(AnthropicBodyTest, ToolArgsFallBackToAnEmptyObject) {
  EXPECT_EQ(toolArgs(R"({"a":1})"), R"({"a":1})");
  EXPECT_EQ(toolArgs(""), "{}");
  EXPECT_EQ(toolArgs("  "), "{}");
  EXPECT_EQ(toolArgs(R"({"a":)"), "{}");
}

// Each test gets its own fake provider and a client pointed at it, so queued answers and recorded
// requests do not carry over from one test to the next.
class AnthropicClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    // The base URL ends in a slash on purpose: the later check for the path "/v1/messages" then
    // also covers the trimming of that slash.
    auto c = NewAnthropicClient("ak-test", fake_.BaseURL() + "/v1/");
    ASSERT_TRUE(c);
    client_ = *c;
  }
  fakes::FakeProvider fake_;
  std::shared_ptr<AnthropicClient> client_;
};

// A reply with thinking, text and one tool call, so that it yields three blocks of different
// kinds.
fakes::ModelReply ThinkingReply() {
  fakes::ModelReply r;
  r.thinking = "Let me think about Seoul.";
  r.signature = "sig-123==";
  r.text = "Looking it up.";
  r.tool_calls = {{"toolu_1", "weather", R"({"city":"Seoul"})"}};
  r.usage = fakes::FakeUsage{1000, 50, 600, 0, 100};  // 300 fresh + 600 read + 100 written
  r.model = "claude-sonnet-5-20260101";
  return r;
}

// The same reply is served plain and as a stream, and both must give equal content, calls, usage
// and blocks. A second call then checks that those blocks survive the way back to the provider.
TEST_F(AnthropicClientTest, PlainAndStreamedRepliesKeepTheProvidersBlocks) {
  for (bool stream : {false, true}) {
    fake_.Enqueue(fakes::Reply(ThinkingReply()));
    std::string streamed;
    Request req = Conversation({{.role = "user", .content = "weather?"}});
    // Setting the callback is what makes the client ask for a stream.
    if (stream) req.OnDelta = [&](std::string_view s) { streamed += s; };
    Outcome out = client_->Complete(base::Context::Background(), req);
    ASSERT_TRUE(out.ok()) << out.error->message();
    const Reply& r = *out.reply;
    EXPECT_EQ(r.Content, "Looking it up.") << stream;
    if (stream) {
      EXPECT_EQ(streamed, "Looking it up.");
    }
    ASSERT_EQ(r.ToolCalls.size(), 1u);
    EXPECT_EQ(r.ToolCalls[0], (ToolCall{"toolu_1", "weather", R"({"city":"Seoul"})"}));
    // The client adds the three input counts together again to reach 1000 and reports the 600 read
    // from the cache as the third value.
    EXPECT_EQ(r.Usage, (model::TokenUsage{1000, 50, 600})) << stream;
    EXPECT_EQ(r.ReasoningTokens, 0);
    EXPECT_EQ(r.FinishReason, "tool_calls");
    EXPECT_EQ(r.Model, "claude-sonnet-5-20260101");
    EXPECT_EQ(r.Streamed, stream);
    ASSERT_EQ(r.Blocks.size(), 3u) << stream;
    // Both sides are parsed before they are compared, so the order of keys in the stored text does
    // not matter here.
    EXPECT_EQ(
        Json::parse(r.Blocks[0]),
        Json::parse(
            R"({"type":"thinking","thinking":"Let me think about Seoul.","signature":"sig-123=="})"));
    EXPECT_EQ(Json::parse(r.Blocks[1]), Json::parse(R"({"type":"text","text":"Looking it up."})"));
    EXPECT_EQ(
        Json::parse(r.Blocks[2]),
        Json::parse(
            R"({"type":"tool_use","id":"toolu_1","name":"weather","input":{"city":"Seoul"}})"));

    auto rec = fake_.Requests().back();
    EXPECT_EQ(rec.path, "/v1/messages");
    EXPECT_EQ(rec.Header("x-api-key"), "ak-test");
    EXPECT_EQ(rec.Header("anthropic-version"), "2023-06-01");
    // The header must be there for the streamed call and absent, or at least different, for the
    // plain one.
    EXPECT_EQ(rec.Header("accept") == "text/event-stream", stream);

    // The blocks go back verbatim in the next request, replacing the text and tool calls.
    fake_.Enqueue(fakes::TextReply("done"));
    // This request has no callback, so it is a plain call in both rounds. If the client rebuilt
    // the turn from its text, "ignored" would show up in the recorded body.
    Request next = Conversation(
        {{.role = "user", .content = "weather?"},
         {.role = "assistant", .content = "ignored", .tool_calls = r.ToolCalls, .Blocks = r.Blocks},
         {.role = "tool", .content = "sunny", .tool_call_id = "toolu_1"}});
    ASSERT_TRUE(client_->Complete(base::Context::Background(), next).ok());
    Json sent = fake_.Requests().back().Json();
    Json blocks = Json::array();
    for (const auto& b : r.Blocks) blocks.push_back(Json::parse(b));
    EXPECT_EQ(sent["messages"][1], (Json{{"role", "assistant"}, {"content", blocks}}));
  }
}

// Feeds raw events so that each case controls exactly what arrives and where the stream ends.
// Reply and error are checked side by side, because a failed stream returns both.
TEST_F(AnthropicClientTest, StreamEdgeCases) {
  // The input counts add up to 40 + 10 + 5 = 55, the figure the cases expect, with 10 as the part
  // read from the cache.
  const std::string start =
      R"({"type":"message_start","message":{"model":"claude-x","usage":{"input_tokens":40,"output_tokens":1,"cache_read_input_tokens":10,"cache_creation_input_tokens":5}}})";
  // Without a model in the event, the reply must name the requested one.
  const std::string start_no_model =
      R"({"type":"message_start","message":{"usage":{"input_tokens":40,"output_tokens":1}}})";
  const std::string text0 =
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"He"}})";
  const std::string delta0 =
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"llo"}})";
  // No start event opens index 5, so this text must reach neither the reply nor the callback.
  const std::string stray =
      R"({"type":"content_block_delta","index":5,"delta":{"type":"text_delta","text":"lost"}})";
  const std::string tool1 =
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu","name":"f"}})";
  // The piece is only the beginning of a JSON object, so a stream that ends after it leaves
  // arguments that do not parse.
  const std::string tool1_delta =
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})";
  // The input count of 0 must not wipe out the 40 from the start event, while the output count
  // goes from 1 to 9.
  const std::string end_delta =
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9,"input_tokens":0}})";
  const std::string stop = R"({"type":"message_stop"})";
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::string want_content;
    std::string want_model;
    model::TokenUsage want_usage;
    std::string want_finish;
    std::size_t want_calls;
    std::string want_error;
  };
  std::vector<Case> cases = {
      {"whole",
       {start, text0, delta0, stray, end_delta, stop},
       "Hello",
       "claude-x",
       {55, 9, 10},
       "stop",
       0,
       ""},
      {"no model named",
       {start_no_model, text0, end_delta, stop},
       "He",
       "claude-sonnet-5",
       {40, 9, 0},
       "stop",
       0,
       ""},
      {"error event keeps the partial reply",
       {start, text0, tool1, tool1_delta,
        R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"},
       "He",
       "claude-x",
       {55, 1, 10},
       "",
       1,
       "anthropic chat stream: overloaded_error: busy"},
      {"cut before the end",
       {start, text0, delta0},
       "Hello",
       "claude-x",
       {55, 1, 10},
       "",
       0,
       "anthropic chat stream: stream ended before message_stop"},
      {"payload that is not JSON",
       {start, text0, "{oops"},
       "He",
       "claude-x",
       {55, 1, 10},
       "",
       0,
       "anthropic chat stream: invalid event: {oops"},
  };
  for (const auto& c : cases) {
    fake_.Enqueue(fakes::RawSSE(c.events));
    std::string streamed;
    Request req = Conversation({{.role = "user", .content = "go"}});
    req.OnDelta = [&](std::string_view s) { streamed += s; };
    Outcome out = client_->Complete(base::Context::Background(), req);
    // A reply is required in the failing cases too, and the checks below read through it.
    ASSERT_TRUE(out.reply) << c.name;
    EXPECT_EQ(out.reply->Content, c.want_content) << c.name;
    // The callback must have seen the same text as the reply holds, including the "He" that came
    // with the start event.
    EXPECT_EQ(streamed, c.want_content) << c.name;
    EXPECT_EQ(out.reply->Model, c.want_model) << c.name;
    EXPECT_EQ(out.reply->Usage, c.want_usage) << c.name;
    EXPECT_EQ(out.reply->FinishReason, c.want_finish) << c.name;
    ASSERT_EQ(out.reply->ToolCalls.size(), c.want_calls) << c.name;
    if (c.want_calls > 0) {
      EXPECT_EQ(out.reply->ToolCalls[0].args, "{}") << c.name;  // still incomplete JSON
    }
    if (c.want_error.empty()) {
      // The message after the check is evaluated only when the check fails, and by then an error
      // is present.
      EXPECT_TRUE(out.ok()) << c.name << ": " << out.error->message();
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error->message(), c.want_error) << c.name;
      // A failure inside the stream must not be classed as a key failure.
      EXPECT_FALSE(keyFailure(*out.error));
    }
  }
}

// Here the fake builds the event stream itself from a reply with an error set on it. The text sent
// before the error must survive, and the finish reason stays empty because no stop reason arrived.
TEST_F(AnthropicClientTest, ErrorEventFromTheFakeKeepsTheTextSoFar) {
  fakes::ModelReply r;
  r.text = "partial answer";
  r.stream_error = fakes::ErrorReply{"Overloaded", "overloaded_error", ""};
  fake_.Enqueue(fakes::Reply(r));
  Request req = Conversation({{.role = "user", .content = "go"}});
  // A callback that does nothing is enough to select streaming.
  req.OnDelta = [](std::string_view) {};
  Outcome out = client_->Complete(base::Context::Background(), req);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "anthropic chat stream: overloaded_error: Overloaded");
  ASSERT_TRUE(out.reply);
  EXPECT_EQ(out.reply->Content, "partial answer");
  EXPECT_TRUE(out.reply->FinishReason.empty());
}

// The last row has no translation and must come through as it is.
TEST_F(AnthropicClientTest, StopReasonsAreTranslated) {
  struct Case {
    std::string stop, want;
  };
  for (const auto& c : std::vector<Case>{{"end_turn", "stop"},
                                         {"stop_sequence", "stop"},
                                         {"tool_use", "tool_calls"},
                                         {"max_tokens", "length"},
                                         {"model_context_window_exceeded", "length"},
                                         {"refusal", "content_filter"},
                                         {"pause_turn", "pause_turn"}}) {
    // The stop reason is spliced into a minimal body; an empty content list and an empty usage
    // object still make a valid reply.
    fake_.Enqueue(fakes::RawBody(
        200, R"({"model":"m","stop_reason":")" + c.stop + R"(","content":[],"usage":{}})"));
    Outcome out = client_->Complete(base::Context::Background(),
                                    Conversation({{.role = "user", .content = "go"}}));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.reply->FinishReason, c.want) << c.stop;
  }
}

// The 201 row shows that a success code other than 200 is an error as well. No case returns a
// reply, and ProviderError must still be reachable through the added prefix. Only the 401 and 429
// rows count as key failures.
TEST_F(AnthropicClientTest, HTTPFailures) {
  struct Case {
    fakes::Step step;
    std::string want;
    bool key_failure;
  };
  std::vector<Case> cases = {
      {fakes::Error(401, "invalid x-api-key", "authentication_error"),
       "anthropic chat: 인증이 거절됐어요(401): invalid x-api-key — 미렐 로그인 상태나 API 키를 "
       "확인해 주세요",
       true},
      {fakes::Error(529, "Overloaded", "overloaded_error"), "anthropic chat: HTTP 529: Overloaded",
       false},
      {fakes::Error(429, "rate limited", "rate_limit_error"),
       "anthropic chat: HTTP 429: rate limited", true},
      {fakes::RawBody(201, "{}"), "anthropic chat: HTTP 201: {}", false},
  };
  for (const auto& c : cases) {
    fake_.Enqueue(c.step);
    Outcome out = client_->Complete(base::Context::Background(),
                                    Conversation({{.role = "user", .content = "go"}}));
    ASSERT_FALSE(out.ok());
    EXPECT_FALSE(out.reply);
    EXPECT_EQ(out.error->message(), c.want);
    EXPECT_EQ(keyFailure(*out.error), c.key_failure) << c.want;
    ASSERT_NE(out.error->As<ProviderError>(), nullptr);
  }
  // The status is fine but the body does not parse, so the error names the decode step. Only the
  // start of the message is checked, as the rest is the parser's own wording.
  fake_.Enqueue(fakes::RawBody(200, "not json"));
  Outcome out = client_->Complete(base::Context::Background(),
                                  Conversation({{.role = "user", .content = "go"}}));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error->message().starts_with("anthropic chat: decode: ")) << out.error->message();

  // This fails while the body is being built, before a request is opened, so no answer is queued
  // for it.
  auto bad = client_->Complete(base::Context::Background(),
                               Conversation({{.role = "assistant", .content = "x"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error->message(), "anthropic chat: conversation must start with a user turn");
  EXPECT_FALSE(NewAnthropicClient("", "http://x"));
}

}  // namespace
}  // namespace dovrik::chat
