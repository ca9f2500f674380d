/*
 * Pins down the .env dialect through two tables: texts with the map they must give, and texts with
 * the exact error they must give. Each row runs through ParseDotenv alone, so no file is touched.
 */
#include "config/dotenv.h"

#include <gtest/gtest.h>

namespace dovrik::config {
namespace {

using Map = std::map<std::string, std::string>;

TEST(DotenvTest, Dialect) {
  struct Case {
    std::string text;
    Map want;
  };
  const Case cases[] = {
      {"", {}},
      {"# only a comment\n\n   \n", {}},
      {"A=1\nB = two words \n", {{"A", "1"}, {"B", "two words"}}},
      {"export A=1\n\texport  B=2", {{"A", "1"}, {"B", "2"}}},
      {"export=3\n", {{"export", "3"}}},
      {"A=\nB=x", {{"A", ""}, {"B", "x"}}},
      {"A=val # note\nB=val#kept\n", {{"A", "val"}, {"B", "val#kept"}}},
      {"A='single $HOME \\n # x' # c\n", {{"A", "single $HOME \\n # x"}}},
      {"A=\"d \\\"q\\\" \\n \\t \\\\ \\$ \\x\"\n", {{"A", "d \"q\" \n \t \\ $ \\x"}}},
      {"A=\"line1\nline2\"\nB=after\n", {{"A", "line1\nline2"}, {"B", "after"}}},
      {"A=1\r\nB='2'\r\n", {{"A", "1"}, {"B", "2"}}},
      {"\xEF\xBB\xBF"
       "A=bom\n",
       {{"A", "bom"}}},
      {"A=first\nA=second\n", {{"A", "second"}}},
      {"A=${B}\n", {{"A", "${B}"}}},
      {"my.name-x=1\n", {{"my.name-x", "1"}}},
  };
  for (const auto& tc : cases) {
    auto got = ParseDotenv(tc.text);
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(got.has_value()) << tc.text << ": " << got.error().message();
    EXPECT_EQ(*got, tc.want) << tc.text;
  }
}

TEST(DotenvTest, Errors) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"A=1\nNOEQUALS\n", "line 2: expected \"=\" after the name"},
      {"=1\n", "line 1: invalid variable name"},
      {"A B=1\n", "line 1: expected \"=\" after the name"},
      // A key broken onto a line of its own is not repeated in the message (it reaches the log).
      {"DEEPSEEK_API_KEY=\nsk-live-SECRET\n", "line 2: expected \"=\" after the name"},
      {"A='open\n\n", "line 1: unterminated quoted value"},
      {"\nA=\"open\\\"\n", "line 2: unterminated quoted value"},
      {"A='x' trailing\n", "line 1: unexpected text after quoted value"},
  };
  for (const auto& tc : cases) {
    auto got = ParseDotenv(tc.text);
    ASSERT_FALSE(got.has_value()) << tc.text;
    EXPECT_EQ(got.error().message(), tc.want);
  }
}

}  // namespace
}  // namespace dovrik::config
