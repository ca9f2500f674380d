#include "base/fold.h"

#include <gtest/gtest.h>

namespace dovrik::base {
namespace {

TEST(FoldTest, FoldedCaseComparesEveryLetterWithoutCase) {
  auto fold = [](std::string_view s) {
    std::string out = "<";
    AppendFoldedCase(out, s);
    return out;
  };
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"Hello WORLD", "<hello world"},
      {"CAFÉ", "<café"},
      {"STRAẞE straße", "<strasse strasse"},
      {"ΣΊΣΥΦΟΣ", "<σίσυφοσ"},
      {"ПРИВЕТ\nМир", "<привет\nмир"},
      {"한글 그대로", "<한글 그대로"},
      {"\u212aELVIN", "<kelvin"},  // KELVIN SIGN folds to a plain k
      // Turkish dotted and dotless i fold together with I and i.
      {"İSTANBUL istanbul", "<istanbul istanbul"},
      {"DİYARBAKIR diyarbakır Işık", "<diyarbakir diyarbakir işik"},
      {"a\xff"
       "B\xea\xb0",
       "<a\xff"
       "b\xea\xb0"},  // invalid bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace dovrik::base
