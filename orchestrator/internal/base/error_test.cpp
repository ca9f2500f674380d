/*
 * Checks how errors wrap, compare and carry typed data, and how Result holds either a value or an
 * error. Wrapping puts new text in front and keeps the inner error reachable as the cause, so Is
 * and As can search down the chain.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace dovrik::base {
namespace {

struct ProviderFailure {
  int status;
};

// The function-local static gives every call the same sentinel, which the Is checks rely on
// because equal text does not make two errors match.
const Error& ErrFixed() {
  static const Error e = Error::Sentinel("fixed failure");
  return e;
}

TEST(ErrorTest, WrapKeepsTheChain) {
  Error e = Wrapf(Wrapf(ErrFixed(), "read {}", "a.json"), "load config");
  EXPECT_EQ(e.message(), "load config: read a.json: fixed failure");
  EXPECT_TRUE(e.Is(ErrFixed()));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "read a.json: fixed failure");
}

TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  EXPECT_FALSE(Error("fixed failure").Is(ErrFixed()));
  EXPECT_FALSE(ErrFixed().Is(Error::Sentinel("fixed failure")));
  Error copy = ErrFixed();
  EXPECT_TRUE(copy.Is(ErrFixed()));
  EXPECT_FALSE(ErrFixed().Is(Error("plain")));
}

TEST(ErrorTest, TypedCauseIsFoundDownTheChain) {
  Error typed = Error::Typed(ProviderFailure{429}, "provider: too many requests");
  Error outer = Wrapf(typed, "chat");
  const ProviderFailure* found = outer.As<ProviderFailure>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status, 429);
  // The chain does hold a typed cause, but As matches on the type asked for, so int finds nothing.
  EXPECT_EQ(outer.As<int>(), nullptr);
  EXPECT_EQ(Error("x").As<ProviderFailure>(), nullptr);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return Fail(Errorf("half: {} is odd", v));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().message(), "half: 3 is odd");
}

}  // namespace
}  // namespace dovrik::base
