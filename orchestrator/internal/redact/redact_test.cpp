#include "redact/redact.h"

#include <gtest/gtest.h>

namespace dovrik::redact {
namespace {

TEST(PrepareSecrets, Rules) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    std::size_t min_bytes = 1;
    bool trim = false;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {.name = "empties dropped, duplicates once, longest first",
       .list = {"ab", "", "abcd", "ab", "abc"},
       .want = {"abcd", "abc", "ab"}},
      {.name = "trimmed before the length is judged",
       .list = {"  short7 ", "abcdefgh", "\tspaced-secret\n"},
       .min_bytes = 8,
       .trim = true,
       .want = {"spaced-secret", "abcdefgh"}},
      {.name = "untrimmed keeps its blanks", .list = {" a "}, .want = {" a "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrepareSecrets(c.list, c.min_bytes, c.trim), c.want);
  }
}

TEST(Redact, EveryOccurrenceLongestFirst) {
  auto secrets = PrepareSecrets({"key", "key-and-more"});
  EXPECT_EQ(Redact("key-and-more key, key", secrets), "[가림] [가림], [가림]");
  EXPECT_EQ(Redact("key-and-more", secrets, "(redacted)"), "(redacted)");
  EXPECT_EQ(Redact("nothing", secrets), "nothing");
  // In the order given, a shorter secret first would leave the rest of the longer one showing.
  EXPECT_EQ(Redact("key-and-more", {"key", "key-and-more"}), "[가림]-and-more");
}

TEST(MaskCredentials, Shapes) {
  EXPECT_EQ(MaskCredentials("api_key=abc123 other"), "api_key=[가림] other");
  EXPECT_EQ(MaskCredentials("Authorization: Bearer tok.en"), "Authorization: Bearer [가림]");
  EXPECT_EQ(MaskCredentials("key sk-abcDEF_12 end"), "key [가림] end");
  EXPECT_EQ(MaskCredentials("plain words"), "plain words");
}

}  // namespace
}  // namespace dovrik::redact
