/*
 * Pins the exact text the JSON encoder produces: number forms, key order, HTML escaping, and
 * compaction of raw text together with the inputs it must refuse.
 */
#include "base/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/jsonscan.h"

namespace dovrik::base {
namespace {

// The cases sit on both sides of the switch in notation: 1e20 is written out in full while 1e21
// gets an exponent, and 1e-6 stays fixed while 1.5e-7 does not.
TEST(JsonWriteTest, FloatForms) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.25, "0.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},
      {123.456, "123.456"},
      {-2.5e300, "-2.5e+300"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(FormatGoFloat(v), text) << v;
  EXPECT_EQ(FormatGoFloat(std::nan("")), "");
  auto bad = EncodeGo(OrderedJson{{"x", -std::numeric_limits<double>::infinity()}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "json: unsupported value: -Inf");
}

// Json sorts its keys, so a comes before b although b was inserted first; OrderedJson keeps
// insertion order.
TEST(JsonWriteTest, MapsSortAndOrderedKeepOrder) {
  Json m = {{"b", 1}, {"a", "<&>"}};
  EXPECT_EQ(*EncodeGo(m), R"({"a":"\u003c\u0026\u003e","b":1})");
  EXPECT_EQ(*EncodeGo(m, false), R"({"a":"<&>","b":1})");
  OrderedJson o = {{"b", 1}, {"a", nullptr}};
  EXPECT_EQ(*EncodeGo(o), R"({"b":1,"a":null})");
}

TEST(JsonWriteTest, CompactAndValidate) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {" { \"a\" : [ 1 , 2.5e3 , true , null ] } ", R"({"a":[1,2.5e3,true,null]})"},
      {"\"x<y\\u0041\"", R"("x\u003cy\u0041")"},
      {"-0", "-0"},
  };
  for (const auto& [in, out] : ok) {
    auto c = CompactGo(in);
    ASSERT_TRUE(c.has_value()) << in;
    EXPECT_EQ(*c, out);
  }
  // Each text must be refused by the scanner and by CompactGo alike, including the empty text and
  // two values in a row.
  for (const char* bad : {"", "{", "[1,]", "{\"a\"}", "01", "1.", "\"\\x\"", "tru", "1 2",
                          "\"\x01\"", "{\"a\":1,}"}) {
    EXPECT_FALSE(JsonScanner::Valid(bad)) << bad;
    EXPECT_FALSE(CompactGo(bad).has_value()) << bad;
  }
  // The brackets balance, so it is the nesting depth of 2000 that gets this text refused.
  std::string deep(2000, '[');
  deep += std::string(2000, ']');
  EXPECT_FALSE(JsonScanner::Valid(deep));
}

}  // namespace
}  // namespace dovrik::base
