#include "base/json.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace dovrik::base
