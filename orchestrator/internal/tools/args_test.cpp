/*
 * Pins down how DecodeArgs maps JSON onto a described record and the exact wording of its errors.
 * Sample has one member for most of the reader overloads, with File nested in a list so that paths
 * such as "files[0].mode" get built. Most tests run a table of inputs through DecodeArgs and
 * compare either the fields or the message; the model sees these messages, so a change of wording
 * has to be made here too.
 */
#include "tools/args.h"

#include <gtest/gtest.h>

namespace dovrik::tools {
namespace {

struct File {
  std::string path;
  std::string content;
  bool executable = false;
};
// The JSON keys come from this list, not from the struct itself: a field left out of it would
// never be filled, and under kRefuse its key would be reported as unknown.
BOOST_DESCRIBE_STRUCT(File, (), (path, content, executable))

struct Sample {
  std::string name;
  std::int64_t lines = 0;
  std::optional<bool> enabled;
  std::vector<std::string> command;
  std::map<std::string, std::string> env;
  std::vector<File> files;
  RawJson spec;
};
BOOST_DESCRIBE_STRUCT(Sample, (), (name, lines, enabled, command, env, files, spec))

TEST(DecodeArgs, ReadsEveryKindOfMember) {
  auto a = DecodeArgs<Sample>(
      R"({"name":"n","lines":-3,"enabled":false,"command":["a","b"],"env":{"K":"v"},)"
      R"("files":[{"path":"p","content":"c","executable":true}],"spec":{"z":1,"a":[true]}})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->name, "n");
  EXPECT_EQ(a->lines, -3);
  ASSERT_TRUE(a->enabled.has_value());
  EXPECT_FALSE(*a->enabled);
  EXPECT_EQ(a->command, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a->env, (std::map<std::string, std::string>{{"K", "v"}}));
  ASSERT_EQ(a->files.size(), 1u);
  EXPECT_EQ(a->files[0].path, "p");
  EXPECT_TRUE(a->files[0].executable);
  // The raw member keeps its keys in the order they came.
  EXPECT_EQ(a->spec.text, R"({"z":1,"a":[true]})");
}

// Covers the last step of DecodeArgs, which replaces the re-serialised text of a top-level RawJson
// member with the slice the caller wrote. Without that step 1.50 would lose its trailing zero and
// the 23-digit integer its exact digits. The case with "extra" checks that a "spec" nested inside
// another member is not taken for the top-level one.
TEST(DecodeArgs, ARawMemberIsPassedOnAsWritten) {
  struct Case {
    std::string raw, spec;
  };
  const std::vector<Case> cases = {
      {.raw = R"({"spec":{"w":1.50,"n":1e2,"big":12345678901234567890123,"s":"\u00e9"}})",
       .spec = R"({"w":1.50,"n":1e2,"big":12345678901234567890123,"s":"\u00e9"})"},
      {.raw = " { \"name\" : \"n\" , \"spec\" :\t[ 1.0 , -0E+1 ] \n} ", .spec = "[ 1.0 , -0E+1 ]"},
      {.raw = R"({"spec":1.50,"extra":{"spec":2}})", .spec = "1.50"},
      // A repeated key: the value that was read is the one passed on.
      {.raw = R"({"spec":{"a":1},"spec":{"b":2.50}})", .spec = R"({"b":2.50})"},
  };
  for (const auto& c : cases) {
    auto a = DecodeArgs<Sample>(c.raw);
    ASSERT_TRUE(a) << c.raw << ": " << a.error().message();
    EXPECT_EQ(a->spec.text, c.spec) << c.raw;
  }
}

// Blank text and "null" return before any member is read, "{}" finds no members, and the last
// input skips each null member. All of them must leave the field initialisers in place, so lines
// stays 0 and enabled stays unset.
TEST(DecodeArgs, AbsentAndNullMeanEmpty) {
  for (std::string_view raw :
       {"", "  ", "null", "{}", R"({"name":null,"lines":null,"enabled":null,"spec":null})"}) {
    SCOPED_TRACE(raw);
    auto a = DecodeArgs<Sample>(raw);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->name, "");
    EXPECT_EQ(a->lines, 0);
    EXPECT_FALSE(a->enabled.has_value());
    EXPECT_EQ(a->spec.text, "");
  }
}

TEST(DecodeArgs, RefusesWithAMessageThatNamesTheMember) {
  struct Case {
    std::string raw;
    std::string error;  // exact, or a prefix when prefix is set
    bool prefix = false;
  };
  // The first two inputs fail in the parser, whose wording is not fixed here, so only the prefix
  // is compared. The rest parse and fail in a reader, where the whole message is known.
  const std::vector<Case> cases = {
      {.raw = "not json", .error = "invalid arguments: ", .prefix = true},
      {.raw = "{} {}", .error = "invalid arguments: ", .prefix = true},
      {.raw = "[]", .error = "invalid arguments: not a JSON object"},
      {.raw = R"("text")", .error = "invalid arguments: not a JSON object"},
      {.raw = R"({"name":5})", .error = "invalid arguments: name must be a string"},
      {.raw = R"({"lines":"60"})", .error = "invalid arguments: lines must be an integer"},
      {.raw = R"({"lines":1.5})", .error = "invalid arguments: lines must be an integer"},
      {.raw = R"({"lines":18446744073709551615})",
       .error = "invalid arguments: lines must be an integer in range"},
      {.raw = R"({"enabled":"yes"})", .error = "invalid arguments: enabled must be a boolean"},
      {.raw = R"({"command":"ls"})", .error = "invalid arguments: command must be an array"},
      {.raw = R"({"command":["ls",1]})", .error = "invalid arguments: command[1] must be a string"},
      {.raw = R"({"env":{"K":2}})", .error = "invalid arguments: env.K must be a string"},
      {.raw = R"({"files":[5]})", .error = "invalid arguments: files[0] must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto a = DecodeArgs<Sample>(c.raw);
    ASSERT_FALSE(a);
    if (c.prefix) {
      EXPECT_TRUE(a.error().message().starts_with(c.error)) << a.error().message();
    } else {
      EXPECT_EQ(a.error().message(), c.error);
    }
  }
}

TEST(DecodeArgs, IgnoresUnknownMembersUnlessTheSchemaIsClosed) {
  const std::string raw = R"({"name":"n","extra":{"x":1},"files":[{"path":"p","mode":7}]})";
  auto a = DecodeArgs<Sample>(raw);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->name, "n");
  ASSERT_EQ(a->files.size(), 1u);
  EXPECT_EQ(a->files[0].path, "p");
  // Types are still checked.
  EXPECT_FALSE(DecodeArgs<Sample>(R"({"lines":"1","extra":1})"));

  struct Case {
    std::string raw, error;
  };
  // The unknown-key scan of an object runs before its members are read, so the first input reports
  // "extra" and never gets as far as files[0]. The second has only known keys at the top, which
  // lets the nested "mode" be found and named with its full path.
  const std::vector<Case> closed = {
      {.raw = raw, .error = "invalid arguments: unknown member \"extra\""},
      {.raw = R"({"files":[{"path":"p","mode":7}]})",
       .error = "invalid arguments: unknown member \"files[0].mode\""},
  };
  for (const auto& c : closed) {
    auto refused = DecodeArgs<Sample>(c.raw, Unknown::kRefuse);
    ASSERT_FALSE(refused) << c.raw;
    EXPECT_EQ(refused.error().message(), c.error);
  }
}

// The string is left unterminated so that the parser fails right after reading the
// sensitive-looking text.
TEST(DecodeArgs, ParseErrorsDoNotQuoteTheInput) {
  // The reader's "last read" excerpt could carry a secret the model was about to pass on.
  auto a = DecodeArgs<Sample>(R"({"name":"sk-abcdef)");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message().find("sk-abcdef"), std::string::npos) << a.error().message();
}

}  // namespace
}  // namespace dovrik::tools
