/*
 * Checks the base64 functions in three ways: fixed pairs of bytes and text in both forms, round
 * trips over many lengths, and texts that the strict decoders must refuse.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace dovrik::base {
namespace {

TEST(Base64, EncodesKnownVectors) {
  struct Case {
    std::string in, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std) << c.in;
    EXPECT_EQ(Base64RawURLEncode(c.in), c.url) << c.in;
    auto d = Base64DecodeStrict(c.std);
    ASSERT_TRUE(d.has_value()) << c.std << ": " << d.error().message();
    EXPECT_EQ(*d, c.in);
    auto u = Base64RawURLDecodeStrict(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    EXPECT_EQ(*u, c.in);
  }
}

// The input grows by one byte per round, from 0 to 69 bytes, so each remainder modulo 3 comes up
// many times in both forms. The step of 37 yields 70 different byte values, some of them above
// 127.
TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 70; ++i) {
    auto d = Base64DecodeStrict(Base64Encode(bytes));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, bytes);
    auto u = Base64RawURLDecodeStrict(Base64RawURLEncode(bytes));
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(*u, bytes);
    bytes.push_back(char(i * 37));
  }
}

TEST(Base64, StrictDecodingRejectsDamagedText) {
  const char* bad_std[] = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Zm9v=",     // stray padding
      "Zh==",      // stray bits in the last character
      "Zm 9v",     // white space
      "Zm9v\n",    // trailing newline
      "Zm9-",      // URL alphabet
      "Z===",      // too much padding
      "=Zm9",      // padding first
      "Zg==Zg==",  // padding in the middle
  };
  for (const char* t : bad_std) EXPECT_FALSE(Base64DecodeStrict(t).has_value()) << t;
  const char* bad_url[] = {"Zg==", "Z", "Zh", "+/+/", "Zm9v "};
  for (const char* t : bad_url) EXPECT_FALSE(Base64RawURLDecodeStrict(t).has_value()) << t;
  // The offset counts from zero: the four characters of "Zm9v" pass, then '!' at index 4 stops the
  // decoding before the valid 'A' is reached.
  auto e = Base64DecodeStrict("Zm9v!A==");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace dovrik::base
