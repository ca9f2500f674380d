/*
 * Runs the chat-completions client against a local fake provider and checks both directions: what
 * was sent, from the requests the fake recorded, and what came back in the Outcome. Most tests
 * queue one or more scripted replies, call Complete and then compare. Table-driven tests queue a
 * reply right before each call, so the order of Enqueue and Complete matters. Together they cover
 * request bodies, model renaming, stream assembly, broken streams, HTTP errors, cancellation and
 * failover between keys.
 */
#include "chat/openai.h"

#include <thread>

#include <gtest/gtest.h>

#include "fake_provider.h"

namespace dovrik::chat {
namespace {

using namespace std::chrono_literals;
using base::Json;

class OpenAIClientTest : public ::testing::Test {
 protected:
  // The base URL ends in a slash on purpose: the path check in the first test would see a double
  // slash if the constructor stopped trimming it.
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    auto c = NewDeepSeekClientWithHTTP("sk-test", fake_.BaseURL() + "/v1/");
    ASSERT_TRUE(c);
    client_ = *c;
  }
  // Gives a null value when nothing was recorded, so a test that calls it fails on its comparisons
  // instead of reading from an empty list.
  Json LastBody() {
    auto reqs = fake_.Requests();
    return reqs.empty() ? Json() : reqs.back().Json();
  }
  fakes::FakeProvider fake_;
  std::shared_ptr<DeepSeekClient> client_;
};

// One message for each shape the body builder treats differently: plain text, images without text,
// tool calls without content, and a tool result tied to its call by id. The second tool has no
// description, so that key must be missing on the wire.
Request WeatherRequest() {
  Request req;
  req.model = "deepseek-v4-pro";
  req.messages = {
      {.role = "system", .content = "be brief"},
      {.role = "user",
       .content = "",
       .images = {"data:image/png;base64,AAAA", "https://x.test/a.png"}},
      {.role = "assistant", .tool_calls = {{"call_1", "weather", R"({"city":"Seoul"})"}}},
      {.role = "tool", .content = "sunny", .tool_call_id = "call_1"},
  };
  req.tools = {{"weather", "Looks up the weather", R"({"type":"object"})"}, {"noop", "", R"({})"}};
  req.reasoning_effort = "high";
  return req;
}

TEST_F(OpenAIClientTest, PlainRequestWireAndReply) {
  fakes::ModelReply r;
  r.text = "It is sunny.";
  r.tool_calls = {{"call_9", "weather", R"({"city":"Busan"})"}};
  // The assertions below show where the numbers land: 100 prompt, 20 completion and 60 cached
  // tokens in Usage, and 7 in ReasoningTokens.
  r.usage = fakes::FakeUsage{100, 20, 60, 7, 0};
  // Differs from the requested name, to show that a name outside the alias rule is reported as the
  // provider gave it.
  r.model = "deepseek-v4-pro-0301";
  fake_.Enqueue(fakes::Reply(r));

  Request req = WeatherRequest();
  Outcome out = client_->Complete(base::Context::Background(), req);
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.reply->Content, "It is sunny.");
  ASSERT_EQ(out.reply->ToolCalls.size(), 1u);
  EXPECT_EQ(out.reply->ToolCalls[0], (ToolCall{"call_9", "weather", R"({"city":"Busan"})"}));
  EXPECT_EQ(out.reply->Usage, (model::TokenUsage{100, 20, 60}));
  EXPECT_EQ(out.reply->ReasoningTokens, 7);
  EXPECT_EQ(out.reply->FinishReason, "tool_calls");
  EXPECT_EQ(out.reply->Model, "deepseek-v4-pro-0301");
  EXPECT_FALSE(out.reply->Streamed);

  auto rec = fake_.Requests().back();
  EXPECT_EQ(rec.path, "/v1/chat/completions");
  EXPECT_EQ(rec.Header("authorization"), "Bearer sk-test");
  EXPECT_EQ(rec.Header("accept"), "application/json");
  EXPECT_EQ(rec.Header("content-type"), "application/json");
  // Compared as parsed values, so member order plays no part here; the whole body must match,
  // which also catches keys that should have been left out.
  Json want = Json::parse(R"({
    "model": "deepseek-v4-pro",
    "messages": [
      {"role": "system", "content": "be brief"},
      {"role": "user", "content": [
        {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}},
        {"type": "image_url", "image_url": {"url": "https://x.test/a.png"}}]},
      {"role": "assistant", "tool_calls": [
        {"id": "call_1", "type": "function", "function": {"name": "weather", "arguments": "{\"city\":\"Seoul\"}"}}]},
      {"role": "tool", "content": "sunny", "tool_call_id": "call_1"}],
    "tools": [
      {"type": "function", "function": {"name": "weather", "description": "Looks up the weather", "parameters": {"type": "object"}}},
      {"type": "function", "function": {"name": "noop", "parameters": {}}}],
    "reasoning_effort": "high"
  })");
  EXPECT_EQ(rec.Json(), want);
  // Members in name order, no HTML escaping, no trailing newline.
  EXPECT_TRUE(rec.body.starts_with(R"({"messages":)")) << rec.body;
  // An exact check on the raw bytes, which the comparison of parsed values cannot make.
  EXPECT_NE(rec.body.back(), '\n');
}

// Checks only selected keys of the body, since the full shape is covered by the plain request
// test.
TEST_F(OpenAIClientTest, ExtraToolChoiceNoneAndTokenLimits) {
  struct Case {
    std::string model;
    int max_tokens;
    bool none;
    std::map<std::string, Json> extra;
    // Keys that must be present with these values; other keys in the body are ignored.
    Json want_subset;
    std::vector<std::string> absent;
  };
  // The first two cases form a pair: an unrelated Extra key leaves reasoning_effort at "high",
  // while an Extra reasoning_effort replaces it with "max". The third drops the tools through
  // ToolChoiceNone, and the last two check which limit key the model name selects.
  std::vector<Case> cases = {
      {"deepseek-v4-flash",
       0,
       false,
       {{"thinking", Json{{"type", "disabled"}}}},
       {{"thinking", {{"type", "disabled"}}}, {"reasoning_effort", "high"}},
       {"max_tokens"}},
      {"deepseek-v4-flash",
       0,
       false,
       {{"reasoning_effort", "max"}},
       {{"reasoning_effort", "max"}},
       {}},
      {"deepseek-v4-flash",
       500,
       true,
       {},
       {{"max_tokens", 500}},
       {"tools", "tool_choice", "max_completion_tokens"}},
      {"gpt-5.5", 500, false, {}, {{"max_completion_tokens", 500}}, {"max_tokens"}},
      {"o3-mini", 64, false, {}, {{"max_completion_tokens", 64}}, {"max_tokens"}},
  };
  for (const auto& c : cases) {
    fake_.Enqueue(fakes::TextReply("ok"));
    Request req = WeatherRequest();
    req.model = c.model;
    req.max_tokens = c.max_tokens;
    req.ToolChoiceNone = c.none;
    req.Extra = c.extra;
    Outcome out = client_->Complete(base::Context::Background(), req);
    ASSERT_TRUE(out.ok()) << out.error->message();
    Json body = LastBody();
    // On this non-const body, operator[] gives null for a missing key, so an absent key shows up
    // as a failed comparison.
    for (const auto& [k, v] : c.want_subset.items()) EXPECT_EQ(body[k], v) << c.model << " " << k;
    for (const auto& k : c.absent) EXPECT_FALSE(body.contains(k)) << c.model << " " << k;
    if (!c.none) {
      EXPECT_EQ(body["tools"].size(), 2u);
    }
  }
}

// Only the first case is the alias. The third has the same reported name but another requested
// model, so the reported name goes straight into Model and ReportedModel stays empty.
TEST_F(OpenAIClientTest, RenamingRuleForTheFlashAlias) {
  struct Case {
    std::string requested, reported, want_model, want_reported;
  };
  std::vector<Case> cases = {
      {"deepseek-v4-flash", "deepseek-flash", "deepseek-v4-flash", "deepseek-flash"},
      {"deepseek-v4-flash", "deepseek-v4-flash", "deepseek-v4-flash", ""},
      {"deepseek-v4-pro", "deepseek-flash", "deepseek-flash", ""},
  };
  for (const auto& c : cases) {
    // Plain and streamed replies learn the model name in different code, so each case runs through
    // both.
    for (bool stream : {false, true}) {
      fakes::ModelReply r;
      r.text = "hi";
      r.model = c.reported;
      fake_.Enqueue(fakes::Reply(r));
      Request req;
      req.model = c.requested;
      req.messages = {{.role = "user", .content = "hi"}};
      if (stream) req.OnDelta = [](std::string_view) {};
      Outcome out = client_->Complete(base::Context::Background(), req);
      ASSERT_TRUE(out.ok()) << out.error->message();
      EXPECT_EQ(out.reply->Model, c.want_model) << c.reported << stream;
      EXPECT_EQ(out.reply->ReportedModel, c.want_reported) << c.reported << stream;
    }
  }
}

TEST_F(OpenAIClientTest, StreamHandsFragmentsOverAndAssemblesToolCalls) {
  fakes::ModelReply r;
  r.text = "Checking 서울 and 제주 now.";
  r.tool_calls = {{"call_a", "weather", R"({"city":"Seoul"})"},
                  {"call_b", "weather", R"({"city":"Jeju"})"}};
  r.usage = fakes::FakeUsage{300, 40, 256, 12, 0};
  // Small pieces force many fragments. The Korean syllables take three bytes each in UTF-8, so the
  // joined text would show damage if any were lost at a cut.
  r.chunk_bytes = 2;
  fake_.Enqueue(fakes::Reply(r));
  std::vector<std::string> fragments;
  // OnDelta has to run on the thread that called Complete; callers such as this test write to
  // local variables in it without a lock.
  auto caller = std::this_thread::get_id();
  bool same_thread = true;
  Request req = WeatherRequest();
  req.OnDelta = [&](std::string_view s) {
    fragments.emplace_back(s);
    same_thread = same_thread && std::this_thread::get_id() == caller;
  };
  Outcome out = client_->Complete(base::Context::Background(), req);
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_GT(fragments.size(), 3u);
  std::string joined;
  for (const auto& f : fragments) joined += f;
  // The fragments put together must equal the text, with nothing repeated or dropped, and the
  // final Content must agree with them.
  EXPECT_EQ(joined, r.text);
  EXPECT_TRUE(same_thread);
  EXPECT_EQ(out.reply->Content, r.text);
  ASSERT_EQ(out.reply->ToolCalls.size(), 2u);
  EXPECT_EQ(out.reply->ToolCalls[0], (ToolCall{"call_a", "weather", R"({"city":"Seoul"})"}));
  EXPECT_EQ(out.reply->ToolCalls[1], (ToolCall{"call_b", "weather", R"({"city":"Jeju"})"}));
  EXPECT_EQ(out.reply->Usage, (model::TokenUsage{300, 40, 256}));
  EXPECT_EQ(out.reply->ReasoningTokens, 12);
  EXPECT_EQ(out.reply->FinishReason, "tool_calls");
  EXPECT_TRUE(out.reply->Streamed);

  auto rec = fake_.Requests().back();
  EXPECT_EQ(rec.Header("accept"), "text/event-stream");
  EXPECT_EQ(rec.Header("cache-control"), "no-cache");
  Json body = rec.Json();
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], (Json{{"include_usage", true}}));
}

// Builds one chunk around a delta given as JSON text, which must be valid because parse throws
// here. An empty finish leaves finish_reason out instead of sending an empty string.
std::string Chunk(const std::string& delta, const std::string& finish = "") {
  Json c = {{"model", "m"},
            {"choices", Json::array({{{"index", 0}, {"delta", Json::parse(delta)}}})}};
  if (!finish.empty()) c["choices"][0]["finish_reason"] = finish;
  return c.dump();
}

// Each case is a list of raw payloads, so streams can be built that stop early, carry errors or
// are not JSON at all.
TEST_F(OpenAIClientTest, StreamEdgeCases) {
  struct Case {
    std::string name;
    std::vector<std::string> payloads;
    std::string want_content;
    std::vector<std::string> want_call_ids;
    std::string want_finish;
    std::string want_error;  // "" when the call succeeds
  };
  // In the first case index 1 arrives before index 0, and the calls must come out as "second",
  // "first": the order of arrival counts, not the number. In the next, "stop" survives a later
  // "null". The two cases without [DONE] differ only in whether a finish reason came: without one
  // the call fails, with one it succeeds.
  std::vector<Case> cases = {
      {"tool indexes 1 then 0",
       {Chunk(
            R"({"tool_calls":[{"index":1,"id":"second","function":{"name":"b","arguments":"{}"}}]})"),
        Chunk(
            R"({"tool_calls":[{"index":0,"id":"first","function":{"name":"a","arguments":"{"}}]})"),
        Chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"}"}}]})", "tool_calls"),
        "[DONE]"},
       "",
       {"second", "first"},
       "tool_calls",
       ""},
      {"finish reason null text is ignored",
       {Chunk(R"({"content":"a"})", "stop"), Chunk(R"({"content":"b"})", "null"), "[DONE]"},
       "ab",
       {},
       "stop",
       ""},
      {"cut after text",
       {Chunk(R"({"content":"partial"})")},
       "partial",
       {},
       "",
       "deepseek chat stream recv: stream ended before [DONE]"},
      {"finished but no [DONE]",
       {Chunk(R"({"content":"whole"})", "stop")},
       "whole",
       {},
       "stop",
       ""},
      {"error object in the stream",
       {Chunk(R"({"content":"so far"})"),
        R"({"error":{"message":"overloaded, token=abc","type":"server_error"}})"},
       "so far",
       {},
       "",
       "deepseek chat stream recv: error, overloaded, token=abc"},
      {"chunk that is not JSON",
       {Chunk(R"({"content":"x"})"), "{not json"},
       "x",
       {},
       "",
       R"(deepseek chat stream recv: invalid chunk: "{not json")"},
  };
  for (const auto& c : cases) {
    fake_.Enqueue(fakes::RawSSE(c.payloads));
    std::string streamed;
    Request req;
    req.model = "m";
    req.messages = {{.role = "user", .content = "go"}};
    req.OnDelta = [&](std::string_view s) { streamed += s; };
    Outcome out = client_->Complete(base::Context::Background(), req);
    // A reply is required in the failing cases too, because the text received before the error
    // must be kept.
    ASSERT_TRUE(out.reply) << c.name;
    EXPECT_EQ(out.reply->Content, c.want_content) << c.name;
    // What OnDelta received must match the reply, also when the stream breaks off.
    EXPECT_EQ(streamed, c.want_content) << c.name;
    std::vector<std::string> ids;
    for (const auto& call : out.reply->ToolCalls) ids.push_back(call.id);
    EXPECT_EQ(ids, c.want_call_ids) << c.name;
    EXPECT_EQ(out.reply->FinishReason, c.want_finish) << c.name;
    if (c.want_error.empty()) {
      EXPECT_TRUE(out.ok()) << c.name << ": " << out.error->message();
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error->message(), c.want_error) << c.name;
      // An error in the middle of a stream must not count as a key failure, even when its message
      // mentions a token.
      EXPECT_FALSE(keyFailure(*out.error)) << c.name;
    }
  }
  // One request for each case shows that the client does not retry by itself after a broken
  // stream.
  ASSERT_EQ(fake_.Requests().size(), cases.size());
}

// Uses the fake's own stream error instead of a handwritten payload, and expects the same
// handling: an error with the earlier text still in the reply.
TEST_F(OpenAIClientTest, ErrorObjectFromTheFakeKeepsTheTextSoFar) {
  fakes::ModelReply r;
  r.text = "partial answer";
  r.stream_error = fakes::ErrorReply{"upstream overloaded", "server_error", ""};
  fake_.Enqueue(fakes::Reply(r));
  Request req;
  req.model = "m";
  req.messages = {{.role = "user", .content = "go"}};
  req.OnDelta = [](std::string_view) {};
  Outcome out = client_->Complete(base::Context::Background(), req);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "deepseek chat stream recv: error, upstream overloaded");
  ASSERT_TRUE(out.reply);
  EXPECT_EQ(out.reply->Content, "partial answer");
}

TEST_F(OpenAIClientTest, TooManyNonDataLinesEndTheStream) {
  fakes::Step s;
  s.headers = {{"Content-Type", "text/event-stream"}};
  // The data line is followed by 302 blank lines, one from its own separator and 301 more. The
  // limit is 300 in a row, so the 301st ends the stream.
  s.chunks = {"data: " + Chunk(R"({"content":"x"})") + "\n\n", std::string(301, '\n')};
  s.hang = true;  // without the limit the reader would wait here
  fake_.Enqueue(s);
  Request req;
  req.model = "m";
  req.messages = {{.role = "user", .content = "go"}};
  req.OnDelta = [](std::string_view) {};
  // A safety net: if the limit failed to work, the test would end with a different error after 30
  // seconds instead of hanging.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  Outcome out = client_->Complete(ctx, req);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(),
            "deepseek chat stream recv: stream has sent too many empty messages");
  cancel();
}

// Covers failures before any reply exists, so unlike broken streams these must leave reply empty.
TEST_F(OpenAIClientTest, HTTPFailuresCarryTheProviderError) {
  struct Case {
    fakes::Step step;
    bool stream;
    std::string want;
    bool key_failure;
  };
  // The two 429 cases differ only in the prefix for plain and streamed calls. The 502 body is not
  // JSON and is quoted raw, the 400 has a list of messages that is joined to "a, b", and the last
  // has a good status but no choices. Only 401 and 429 count as key failures here.
  std::vector<Case> cases = {
      {fakes::Error(429, "slow down", "rate_limit_error"), false,
       "deepseek chat: HTTP 429: slow down", true},
      {fakes::Error(429, "slow down"), true, "deepseek chat stream: HTTP 429: slow down", true},
      {fakes::Error(401, "bad key"), false,
       "deepseek chat: 인증이 거절됐어요(401): bad key — 미렐 로그인 상태나 API 키를 확인해 주세요",
       true},
      {fakes::RawBody(502, "<html>bad gateway</html>", "text/html"), false,
       "deepseek chat: HTTP 502: <html>bad gateway</html>", false},
      {fakes::RawBody(400, R"({"error":{"message":["a","b"]}})"), false,
       "deepseek chat: HTTP 400: a, b", false},
      {fakes::RawBody(200, R"({"choices":[]})"), false, "deepseek chat: empty choices", false},
  };
  for (const auto& c : cases) {
    fake_.Enqueue(c.step);
    Request req;
    req.model = "m";
    req.messages = {{.role = "user", .content = "go"}};
    if (c.stream) req.OnDelta = [](std::string_view) {};
    Outcome out = client_->Complete(base::Context::Background(), req);
    ASSERT_FALSE(out.ok()) << c.want;
    EXPECT_FALSE(out.reply) << c.want;
    EXPECT_EQ(out.error->message(), c.want);
    EXPECT_EQ(keyFailure(*out.error), c.key_failure) << c.want;
  }
  fake_.Enqueue(fakes::RawBody(200, "not json"));
  Request req;
  req.model = "m";
  req.messages = {{.role = "user", .content = "go"}};
  Outcome out = client_->Complete(base::Context::Background(), req);
  ASSERT_FALSE(out.ok());
  // Only the prefix is checked, since the rest is the JSON parser's own wording.
  EXPECT_TRUE(out.error->message().starts_with("deepseek chat: ")) << out.error->message();
}

TEST_F(OpenAIClientTest, CancelStopsARunningStreamKeepingThePartialReply) {
  fakes::Step s;
  s.headers = {{"Content-Type", "text/event-stream"}};
  s.chunks = {"data: " + Chunk(R"({"content":"first words"})") + "\n\n"};
  // The fake sends nothing more but keeps the connection open, so only the cancel can end the
  // call.
  s.hang = true;
  fake_.Enqueue(s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller;
  std::chrono::steady_clock::time_point cancelled_at;
  Request req;
  req.model = "m";
  req.messages = {{.role = "user", .content = "go"}};
  req.OnDelta = [&](std::string_view) {
    // Started from the callback, so the cancel cannot come before the first words have arrived.
    // There is a single chunk with text, hence a single thread.
    canceller = std::jthread([&, c = cancel] {
      std::this_thread::sleep_for(50ms);
      // Taken before the cancel, so the measured time covers the whole reaction to it.
      cancelled_at = std::chrono::steady_clock::now();
      c();
    });
  };
  Outcome out = client_->Complete(ctx, req);
  auto returned_at = std::chrono::steady_clock::now();
  // The join must come before cancelled_at is read, as the other thread writes it. returned_at is
  // taken earlier so that waiting for the thread does not count.
  canceller.join();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error->Is(base::ErrCanceled())) << out.error->message();
  ASSERT_TRUE(out.reply);
  EXPECT_EQ(out.reply->Content, "first words");
  // A generous bound: it tells a prompt stop from a long wait without failing on a slow machine.
  EXPECT_LT(returned_at - cancelled_at, 5s);
}

// A refused or rate-limited key moves on to the next client, while a server error does not, as
// shown by the number of requests and the key each one carried.
TEST_F(OpenAIClientTest, FailoverOverTwoKeysOfOneProvider) {
  struct Case {
    fakes::Step first;
    bool moves_on;
  };
  std::vector<Case> cases = {
      {fakes::Error(401, "bad key"), true},
      {fakes::Error(429, "slow down"), true},
      {fakes::Error(500, "boom"), false},
  };
  for (const auto& c : cases) {
    fake_.Reset();
    fake_.Enqueue(c.first);
    // Queued in every case, but for the 500 it must stay unused.
    fake_.Enqueue(fakes::TextReply("from key two"));
    auto one = *NewDeepSeekClientWithHTTP("key-one", fake_.BaseURL() + "/v1");
    auto two = *NewDeepSeekClientWithHTTP("key-two", fake_.BaseURL() + "/v1");
    Failover f({one, two});
    Request req;
    req.model = "m";
    req.messages = {{.role = "user", .content = "go"}};
    req.OnDelta = [](std::string_view) {};
    Outcome out = f.Complete(base::Context::Background(), req);
    auto reqs = fake_.Requests();
    // Has to stop the test on a mismatch, since the lines below index into the list.
    ASSERT_EQ(reqs.size(), c.moves_on ? 2u : 1u);
    EXPECT_EQ(reqs[0].Header("authorization"), "Bearer key-one");
    if (c.moves_on) {
      EXPECT_EQ(reqs[1].Header("authorization"), "Bearer key-two");
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(out.reply->Content, "from key two");
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error->message(), "deepseek chat stream: HTTP 500: boom");
    }
  }
}

// The refusal comes before a client is built, so the address is not contacted and no fake is
// needed.
TEST(OpenAIClientCtorTest, RefusesAnEmptyKey) {
  auto c = NewDeepSeekClientWithHTTP("", "http://127.0.0.1:1");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "chat: empty API key (refusing silent unauthenticated client)");
}

// The hook adds its header to those the client sets itself.
TEST_F(OpenAIClientTest, PrepareHookAddsHeaders) {
  HTTPOptions opts;
  opts.prepare = [](httpclient::Request& r) { r.headers.emplace_back("X-Dovrik-Token", "launch"); };
  // The key cannot be empty even when the hook supplies the header that matters here. The base
  // already ends in "/chat", so the expected path contains "chat" twice.
  auto c = NewDeepSeekClientWithHTTP("placeholder", fake_.BaseURL() + "/plan/chat", opts);
  ASSERT_TRUE(c);
  Request req;
  req.model = "m";
  req.messages = {{.role = "user", .content = "go"}};
  ASSERT_TRUE((*c)->Complete(base::Context::Background(), req).ok());
  auto rec = fake_.Requests().back();
  EXPECT_EQ(rec.path, "/plan/chat/chat/completions");
  EXPECT_EQ(rec.Header("x-dovrik-token"), "launch");
}

}  // namespace
}  // namespace dovrik::chat
