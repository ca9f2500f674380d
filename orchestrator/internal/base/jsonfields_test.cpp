/*
 * Checks JsonFields on parsed objects: which value a lookup picks, what null does to each kind of
 * field, and that one bad value is reported without stopping the other reads.
 */
#include "base/jsonfields.h"

#include <gtest/gtest.h>

namespace dovrik::base {
namespace {

TEST(JsonFieldsTest, ReadsLikeGosDecoder) {
  auto j = *ParseOrderedJson(
      R"({"Name":"first","NAME":"last","on":null,"n":7,"f":1.5,"list":["a",null],"raw":{"k":[1]},)"
      R"("other":1})");
  std::string name, raw;
  // Starts as true so that a null wrongly read as false would show.
  bool on = true;
  std::int64_t n = 0;
  double f = 0;
  std::vector<std::string> list;
  JsonFields fields(j);
  fields.Str("name", name).Bool("on", on).Int("n", n).Float("f", f).StrList("list", list).Raw("raw", raw);
  EXPECT_TRUE(fields.Result().has_value());
  EXPECT_EQ(name, "last");  // the last key that matches without case wins
  EXPECT_TRUE(on);          // null leaves the field as it was
  EXPECT_EQ(n, 7);
  EXPECT_EQ(f, 1.5);
  // The null item becomes an empty text instead of being skipped, so the list keeps its length of
  // two.
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(raw, R"({"k":[1]})");
}

TEST(JsonFieldsTest, WrongTypesAreReportedAndTheRestStillRead) {
  struct Case {
    const char* text;
    std::string want;
  };
  // Every text holds a single fault, so the expected message does not depend on which error came
  // first. The number 18446744073709551615 is an integer but exceeds int64, hence its separate
  // range message.
  const Case cases[] = {
      {R"({"a":1,"b":"x"})", "json: cannot unmarshal number into field a of type string"},
      {R"({"a":"x","b":"y","n":1.5})", "json: cannot unmarshal number into field n of type int"},
      {R"({"a":"x","b":"y","n":18446744073709551615})", "json: number out of range for field n"},
      {R"({"a":"x","b":"y","l":[1]})", "json: cannot unmarshal number into field l of type string"},
      {R"({"a":"x","b":"y","l":{}})", "json: cannot unmarshal object into field l of type []string"},
      {R"([1])", "json: cannot unmarshal array into an object"},
  };
  for (const auto& c : cases) {
    auto j = *ParseOrderedJson(c.text);
    std::string a, b;
    std::int64_t n = 0;
    std::vector<std::string> l;
    JsonFields fields(j);
    // The same chain serves all cases; keys a text lacks are passed over without an error.
    fields.Str("a", a).Str("b", b).Int("n", n).StrList("l", l);
    ASSERT_FALSE(fields.Result().has_value()) << c.text;
    EXPECT_EQ(fields.Result().error().message(), c.want) << c.text;
    // The array case has no members, and looking up b by name in it would itself fail.
    if (j.is_object()) {
      EXPECT_EQ(b, j["b"].get<std::string>()) << c.text;  // read despite the earlier fault
    }
  }
}

}  // namespace
}  // namespace dovrik::base
