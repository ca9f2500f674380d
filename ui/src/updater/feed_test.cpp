/*
 * Checks version ordering and feed parsing with tables of inputs. The feed test builds its JSON
 * from two small lambdas, one for the outer document and one for the platform entries, so each
 * failing case changes a single part of a valid feed or replaces it whole.
 */
#include "updater/feed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "testkit/result.h"

namespace dovrik::ui::update {
namespace {

using testkit::HasErrorSubstr;
using testkit::IsOk;

TEST(Versions, Order) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"0.0.1", "0.0.0", 1},
      {"1.2.3", "1.2.3", 0},
      {"1.10.0", "1.9.9", 1},
      {"2.0.0", "10.0.0", -1},
      {"1.0.0-dev", "1.0.0", -1},
      {"0.0.1-dev", "0.0.0-dev", 1},
      {"1.0.0-alpha", "1.0.0-beta", -1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0-rc", "1.0.0-1", 1},
      {"1.0.0-rc", "1.0.0-rc.1", -1},
      {"v1.2.3", "1.2.3", 0},
      {"1.2.3+build.7", "1.2.3", 0},
  };
  for (const Case& c : cases) {
    auto got = CompareVersions(c.a, c.b);
    ASSERT_THAT(got, IsOk()) << c.a << " " << c.b;
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b;
  }
  // "1.2.3-" fails on its empty identifier, and "-1.2.3" because the dash at the start leaves no
  // numbers before it.
  for (const char* bad : {"", "1.2", "1.2.x", "1.2.3.4", "1.2.3-", "1..3", "-1.2.3"}) {
    EXPECT_FALSE(CompareVersions(bad, "1.0.0")) << bad;
  }
}

TEST(Feed, ReadsThePlatformEntry) {
  // Several lines long, so the equality check below shows that line feeds survive the Base64 round
  // trip.
  const std::string sig = "untrusted comment: x\nRUQ=\ntrusted comment: y\nAA==\n";
  auto feed = [&](const std::string& platforms) {
    return R"({"version":"1.4.0","notes":"고침","pub_date":"2026-12-01T00:00:00Z","platforms":)" +
           platforms + "}";
  };
  // The second platform carries another URL, so the check on `url` also proves that the entry was
  // picked by key.
  auto entry = [&](const std::string& url) {
    return R"({"linux-x86_64":{"url":")" + url + R"(","signature":")" + base::Base64Encode(sig) +
           R"("},"windows-x86_64":{"url":"https://x/w.exe","signature":""}})";
  };
  auto r = ParseFeed(feed(entry("https://dl.example/dovrik-1.4.0.zip")));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->version, "1.4.0");
  EXPECT_EQ(r->url, "https://dl.example/dovrik-1.4.0.zip");
  EXPECT_EQ(r->signature, sig);
  EXPECT_EQ(r->notes, "고침");

  // `want` is a fragment of the message, which separates a missing field ("없음") from one of the
  // wrong form ("형식").
  struct Case {
    const char* name;
    std::string json, want;
  } cases[] = {
      {"not json", "{", "JSON"},
      {"array", "[]", "JSON"},
      {"no version", R"({"platforms":{}})", "version 없음"},
      {"bad version", R"({"version":"latest","platforms":{}})", "version 형식"},
      {"number version", R"({"version":1,"platforms":{}})", "version 형식"},
      {"no platforms", R"({"version":"1.0.0"})", "platforms"},
      {"other platform only", feed(R"({"darwin-aarch64":{"url":"https://x","signature":""}})"),
       "linux-x86_64용 패키지가 없습니다"},
      {"plain http package", feed(entry("http://dl.example/p.zip")), "https가 아닙니다"},
      {"file package", feed(entry("file:///etc/passwd")), "https가 아닙니다"},
      {"signature not base64",
       feed(R"({"linux-x86_64":{"url":"https://x/p.zip","signature":"**"}})"), "signature"},
      {"too large", std::string(kMaxFeedBytes + 1, ' '), "너무 큽니다"},
  };
  // The oversized input is all spaces and would fail as JSON too; its expected message shows that
  // the size test runs first.
  for (const Case& c : cases) EXPECT_THAT(ParseFeed(c.json), HasErrorSubstr(c.want)) << c.name;
}

}  // namespace
}  // namespace dovrik::ui::update
