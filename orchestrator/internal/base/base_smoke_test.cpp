/*
 * Checks that a wrapped error puts its context before the cause's text and still matches the
 * sentinel by identity.
 */
#include <gtest/gtest.h>

#include "base/error.h"

namespace dovrik::base {
namespace {
TEST(ErrorTest, WrapKeepsSentinel) {
  static const Error kFixed = Error::Sentinel("fixed");
  Error e = Wrapf(kFixed, "load {}", "config");
  EXPECT_EQ(e.message(), "load config: fixed");
  EXPECT_TRUE(e.Is(kFixed));
  EXPECT_FALSE(Error("fixed").Is(kFixed));
}
}  // namespace
}  // namespace dovrik::base
