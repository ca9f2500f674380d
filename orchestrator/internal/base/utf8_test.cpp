/*
 * Checks the text helpers on good, broken and multi-byte input, from validation and replacement
 * through cuts and counts to character classes, trimming and case folding.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace dovrik::base {
namespace {

TEST(UTF8Test, ValidateAndReplace) {
  // Replacement goes byte by byte, so the three bytes of an encoded surrogate give three U+FFFD
  // and a sequence cut after two bytes gives two.
  struct Case {
    std::string in;
    bool valid;
    std::string replaced;
  } cases[] = {
      {"abc", true, "abc"},
      {"한글", true, "한글"},
      {"a\xffz", false, "a\xEF\xBF\xBDz"},
      {"\xed\xa0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xc0\xaf", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xea\xb0", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(ToValidUTF8(c.in), c.replaced) << c.in;
  }
}

TEST(UTF8Test, CutsNeverSplitACharacter) {
  std::string s = "가나다";  // 3 bytes each
  // The second character would end at byte 6, past the limit of 4, so only the first is kept.
  EXPECT_EQ(CutBytes(s, 4), "가");
  EXPECT_EQ(CutBytes(s, 6), "가나");
  EXPECT_EQ(CutBytes(s, 2), "");
  EXPECT_EQ(CutBytes(s, 100), s);
  EXPECT_EQ(CutRunes(s, 2), "가나");
  EXPECT_EQ(CutRunes("ab", 5), "ab");
  EXPECT_EQ(RuneCount(s), 3u);
  EXPECT_EQ(RuneCount("a\xff"), 2u);
}

TEST(UTF8Test, ClassesAndTrim) {
  EXPECT_TRUE(IsLetter(U'한'));
  EXPECT_TRUE(IsLetter(U'x'));
  EXPECT_FALSE(IsLetter(U'1'));
  EXPECT_TRUE(IsDigit(U'7'));
  EXPECT_TRUE(IsSpace(U'\u3000'));
  // The no-break space is a space separator, and among those only the ASCII space counts as
  // printable.
  EXPECT_FALSE(IsPrint(U'\u00a0'));
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_EQ(TrimSpace("\u3000 a b \n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Trim(" \t a\tb \t", " \t"), "a\tb");
  // Line breaks are not in the cutset, so they stay.
  EXPECT_EQ(Trim("\r\n", " \t"), "\r\n");
  EXPECT_EQ(Trim(" \t ", " \t"), "");
  EXPECT_TRUE(EqualFoldASCII("X-Dovrik-Error-Source", "x-dovrik-error-source"));
  EXPECT_FALSE(EqualFoldASCII("abc", "abd"));
  EXPECT_FALSE(EqualFoldASCII("ab", "abc"));
}

}  // namespace
}  // namespace dovrik::base
