/*
 * Checks the request parser, the id keys, the call registry and the reply texts through their
 * public functions. The parser and key tests walk tables in which nullopt stands for a refusal.
 * The registry tests watch when the cancel function runs to tell whether an entry is still held.
 * Replies are compared as whole texts, so the order of their members counts as well.
 */
#include "mcp/rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dovrik::mcp {
namespace {

// Fields left out of a wanted request are empty strings and all four are compared, so a row also
// checks that nothing else was filled in.
TEST(ParseRequest, TakesTheFirstObjectAndKeepsIdAndParamsAsSent) {
  struct Case {
    std::string body;
    std::optional<rpcRequest> want;
  };
  // The second row keeps the escape in the id and the blanks in params, and ignores the word after
  // the closing brace. In the third, a null id arrives as the text null, while a null jsonrpc
  // stays empty.
  const Case cases[] = {
      {.body = R"({"jsonrpc":"2.0","id":7.0,"method":"ping"})",
       .want = rpcRequest{.jsonrpc = "2.0", .id = "7.0", .method = "ping"}},
      {.body = R"( { "id" : "a\u0062" , "params" : { "x" : [1, 2] } , "method":"m" } trailing)",
       .want = rpcRequest{.id = R"("a\u0062")", .method = "m", .params = R"({ "x" : [1, 2] })"}},
      // Field names match without regard to case; the last one wins; null leaves a field empty.
      {.body = R"({"METHOD":"a","Method":"b","jsonrpc":null,"id":null})",
       .want = rpcRequest{.id = "null", .method = "b"}},
      {.body = R"({"other":{"deep":[true,false,null]},"method":"x"})",
       .want = rpcRequest{.method = "x"}},
      {.body = "{}", .want = rpcRequest{}},
      {.body = "", .want = std::nullopt},
      {.body = "   ", .want = std::nullopt},
      {.body = "[]", .want = std::nullopt},
      {.body = R"([{"method":"ping","id":1}])", .want = std::nullopt},
      {.body = "null", .want = std::nullopt},
      {.body = R"("ping")", .want = std::nullopt},
      {.body = R"({"id":1,"method":"ping")", .want = std::nullopt},
      {.body = R"({"method":5})", .want = std::nullopt},
      {.body = R"({"jsonrpc":2})", .want = std::nullopt},
      {.body = R"({"id":01})", .want = std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseRequest(c.body);
    // Ends the test on a mismatch, because the comparisons below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.body;
    if (!got) continue;
    EXPECT_EQ(got->jsonrpc, c.want->jsonrpc) << c.body;
    EXPECT_EQ(got->id, c.want->id) << c.body;
    EXPECT_EQ(got->method, c.want->method) << c.body;
    EXPECT_EQ(got->params, c.want->params) << c.body;
  }
}

TEST(CanonicalID, StringsByTheirTextNumbersByTheirLiteral) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  // The two long rows sit on either side of the limit: with their quotes they are 256 and 257
  // bytes. Both spellings of <&> must end in the same escaped key.
  const Case cases[] = {
      {.raw = "7", .want = "7"},
      {.raw = "7.0", .want = "7.0"},
      {.raw = "-1e3", .want = "-1e3"},
      {.raw = R"("7")", .want = R"("7")"},
      {.raw = R"("x")", .want = R"("x")"},
      {.raw = R"("\u0078")", .want = R"("x")"},
      {.raw = R"("<&>")", .want = R"("\u003c\u0026\u003e")"},
      {.raw = R"("\u003c\u0026\u003e")", .want = R"("\u003c\u0026\u003e")"},
      {.raw = "null", .want = std::nullopt},
      {.raw = "true", .want = std::nullopt},
      {.raw = "{}", .want = std::nullopt},
      {.raw = "[7]", .want = std::nullopt},
      {.raw = "", .want = std::nullopt},
      {.raw = "07", .want = std::nullopt},
      {.raw = "\"" + std::string(254, 'a') + "\"", .want = "\"" + std::string(254, 'a') + "\""},
      {.raw = "\"" + std::string(255, 'a') + "\"", .want = std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalID(c.raw), c.want) << c.raw;
}

TEST(McpKey, SeparatesTokensSessionsAndIdKinds) {
  auto k = [](std::string_view token, std::string_view session, std::string_view id) {
    auto key = mcpKey(token, session, id);
    // EXPECT records a failure but does not stop, and the dereference follows, so this helper must
    // be given usable ids.
    EXPECT_TRUE(key.has_value()) << id;
    return *key;
  };
  EXPECT_EQ(k("tok", "s1", "7"), k("tok", "s1", "7"));
  // Equal because the key is built from the decoded text, whereas the quotes in the next pair keep
  // a string apart from a number.
  EXPECT_EQ(k("tok", "s1", R"("x")"), k("tok", "s1", R"("\u0078")"));
  EXPECT_NE(k("tok", "s1", "7"), k("tok", "s1", R"("7")"));
  EXPECT_NE(k("tok", "s1", "7"), k("tok", "s1", "7.0"));
  EXPECT_NE(k("tok", "s1", "7"), k("tok", "s2", "7"));
  // An empty session is a session of its own and does not match a named one.
  EXPECT_NE(k("tok", "s1", "7"), k("tok", "", "7"));
  EXPECT_NE(k("tok", "s1", "7"), k("other", "s1", "7"));
  EXPECT_FALSE(mcpKey("tok", "s1", "null").has_value());
}

TEST(McpRequestRegistry, OneCallPerKeyUntilItEnds) {
  mcpRequestRegistry reg;
  auto key = *mcpKey("tok", "s", "7");
  int cancelled = 0;
  // A counter and not a flag, since this function is expected to run twice: once through Cancel
  // and once through the release.
  auto first = reg.Register(key, [&] { ++cancelled; });
  ASSERT_TRUE(first.has_value());
  int other = 0;
  // A refused registration stores nothing, so its function must not run; the final check on other
  // proves it.
  EXPECT_FALSE(reg.Register(key, [&] { ++other; }).has_value());

  reg.Cancel(key);
  EXPECT_EQ(cancelled, 1);
  // A cancelled call keeps its key until it ends.
  EXPECT_FALSE(reg.Register(key, [] {}).has_value());

  (*first)();
  EXPECT_EQ(cancelled, 2);  // the release cancels once more, harmlessly
  (*first)();
  // The first call spent the Release, so the second neither cancels nor touches the map.
  EXPECT_EQ(cancelled, 2);
  // The entry is gone by now, so Cancel finds nothing to run.
  reg.Cancel(key);
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(other, 0);

  auto again = reg.Register(key, [] {});
  EXPECT_TRUE(again.has_value());
}

TEST(McpRequestRegistry, ReleaseOnDestruction) {
  mcpRequestRegistry reg;
  auto key = *mcpKey("tok", "s", R"("a")");
  bool cancelled = false;
  {
    // The named optional keeps the entry until the end of the block, where the destructor of
    // Release removes it and cancels.
    auto r = reg.Register(key, [&] { cancelled = true; });
  }
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(reg.Register(key, [] {}).has_value());
}

TEST(Replies, CopyTheIdAsSentAndLeaveAnAbsentOneOut) {
  // The id must come back letter for letter; rebuilding it from a parsed number could turn 7.0
  // into 7.
  EXPECT_EQ(ResultReply("7.0", "{}"), R"({"jsonrpc":"2.0","id":7.0,"result":{}})");
  EXPECT_EQ(ResultReply("null", "{}"), R"({"jsonrpc":"2.0","id":null,"result":{}})");
  // An empty raw id drops the member altogether, unlike the null id above, which is echoed.
  EXPECT_EQ(ErrorReply("", kParseError, "parse error"),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})");
  EXPECT_EQ(
      ErrorReply(R"("\u0078")", kMethodNotFound, "method not found: a<b"),
      R"({"jsonrpc":"2.0","id":"\u0078","error":{"code":-32601,"message":"method not found: a\u003cb"}})");
  // Text outside ASCII passes through as it is, while < and > are escaped.
  EXPECT_EQ(EncodeToolResult({.text = "완료 <ok>"}),
            R"({"content":[{"type":"text","text":"완료 \u003cok\u003e"}]})");
  EXPECT_EQ(EncodeToolResult({.text = "no", .is_error = true}),
            R"({"content":[{"type":"text","text":"no"}],"isError":true})");
}

TEST(CancelledRequestID, ReadsRequestIdOrNothing) {
  EXPECT_EQ(CancelledRequestID(R"({"requestId":"x","reason":"user"})"), R"("x")");
  // A missing requestId and null params both give the empty text; params that are not an object
  // give nullopt.
  EXPECT_EQ(CancelledRequestID(R"({"reason":"user"})"), "");
  EXPECT_EQ(CancelledRequestID("null"), "");
  EXPECT_EQ(CancelledRequestID(""), std::nullopt);
  EXPECT_EQ(CancelledRequestID("[1]"), std::nullopt);
}

}  // namespace
}  // namespace dovrik::mcp
