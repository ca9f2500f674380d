/*
 * Pins the Go-compatible text forms with tables of inputs and the exact output or rejection
 * expected for them. The time tests parse an instant and then format it under several zones, so
 * parser and formatter are checked against each other. Their fixture changes the process-wide TZ
 * variable, and therefore saves the value before each test and puts it back afterwards.
 */
#include "base/gotext.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace dovrik::base {
namespace {

using namespace std::chrono_literals;

TEST(GoTextTest, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {"작업 폴더", "\"작업 폴더\""},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(GoTextTest, FormatList) {
  EXPECT_EQ(FormatList({}), "[]");
  // Items are neither quoted nor escaped, so "b c" reads like two items and the text cannot be
  // split back.
  EXPECT_EQ(FormatList({"a", "b c", "d"}), "[a b c d]");
}

// Below one second a single unit carries the fraction (2200us is "2.2ms"); from a minute up the
// smaller units appear even when zero.
TEST(GoTextTest, FormatDuration) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},       {1ns, "1ns"},
      {1100ns, "1.1µs"}, {300ms, "300ms"},
      {1500ms, "1.5s"},  {10min, "10m0s"},
      {4h, "4h0m0s"},    {1h + 30min + 5s + 250ms, "1h30m5.25s"},
      {-2min, "-2m0s"},  {2200us, "2.2ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(GoTextTest, ParseDuration) {
  struct Case {
    std::string in;
    Duration want;
  } good[] = {
      {"1h30m", 90min}, {"1.5s", 1500ms}, {"300ms", 300ms}, {"0", 0ns},
      {"-2m", -2min},   {"4h0m0s", 4h},   {"10us", 10us},   {"2µs", 2us},
  };
  for (const auto& c : good) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (std::string bad : {"", "5", "1x", "h", ".s", "--1s"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseDuration("5").error().message(), R"(time: missing unit in duration "5")");
}

class RFC3339Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // An unset TZ and an empty one both leave saved_ empty, so had_ tells TearDown which of them
    // to restore.
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps the zone it last read, so a changed TZ needs tzset() to be sure of
    // taking effect.
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(RFC3339Test, FormatsWithLocalOffsetAndTrimmedFraction) {
  auto t = ParseRFC3339("2026-12-14T05:06:07.120Z");
  ASSERT_TRUE(t.has_value());
  UseZone("Asia/Seoul");
  EXPECT_EQ(FormatRFC3339(*t), "2026-12-14T14:06:07+09:00");
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-12-14T14:06:07.12+09:00");
  UseZone("UTC");
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-12-14T05:06:07.12Z");
  UseZone("America/St_Johns");
  // A negative offset with a half hour: 05:06:07 less 3:30 is 01:36:07.
  EXPECT_EQ(FormatRFC3339(*t), "2026-12-14T01:36:07-03:30");
  EXPECT_EQ(FormatRFC3339NanoUTC(*t), "2026-12-14T05:06:07.12Z");
}

TEST_F(RFC3339Test, ParseRoundTripsAndRejects) {
  auto t = ParseRFC3339("2026-01-02T03:04:05.000000001+09:00");
  ASSERT_TRUE(t.has_value());
  UseZone("UTC");
  // 03:04:05 at +09:00 falls on the previous day in UTC, and the last digit shows that single
  // nanoseconds survive.
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-01-01T18:04:05.000000001Z");
  for (std::string bad : {"", "2026-01-02", "2026-01-02T03:04:05", "2026-13-02T03:04:05Z",
                          "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace dovrik::base
