#include "base/json.h"

#include <gtest/gtest.h>

#include "base/jsonrecord.h"

namespace dovrik::base {
namespace {

TEST(JsonTest, CompactEscapesLikeGo) {
  OrderedJson j = {{"b", "<a href=\"x\">&</a>"}, {"a", "line\xe2\x80\xa8sep"}, {"k", "한글"}};
  EXPECT_EQ(DumpCompact(j),
            R"({"b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":"line\u2028sep","k":"한글"})");
  EXPECT_EQ(DumpPlain(j), "{\"b\":\"<a href=\\\"x\\\">&</a>\",\"a\":\"line\xe2\x80\xa8sep\",\"k\":\"한글\"}");
}

TEST(JsonTest, InvalidUTF8NeverThrows) {
  Json j = {{"bad", std::string("a\xff") + "b"}};
  EXPECT_EQ(DumpCompact(j), "{\"bad\":\"a\xEF\xBF\xBD" "b\"}");
  EXPECT_EQ(DumpIndent(j), "{\n  \"bad\": \"a\xEF\xBF\xBD" "b\"\n}");
}

TEST(JsonTest, ParseReportsErrors) {
  auto ok = ParseJson(R"({"a":[1,2]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["a"][1], 2);
  EXPECT_FALSE(ParseJson("{").has_value());
  EXPECT_FALSE(ParseJson(R"({"a":1} trailing)").has_value());
  EXPECT_FALSE(ParseJson("").has_value());
}

// A record whose encoding parses text it holds, as an entry does with its payload.
struct RawText {
  std::string text;
};
void to_json(OrderedJson& j, const RawText& r) { j = OrderedJson::parse(r.text); }

// A file edited by hand can break off inside a key; the decoder's message must not carry it into
// a log line or an error shown to the user.
TEST(JsonTest, ParseErrorsDoNotQuoteTheInput) {
  for (std::string_view text : {R"({"tavily_api_key": "tvly-SECRET123)",
                                "{\"k\": \"sk-SEC\x01RET\"}", R"({"k": tru-SECRET)"}) {
    auto j = ParseOrderedJson(text);
    ASSERT_FALSE(j.has_value()) << text;
    EXPECT_TRUE(j.error().message().starts_with("invalid JSON: ")) << j.error().message();
    EXPECT_NE(j.error().message().find("line 1, column"), std::string::npos) << j.error().message();
    EXPECT_EQ(j.error().message().find("SEC"), std::string::npos) << j.error().message();
    std::string out;
    auto r = UnmarshalInto(text, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().find("SEC"), std::string::npos) << r.error().message();
    auto m = Marshal(RawText{std::string(text)});
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message().find("SEC"), std::string::npos) << m.error().message();
  }
}

}  // namespace
}  // namespace dovrik::base
