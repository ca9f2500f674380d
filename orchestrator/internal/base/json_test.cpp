#include "base/json.h"

#include <gtest/gtest.h>

namespace dovrik::base {
namespace {

TEST(JsonTest, CompactEscapesLikeGo) {
  OrderedJson j = {{"b", "<a href=\"x\">&</a>"}, {"a", "line\xe2\x80\xa8sep"}, {"k", "한글"}};
  EXPECT_EQ(
      DumpCompact(j),
      R"({"b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":"line\u2028sep","k":"한글"})");
  // Go escapes the line separators with or without HTML escaping.
  EXPECT_EQ(DumpPlain(j), R"({"b":"<a href=\"x\">&</a>","a":"line\u2028sep","k":"한글"})");
}

TEST(JsonTest, InvalidUTF8NeverThrows) {
  Json j = {{"bad", std::string("a\xff") + "b"}};
  EXPECT_EQ(DumpCompact(j), R"({"bad":"a\ufffdb"})");
  EXPECT_EQ(DumpIndent(j), "{\n  \"bad\": \"a\\ufffdb\"\n}");
}

TEST(JsonTest, IndentLikeGo) {
  OrderedJson j = {{"a", {1, 2}},
                   {"e", OrderedJson::object()},
                   {"l", OrderedJson::array()},
                   {"s", "x:{,}[\"]"},
                   {"o", {{"k", nullptr}}}};
  EXPECT_EQ(DumpIndent(j),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": {},\n  \"l\": [],\n"
            "  \"s\": \"x:{,}[\\\"]\",\n  \"o\": {\n    \"k\": null\n  }\n}");
  EXPECT_EQ(DumpIndent(Json::object()), "{}");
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

TEST(JsonReadTest, ReadsLikeGosDecoder) {
  auto j = *ParseOrderedJson(
      R"({"Name":"first","NAME":"last","on":null,"n":7,"f":1.5,"list":["a",null],"raw":{"k":[1]},)"
      R"("other":1})");
  std::string name, raw;
  bool on = true;
  std::int64_t n = 0;
  double f = 0;
  std::vector<std::string> list;
  JsonIn fields(j, "", JsonKeys::kFold);
  fields("name", name)("on", on)("n", n)("f", f)("list", list).Raw("raw", raw);
  EXPECT_TRUE(fields.Result().has_value());
  EXPECT_EQ(name, "last");  // the last key that matches without case wins
  EXPECT_TRUE(on);          // null leaves the field as it was
  EXPECT_EQ(n, 7);
  EXPECT_EQ(f, 1.5);
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(raw, R"({"k":[1]})");
}

TEST(JsonReadTest, WrongTypesAreReportedAndTheRestStillRead) {
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":"x"})", "json: cannot unmarshal number into field a of type string"},
      {R"({"a":"x","b":"y","n":1.5})", "json: cannot unmarshal number into field n of type int64"},
      {R"({"a":"x","b":"y","n":18446744073709551615})",
       "json: cannot unmarshal number into field n of type int64"},
      {R"({"a":"x","b":"y","l":[1]})", "json: cannot unmarshal number into field l of type string"},
      {R"({"a":"x","b":"y","l":{}})", "json: cannot unmarshal object into field l of type array"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    auto j = *ParseOrderedJson(c.text);
    std::string a, b;
    std::int64_t n = 0;
    std::vector<std::string> l;
    JsonIn fields(j, "", JsonKeys::kFold);
    fields("a", a)("b", b)("n", n)("l", l);
    ASSERT_FALSE(fields.Result().has_value()) << c.text;
    EXPECT_EQ(fields.Result().error().message(), c.want) << c.text;
    if (j.is_object()) {
      EXPECT_EQ(b, j["b"].get<std::string>()) << c.text;  // read despite the earlier fault
    }
  }
}

// Exact keys (the stored files) and the first type error of nested records reported by Unmarshal,
// with the rest of the record still read.
struct Inner {
  std::int64_t n = 0;
  std::string s;
};
void from_json(const OrderedJson& j, Inner& v) { JsonIn(j, "Inner")("n", v.n)("s", v.s); }
struct Outer {
  std::string name;
  std::vector<Inner> items;
  bool on = false;
};
void from_json(const OrderedJson& j, Outer& v) {
  JsonIn(j, "Outer")("name", v.name)("items", v.items)("on", v.on);
}

TEST(JsonReadTest, NestedRecordsKeepTheFirstErrorAndReadOn) {
  Outer o;
  auto st = UnmarshalInto(R"({"NAME":"x","items":[{"n":"1","s":"a"},{"n":2,"s":3}],"on":true})", o);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string into field Inner.n of type int64");
  EXPECT_EQ(o.name, "");  // exact keys only
  ASSERT_EQ(o.items.size(), 2u);
  EXPECT_EQ(o.items[0].s, "a");
  EXPECT_EQ(o.items[1].n, 2);
  EXPECT_TRUE(o.on);
  auto ok = Unmarshal<Outer>(R"({"name":"y","items":null})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->name, "y");
}

}  // namespace
}  // namespace dovrik::base
