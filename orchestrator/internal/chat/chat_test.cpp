/*
 * Checks key failover, error texts, the model registry, the JSON forms and the demo reply without
 * touching the network. StubClient returns a prepared Outcome and counts its calls, which lets the
 * failover tests see whether the second client was reached. HTTPFailure builds its errors through
 * the real MakeProviderError and humanizeAPIError, so those tests also depend on the status
 * surviving in the cause chain. The text and JSON tests compare exact strings, so a change of
 * wording or key order fails them.
 */
#include "chat/chat.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/json.h"

namespace dovrik::chat {
namespace {

// A client with a fixed outcome that counts its calls.
class StubClient : public Client {
 public:
  explicit StubClient(Outcome o) : out_(std::move(o)) {}
  Outcome Complete(const base::Context&, const Request&) const override {
    calls++;
    return out_;
  }
  // Mutable because Complete is const, and public so that tests can read the count directly.
  mutable std::atomic<int> calls{0};

 private:
  Outcome out_;
};

// Adds an outer "deepseek chat" wrap to the humanized error, so keyFailure must look through two
// layers. Status 403 with "no" reads "deepseek chat: HTTP 403: no".
Outcome HTTPFailure(int status, std::string message, std::optional<Reply> reply = std::nullopt) {
  ProviderError pe;
  pe.StatusCode = status;
  pe.Message = std::move(message);
  return Outcome{std::move(reply),
                 base::Wrapf(humanizeAPIError(MakeProviderError(pe)), "deepseek chat")};
}

Outcome Success(std::string text) {
  Reply r;
  r.Content = std::move(text);
  return Outcome{r, std::nullopt};
}

// Varies one condition at a time: the status, the output already produced, the cancelled context,
// and an error with no ProviderError in its chain.
TEST(FailoverTest, MovesOnOnlyForARefusedKeyThatProducedNothing) {
  Reply partial;
  partial.Content = "half";
  Reply tokens_only;
  // Prompt tokens alone, with no text, make the sum 12 rather than 0, which is enough to stop the
  // failover.
  tokens_only.Usage.prompt = 12;
  struct Case {
    std::string name;
    Outcome first;
    bool cancelled;
    bool second_called;
  };
  std::vector<Case> cases = {
      {"401 without output", HTTPFailure(401, "bad key"), false, true},
      {"403 with an empty reply", HTTPFailure(403, "no", Reply{}), false, true},
      {"429 without output", HTTPFailure(429, "slow down"), false, true},
      {"500", HTTPFailure(500, "boom"), false, false},
      {"429 after streamed text", HTTPFailure(429, "slow down", partial), false, false},
      {"429 after tokens were counted", HTTPFailure(429, "slow down", tokens_only), false, false},
      {"401 on a cancelled context", HTTPFailure(401, "bad key"), true, false},
      {"transport failure", Outcome{std::nullopt, base::Error("deepseek chat: connection refused")},
       false, false},
  };
  for (const auto& c : cases) {
    // New stubs for each case, so the call counts start at zero.
    auto first = std::make_shared<StubClient>(c.first);
    auto second = std::make_shared<StubClient>(Success("from second"));
    Failover f({first, second});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before the call. The stub ignores the context, so the first client still runs
    // once, and the check after its failure stops the second.
    if (c.cancelled) cancel();
    Outcome out = f.Complete(ctx, Request{});
    EXPECT_EQ(first->calls, 1) << c.name;
    EXPECT_EQ(second->calls, c.second_called ? 1 : 0) << c.name;
    if (c.second_called) {
      ASSERT_TRUE(out.ok()) << c.name;
      EXPECT_EQ(out.reply->Content, "from second");
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      // When the second client is not tried, the first outcome must come back as it was, including
      // whether it carried a partial reply.
      EXPECT_EQ(out.error->message(), c.first.error->message()) << c.name;
      EXPECT_EQ(out.reply.has_value(), c.first.reply.has_value()) << c.name;
    }
  }
}

// With both keys refused, the last client's outcome is returned even though it is a key failure,
// and the first error does not appear in the text.
TEST(FailoverTest, BothKeysRefusedGivesTheSecondError) {
  auto first = std::make_shared<StubClient>(HTTPFailure(403, "first refused"));
  auto second = std::make_shared<StubClient>(HTTPFailure(403, "second refused"));
  Outcome out = Failover({first, second}).Complete(base::Context::Background(), Request{});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "deepseek chat: HTTP 403: second refused");
  EXPECT_TRUE(keyFailure(*out.error));
}

// Rows with an empty message make humanizeAPIError fall back to the body. They cover blank bodies,
// long text, JSON of the expected and of other shapes, and masking of a key value.
TEST(HumanizeTest, ProviderFailuresBecomeTextsForPeople) {
  std::string long_body(500, 'x');
  std::string korean;
  // The 200-byte limit falls inside a character here: 66 characters take 198 bytes and a 67th
  // would need 201, so the expected text keeps 198 bytes.
  for (int i = 0; i < 100; ++i) korean += "가";  // 300 bytes, 3 per character
  struct Case {
    int status;
    std::string message;
    std::string body;
    std::string want;
  };
  std::vector<Case> cases = {
      {401, "bad key", "",
       "인증이 거절됐어요(401): bad key — 미렐 로그인 상태나 API 키를 확인해 주세요"},
      {503, "", "", "HTTP 503: 응답 본문 없음"},
      {503, "", "  \n ", "HTTP 503: 응답 본문 없음"},
      {500, "", long_body, "HTTP 500: " + std::string(200, 'x') + "…"},
      {500, "", korean, "HTTP 500: " + korean.substr(0, 198) + "…"},
      {429, "", R"({"detail":"quota"})", "HTTP 429: quota"},
      {400, "", R"({"error":{"message":"bad field"}})", "HTTP 400: bad field"},
      {400, "", R"({"error":"flat text"})", R"(HTTP 400: {"error":"flat text"})"},
      {400, "", R"({"detail":7,"error":{"message":"m"}})",
       R"(HTTP 400: {"detail":7,"error":{"message":"m"}})"},
      {400, "", "invalid api_key=abc123 given", "HTTP 400: invalid api_key=[가림] given"},
  };
  for (const auto& c : cases) {
    ProviderError pe;
    pe.StatusCode = c.status;
    pe.Message = c.message;
    pe.Body = c.body;
    base::Error e = humanizeAPIError(MakeProviderError(pe));
    EXPECT_EQ(e.message(), c.want) << c.status << " " << c.body;
    // The typed error must still be reachable after the rewording; the assert also guards the
    // dereference on the next line.
    ASSERT_NE(e.As<ProviderError>(), nullptr);
    EXPECT_EQ(e.As<ProviderError>()->StatusCode, c.status);
  }
}

TEST(HumanizeTest, OtherErrorsPassUnchanged) {
  base::Error plain("deepseek chat: connection refused");
  EXPECT_EQ(humanizeAPIError(plain).message(), plain.message());
  // StatusCode keeps its default of 0, so the error does hold a ProviderError but must still come
  // back with its text unchanged.
  ProviderError zero;
  base::Error e = MakeProviderError(zero);
  EXPECT_EQ(humanizeAPIError(e).message(), e.message());
  EXPECT_FALSE(keyFailure(plain));
}

// Two refused calls sit between two accepted ones, so the later checks also show that a refusal
// leaves no trace.
TEST(RegistryTest, FirstRegistrationWinsAndUnknownIdsFallBack) {
  Registry reg;
  auto demo = std::make_shared<DemoClient>();
  EXPECT_TRUE(reg.Register(ModelInfo{.id = "a", .label = "Model A", .vision = true}, demo));
  // The duplicate carries another label and no vision; the checks on "a" below would fail if it
  // replaced the first entry.
  EXPECT_FALSE(reg.Register(ModelInfo{.id = "a", .label = "Other"}, demo));
  EXPECT_FALSE(reg.Register(ModelInfo{.id = "b", .label = "No client"}, nullptr));
  EXPECT_TRUE(reg.Register(ModelInfo{.id = "c", .label = "Model C"}, demo));
  EXPECT_EQ(reg.DefaultID(), "a");
  EXPECT_EQ(reg.LabelFor("a"), "Model A");
  EXPECT_EQ(reg.LabelFor("zzz"), "zzz");
  EXPECT_TRUE(reg.VisionFor("a"));
  EXPECT_FALSE(reg.VisionFor("zzz"));
  // Only "a" and "c" were accepted.
  EXPECT_EQ(reg.models().size(), 2u);
  // A refused registration must not leave a client behind either.
  EXPECT_EQ(reg.ClientFor("b"), nullptr);
  EXPECT_NE(reg.ClientFor("c"), nullptr);
}

TEST(ModelInfoTest, JSONLeavesOutEmptyMembers) {
  ModelInfo bare{.id = "m", .label = "M"};
  // "vision" is written even when false, while the other members at their defaults disappear.
  EXPECT_EQ(base::DumpCompact(base::OrderedJson(bare)), R"({"id":"m","label":"M","vision":false})");
  // Video stays false among otherwise filled members, so its key must be missing from the expected
  // text.
  ModelInfo full{.id = "m",
                 .label = "M",
                 .vision = true,
                 .audio = true,
                 .video = false,
                 .context_window = 128000,
                 .source = "byok",
                 .provider = "openai",
                 .unverified = true,
                 .reasoning = model::ReasoningSpec{{"off", "high"}, "high"}};
  EXPECT_EQ(
      base::DumpCompact(base::OrderedJson(full)),
      R"({"id":"m","label":"M","vision":true,"audio":true,"context_window":128000,"source":"byok",)"
      R"("provider":"openai","unverified":true,"reasoning":{"levels":["off","high"],"default":"high"}})");
}

// Writes a request with a user, an assistant and a tool message, compares the exact text, then
// reads it back.
TEST(MessageJSONTest, ConversationsRoundTrip) {
  Request req;
  req.model = "m";
  req.messages = {{.role = "user", .content = "hi", .images = {"https://x.test/a.png"}},
                  {.role = "assistant",
                   .content = "",
                   .tool_calls = {{"c1", "f", R"({"a":[1,2]})"}},
                   .Blocks = {R"({"type":"thinking"})"}},
                  {.role = "tool", .content = "out", .tool_call_id = "c1"}};
  req.tools = {{"f", "does f", R"({"type":"object"})"}};
  // Extra is filled, as is Blocks on the assistant message, to prove that neither reaches the
  // text.
  req.Extra = {{"thinking", base::Json{{"type", "disabled"}}}};
  std::string text = base::DumpCompact(base::OrderedJson(req));
  EXPECT_EQ(
      text,
      R"({"model":"m","messages":[{"role":"user","content":"hi","images":["https://x.test/a.png"]},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"f","args":{"a":[1,2]}}]},)"
      R"({"role":"tool","content":"out","tool_call_id":"c1"}],)"
      R"("tools":[{"name":"f","description":"does f","parameters":{"type":"object"}}]})");
  Request back;
  from_json(base::OrderedJson::parse(text), back);
  EXPECT_EQ(back.messages.size(), 3u);
  // The arguments return as the same raw text after being embedded as a JSON value: {"a":[1,2]}
  // has no spaces to lose.
  EXPECT_EQ(back.messages[1].tool_calls[0], (ToolCall{"c1", "f", R"({"a":[1,2]})"}));
  EXPECT_EQ(back.messages[0].images, req.messages[0].images);
  EXPECT_EQ(back.tools[0].parameters, R"({"type":"object"})");
  // Blocks was set in req, but it was not written, so the copy read back has none.
  EXPECT_TRUE(back.messages[1].Blocks.empty());
}

// OnDelta is set, which asks for streaming, yet the callback count must stay 0 and the text must
// come in the reply alone.
TEST(DemoClientTest, AnswersTheFixedTextWithoutStreaming) {
  int deltas = 0;
  Request req;
  req.OnDelta = [&](std::string_view) { deltas++; };
  Outcome out = DemoClient().Complete(base::Context::Background(), req);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.reply->Content, DemoReplyText);
  EXPECT_EQ(deltas, 0);
  EXPECT_TRUE(out.reply->FinishReason.empty());
}

}  // namespace
}  // namespace dovrik::chat
