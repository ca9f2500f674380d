#include "base/jsonscan.h"

#include <string>

#include <gtest/gtest.h>

namespace dovrik::base {
namespace {

// Strings are read eight bytes at a time; every special byte must still be seen wherever it falls
// in a word.
TEST(JsonScanner, StringFindsEverySpecialByteAtEveryOffset) {
  struct Special {
    std::string raw;   // as it appears inside the literal
    bool ok;           // the literal is valid
    std::string text;  // its decoded text
  } specials[] = {
      {.raw = "\\\"", .ok = true, .text = "\""},
      {.raw = "\\\\", .ok = true, .text = "\\"},
      {.raw = "\\u00e9", .ok = true, .text = "\xC3\xA9"},
      {.raw = "\xC3\xA9", .ok = true, .text = "\xC3\xA9"},
      {.raw = "\x1F", .ok = false},
      {.raw = "\t", .ok = false},
      {.raw = std::string(1, '\0'), .ok = false},
  };
  for (const auto& sp : specials) {
    for (std::size_t before = 0; before < 17; ++before) {
      std::string pre(before, 'a');
      // Appended piece by piece: `"\"" + string` trips a false -Werror=restrict in GCC 12 at -O3.
      std::string literal = "\"";
      literal += pre;
      literal += sp.raw;
      literal += "bcdefghijk\"";
      JsonScanner sc(literal);
      std::string out;
      bool ok = sc.String(&out);
      ASSERT_EQ(ok, sp.ok) << "offset " << before << " raw " << sp.raw;
      if (ok) {
        EXPECT_EQ(out, pre + sp.text + "bcdefghijk");
        EXPECT_TRUE(sc.AtEnd());
      }
    }
  }
  // An unterminated literal fails however long it is.
  for (std::size_t n = 0; n < 20; ++n) {
    std::string literal = "\"";
    literal.append(n, 'x');
    JsonScanner sc(literal);
    EXPECT_FALSE(sc.String(nullptr)) << n;
  }
}

}  // namespace
}  // namespace dovrik::base
