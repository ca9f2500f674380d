/*
 * Runs sample model replies of both wires through ReplyTally and checks the metered call that
 * comes out. Bodies go in through Feed, whole or in pieces; Result then combines what was read
 * with the flags for a failed read and a hang-up into an outcome, a usage and a failure.
 * TakeProgress is checked apart, as the count of answer bytes drawn off on the way. WorstCaseUsage
 * works on request bodies and shares no state with the tally.
 */
#include "server/reply_tally.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace dovrik::server {
namespace {

using model::CallOutcome;

// The request's input at the worst-case rate, as the relay admitted the call.
constexpr std::int64_t kInput = 24'500;

// The finish reason, the usage and the terminator come in separate events, so a case can cut
// between them. The terminator is 14 bytes (6 for "data: ", 6 for [DONE], 2 line breaks), the
// number some cases subtract to drop it, so it has to stay last and unchanged.
constexpr char kOpenAIAnswer[] =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"},\"finish_reason\":null}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":120,\"completion_tokens\":7,"
    "\"prompt_tokens_details\":{\"cached_tokens\":100}}}\n\n"
    "data: [DONE]\n\n";

// The whole reply reads as prompt 30 + 50 + 20 = 100, 50 of it cache hits, and completion 9, the
// message_delta count replacing the early 1. Cases cut this text by byte offset: 173 is the exact
// end of the message_start event, and 300 falls inside the data line of content_block_start. An
// edit to the first two events moves those offsets.
constexpr char kAnthropicAnswer[] =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":30,"
    "\"cache_read_input_tokens\":50,\"cache_creation_input_tokens\":20,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\","
    "\"id\":\"t\",\"name\":\"read\",\"input\":{}}}\n\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},\"usage\":{"
    "\"output_tokens\":9}}\n\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n\n";

// A read error turns even a reply with its finish reason and usage into a cut, and a hang-up makes
// it abandoned, yet in both the provider's counts stand and nothing is estimated. A 429 is charged
// nothing, while an error event inside a 200 stream is still paid at the estimate.
TEST(ReplyTally, TellsAnswersFromCutEmptyAndFailedReplies) {
  struct Case {
    const char* name;
    bool anthropic = false;
    int status = 200;
    std::string body;
    bool read_error = false;
    bool hung_up = false;
    CallOutcome outcome;
    // Estimated output is the answer's bytes halved and rounded up: "partial " is 8 bytes, so 4;
    // with "more text" it is 17, so 9; a lone "a" gives 1. Input and output are judged apart: the
    // usage-first row keeps the counted 700 and estimates only the output.
    model::TokenUsage usage{};
    // The usage is the relay's estimate: the request's input (kInput) where the provider counted
    // none, the answer's bytes at two a token where it never counted the output.
    bool estimated = false;
    std::string failure_kind;  // "" when not checked
  } cases[] = {
      {.name = "streamed answer with usage",
       .body = kOpenAIAnswer,
       .outcome = CallOutcome::kAnswered,
       .usage = {.prompt = 120, .completion = 7, .cache_hit = 100}},
      {.name = "Anthropic tool call",
       .anthropic = true,
       .body = kAnthropicAnswer,
       .outcome = CallOutcome::kAnswered,
       .usage = {.prompt = 100, .completion = 9, .cache_hit = 50}},
      {.name = "text and then the connection dropped",
       .body = "data: {\"choices\":[{\"delta\":{\"content\":\"partial \"}}]}\n\n",
       .read_error = true,
       .outcome = CallOutcome::kCut,
       .usage = {.prompt = kInput, .completion = 4},
       .estimated = true,
       .failure_kind = model::RunErrStreamCut},
      {.name = "text and a clean close, but no finish and no terminator",
       .body = "data: {\"choices\":[{\"delta\":{\"content\":\"partial \"}}]}\n\n",
       .outcome = CallOutcome::kCut,
       .usage = {.prompt = kInput, .completion = 4},
       .estimated = true,
       .failure_kind = model::RunErrStreamCut},
      {.name = "usage first (the input counted in the first chunk), then cut",
       .body = "data: {\"choices\":[{\"delta\":{\"content\":\"partial \"}}],\"usage\":"
               "{\"prompt_tokens\":700,\"completion_tokens\":0}}\n\n"
               "data: {\"choices\":[{\"delta\":{\"content\":\"more text\"}}]}\n\n",
       .read_error = true,
       .outcome = CallOutcome::kCut,
       .usage = {.prompt = 700, .completion = 9},
       .estimated = true},
      {.name = "usage last, and the stream broke before its terminator",
       .body = std::string(kOpenAIAnswer).substr(0, std::string(kOpenAIAnswer).size() - 14),
       .read_error = true,
       .outcome = CallOutcome::kCut,
       .usage = {.prompt = 120, .completion = 7, .cache_hit = 100}},
      {.name = "Anthropic stream without message_stop",
       .anthropic = true,
       .body = std::string(kAnthropicAnswer).substr(0, 300),
       .outcome = CallOutcome::kCut,
       .usage = {.prompt = 100, .completion = 1, .cache_hit = 50},
       .estimated = true},
      {.name = "Anthropic text, stopped before the output's count",
       .anthropic = true,
       .body = std::string(kAnthropicAnswer).substr(0, 173) +
               "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":"
               "{\"type\":\"text_delta\",\"text\":\"twelve bytes\"}}\n\n",
       .hung_up = true,
       .outcome = CallOutcome::kAbandoned,
       .usage = {.prompt = 100, .completion = 6, .cache_hit = 50},
       .estimated = true},
      {.name = "200 with an empty body",
       .body = "",
       .outcome = CallOutcome::kEmpty,
       .usage = {.prompt = kInput},
       .estimated = true},
      {.name = "a finished stream with nothing in it",
       .body = "data: {\"choices\":[{\"delta\":{\"content\":\"\"},\"finish_reason\":\"stop\"}]}\n\n"
               "data: [DONE]\n\n",
       .outcome = CallOutcome::kEmpty,
       .usage = {.prompt = kInput},
       .estimated = true},
      {.name = "a whole answer",
       .body = R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}],)"
               R"("usage":{"prompt_tokens":3,"completion_tokens":2,"cost":0.5}})",
       .outcome = CallOutcome::kAnswered,
       .usage = {.prompt = 3, .completion = 2}},
      {.name = "rate limited",
       .status = 429,
       .body = R"({"error":{"message":"Rate limit reached","type":"rate_limit_error"}})",
       .outcome = CallOutcome::kFailed,
       .failure_kind = model::RunErrRateLimit},
      {.name = "an error event inside the stream",
       .body = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
               "data: {\"error\":{\"message\":\"overloaded\",\"type\":\"server_error\"}}\n\n",
       .outcome = CallOutcome::kFailed,
       .usage = {.prompt = kInput, .completion = 1},
       .estimated = true},
      {.name = "the agent hung up first",
       .body = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n",
       .hung_up = true,
       .outcome = CallOutcome::kAbandoned,
       .usage = {.prompt = kInput, .completion = 1},
       .estimated = true},
      {.name = "the agent hung up after the usage came",
       .body = std::string(kOpenAIAnswer).substr(0, std::string(kOpenAIAnswer).size() - 14),
       .hung_up = true,
       .outcome = CallOutcome::kAbandoned,
       .usage = {.prompt = 120, .completion = 7, .cache_hit = 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fed a byte at a time and all at once, the reading is the same.
    for (bool bytewise : {false, true}) {
      ReplyTally tally(c.anthropic, c.status, kInput);
      if (bytewise) {
        // The view points at the loop variable, so Feed has to copy any byte it keeps for later.
        // Single bytes also split field names, escapes and the blank lines between events at every
        // possible place.
        for (char ch : c.body) tally.Feed(std::string_view(&ch, 1));
      } else {
        tally.Feed(c.body);
      }
      model::MeteredCall got = tally.Result(c.read_error, c.hung_up);
      EXPECT_EQ(got.outcome, c.outcome);
      EXPECT_EQ(got.usage, c.usage);
      EXPECT_EQ(got.estimated, c.estimated);
      // An estimate is priced by the turn, not by whatever price the provider sent with a part.
      if (c.estimated) {
        EXPECT_FALSE(got.cost_usd.has_value());
      }
      // The admission estimate comes back unchanged even when the provider counted the input
      // itself.
      EXPECT_EQ(got.input_estimate, kInput);
      if (!c.failure_kind.empty()) {
        EXPECT_EQ(got.failure.kind, c.failure_kind);
      }
      if (c.outcome != CallOutcome::kAnswered && c.outcome != CallOutcome::kAbandoned) {
        EXPECT_FALSE(got.failure.message.empty());
      }
    }
  }
}

// What the meter hears as progress: the bytes of the answer itself, not the stream's framing,
// keep-alives or usage.
TEST(ReplyTally, ProgressIsTheAnswersOwnBytes) {
  // Sizes are in bytes after JSON decoding: the arguments {"a":1} count 7 though their quotes are
  // escaped on the wire, and the two Hangul syllables count 6, three UTF-8 bytes each. The
  // fragment {"x counts 3 and is not valid JSON alone, so argument pieces must be measured without
  // parsing them.
  struct Case {
    const char* name;
    bool anthropic;
    std::string body;
    std::size_t progress;
  } cases[] = {
      {.name = "text, reasoning and a tool call's arguments",
       .anthropic = false,
       .body = "data: {\"choices\":[{\"delta\":{\"content\":\"partial \"}}]}\n\n"
               "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"hm\"}}]}\n\n"
               "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,"
               "\"function\":{\"arguments\":\"{\\\"a\\\":1}\"}}]}}]}\n\n",
       .progress = 8 + 2 + 7},
      {.name = "keep-alives, an empty delta and usage",
       .anthropic = false,
       .body = ": ping\n\n: ping\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n\n"
               "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5}}\n\n",
       .progress = 0},
      {.name = "Anthropic text and tool input",
       .anthropic = true,
       .body = "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":"
               "{\"type\":\"text_delta\",\"text\":\"안녕\"}}\n\n"
               "event: ping\ndata: {\"type\":\"ping\"}\n\n"
               "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":"
               "{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"x\"}}\n\n",
       .progress = 6 + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyTally tally(c.anthropic, 200);
    tally.Feed(c.body);
    EXPECT_EQ(tally.TakeProgress(), c.progress);
    // Taking the progress resets it, so no byte is reported twice.
    EXPECT_EQ(tally.TakeProgress(), 0u);
  }
}

TEST(ReplyTally, TheWorstCaseOfARequestIsItsInputAndTheOutputItAllows) {
  const std::string openai = R"({"model":"m","max_completion_tokens":4096,"messages":[]})";
  auto w = WorstCaseUsage(openai);
  ASSERT_TRUE(w);
  // The body is 56 bytes, which at two bytes a token bounds the prompt at 28.
  EXPECT_EQ(w->prompt, static_cast<std::int64_t>(openai.size() / 2));
  EXPECT_EQ(w->completion, 4096);
  EXPECT_EQ(WorstCaseUsage(R"({"max_tokens":32000})")->completion, 32000);
  // A limit counts only as a key of the request; the same words inside a message's text leave the
  // output at 0. A limit written as a string is not taken as a number either.
  EXPECT_EQ(WorstCaseUsage(R"({"messages":[{"content":"max_tokens: 9"}]})")->completion, 0);
  EXPECT_EQ(WorstCaseUsage(R"({"max_tokens":"9"})")->completion, 0);
  // No value means the body is not a JSON object, which differs from an object without a limit,
  // whose completion is 0. The array below is valid JSON and still gets none.
  EXPECT_FALSE(WorstCaseUsage("not json"));
  EXPECT_FALSE(WorstCaseUsage("[1]"));
}

TEST(ReplyTally, TakesTheReplysOwnPriceAndBoundsWhatItKeeps) {
  ReplyTally priced(false, 200);
  priced.Feed(
      "data: {\"choices\":[{\"delta\":{\"content\":\"x\"},\"finish_reason\":\"stop\"}],"
      "\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1,\"cost\":0.0125}}\n\ndata: "
      "[DONE]\n\n");
  auto got = priced.Result(false, false);
  ASSERT_TRUE(got.cost_usd.has_value());
  EXPECT_DOUBLE_EQ(*got.cost_usd, 0.0125);

  // One endless line is not kept whole; the stream after it is still read.
  ReplyTally huge(false, 200);
  // The line stays open until 6 MiB (6 x 1,048,576 = 6,291,456 bytes) have gone in. The next event
  // has a finish reason but an empty delta, and a finished reply without content would be kEmpty,
  // so kAnswered also shows that the overlong line still counted as content.
  huge.Feed("data: {\"choices\":[{\"delta\":{\"content\":\"");
  std::string chunk(1 << 20, 'a');
  for (int i = 0; i < 6; ++i) huge.Feed(chunk);
  huge.Feed("\"}}]}\n\ndata: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
  EXPECT_EQ(huge.Result(false, false).outcome, CallOutcome::kAnswered);
}

}  // namespace
}  // namespace dovrik::server
