/*
 * Pins the provider catalog's contents and the behaviour of its lookups, alias mapping, plan
 * rates, cost arithmetic and page JSON. Expected ids, counts and prices are written out here, so a
 * change to the catalog data has to be matched in these tests. Plan rates are shared by the whole
 * process, so the tests that install them hold a PlanRatesGuard, and the checks that depend on the
 * hour pass an explicit time from UTCAt instead of relying on the clock.
 */
#include "config/catalog.h"

#include <set>

#include <gtest/gtest.h>

#include "model/records.h"

namespace dovrik::config {
namespace {

using namespace std::chrono;

// sys_days counts in UTC, so hour is the UTC hour itself. The extra thirty minutes keep the time
// off the hour's boundary.
base::SystemTime UTCAt(int hour) {
  return sys_days{year{2026} / 3 / 4} + hours(hour) + minutes(30);
}

// Plan rates are process-wide; every test that installs them clears them again.
struct PlanRatesGuard {
  // Being a destructor, this also runs when a failed ASSERT leaves the test early, so no rates
  // leak into the next test.
  ~PlanRatesGuard() { SetPlanRates({}, {}); }
};

TEST(CatalogTest, ShapeAndOrder) {
  const auto& c = Catalog();
  std::vector<std::string> ids;
  for (const auto& p : c) ids.push_back(p.id);
  // Comparing vectors checks the order as well as the members.
  EXPECT_EQ(ids, (std::vector<std::string>{"deepseek", "openai", "anthropic", "google", "alibaba",
                                           "zhipu", "moonshot", "minimax"}));
  int models = 0;
  std::vector<std::string> default_on, not_code;
  std::set<std::string> unique;
  for (const auto& p : c) {
    EXPECT_TRUE(p.ChatBaseURL.starts_with("https://")) << p.id;
    EXPECT_FALSE(p.ChatBaseURL.ends_with("/")) << p.id;
    EXPECT_FALSE(p.OpenCodeNPM.empty()) << p.id;
    for (const auto& m : p.models) {
      ++models;
      unique.insert(m.id);
      EXPECT_TRUE(m.chat) << m.id;
      EXPECT_TRUE(m.Priced()) << m.id;
      if (m.default_on) default_on.push_back(m.id);
      if (!m.code) not_code.push_back(m.id);
      if (m.Reasoning) {
        const auto& lv = m.Reasoning->Levels;
        // The default level must be one of the offered levels, or a model would start on a level
        // that is not in its own list.
        EXPECT_NE(std::find(lv.begin(), lv.end(), m.Reasoning->Default), lv.end()) << m.id;
      }
    }
  }
  EXPECT_EQ(models, 24);
  // As many distinct ids as models means no id occurs twice, even under different providers.
  // FindModel returns the first match, so a second model with the same id could not be reached.
  EXPECT_EQ(unique.size(), 24u);
  EXPECT_EQ(default_on, (std::vector<std::string>{"deepseek-flash", "deepseek-v4-pro"}));
  EXPECT_EQ(not_code, (std::vector<std::string>{"gemini-3.5-flash-lite"}));
  EXPECT_EQ(CatalogProviderByID("google")->ChatBaseURL,
            "https://generativelanguage.googleapis.com/v1beta/openai");
  EXPECT_EQ(CatalogProviderByID("alibaba")->ChatBaseURL.substr(
                CatalogProviderByID("alibaba")->ChatBaseURL.find('/', 8)),
            "/compatible-mode/v1");
  EXPECT_EQ(CatalogProviderByID("zhipu")->key_hint, "키 입력 ...");
}

TEST(CatalogTest, ProviderLookupIsExact) {
  ASSERT_NE(CatalogProviderByID("anthropic"), nullptr);
  EXPECT_EQ(CatalogProviderByID("anthropic")->label, "Anthropic");
  EXPECT_EQ(CatalogProviderByID("Anthropic"), nullptr);
  EXPECT_EQ(CatalogProviderByID(""), nullptr);
}

TEST(CatalogTest, FindModelWithoutAliases) {
  // A retired id is not found here; a caller has to pass it through CanonicalModelID first.
  EXPECT_FALSE(FindModel("deepseek-v4-flash").has_value());
  auto m = FindModel("deepseek-flash");
  ASSERT_TRUE(m.has_value());
  EXPECT_DOUBLE_EQ(m->InputUSDPerM, 0.3);
  EXPECT_DOUBLE_EQ(m->OutputUSDPerM, 1.2);
  EXPECT_DOUBLE_EQ(m->CacheHitUSDPerM, 0.006);
  auto haiku = FindModel("claude-haiku-4-5");
  ASSERT_TRUE(haiku.has_value());
  EXPECT_FALSE(haiku->Reasoning.has_value());
  EXPECT_TRUE(haiku->Priced());
  EXPECT_EQ(haiku->context_window, 200000);
  EXPECT_FALSE(FindModel("DeepSeek-Flash").has_value());
}

// An alias applies to the whole id or to what follows the first slash. "a/b/deepseek-v4-flash"
// leaves "b/deepseek-v4-flash", which is no alias, so it stays unchanged, and "minimax-m2.5" shows
// that case matters.
TEST(CatalogTest, CanonicalModelID) {
  const std::pair<std::string, std::string> cases[] = {
      {"deepseek-v4-flash", "deepseek-flash"},
      {"MiniMax-M2.5", "MiniMax-M3.1-Flash"},
      {"MiniMax-M2.5-highspeed", "MiniMax-M3.1-Flash"},
      {"minimax/MiniMax-M2.5", "minimax/MiniMax-M3.1-Flash"},
      {"a/b/deepseek-v4-flash", "a/b/deepseek-v4-flash"},
      {"minimax-m2.5", "minimax-m2.5"},
      {"gpt-5.5", "gpt-5.5"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalModelID(in), want) << in;
}

TEST(CatalogTest, PlanRatesFollowPeakHours) {
  PlanRatesGuard guard;
  RateTable t;
  t.Input = 1;
  t.CacheHit = 0.1;
  t.Output = 2;
  t.Offpeak = Rates{0.5, 0.05, 1};
  // Hours 1 to 9 are peak, so 03:30 gets the base rates and 12:30 the off-peak ones. 09:30 still
  // counts as peak, because only the hour is looked at.
  SetPlanRates({{"deepseek-flash", t}}, {1, 2, 3, 4, 5, 6, 7, 8, 9});

  auto peak = FindModelAt("deepseek-flash", UTCAt(3));
  ASSERT_TRUE(peak.has_value());
  EXPECT_DOUBLE_EQ(peak->InputUSDPerM, 1);
  EXPECT_DOUBLE_EQ(peak->OutputUSDPerM, 2);
  EXPECT_DOUBLE_EQ(peak->CacheHitUSDPerM, 0.1);
  auto off = FindModelAt("deepseek-flash", UTCAt(12));
  EXPECT_DOUBLE_EQ(off->InputUSDPerM, 0.5);
  EXPECT_DOUBLE_EQ(off->OutputUSDPerM, 1);
  EXPECT_DOUBLE_EQ(off->CacheHitUSDPerM, 0.05);
  EXPECT_TRUE(IsPeakUTC(UTCAt(9)));
  EXPECT_FALSE(IsPeakUTC(UTCAt(0)));
  // Other models keep catalog prices; the catalog itself is untouched.
  EXPECT_DOUBLE_EQ(FindModelAt("deepseek-v4-pro", UTCAt(3))->InputUSDPerM, 1.32);
  // Walks the catalog directly, since FindModelAt would put the plan rates into its copy and hide
  // a change to the stored prices.
  for (const auto& p : Catalog()) {
    for (const auto& m : p.models) {
      if (m.id == "deepseek-flash") {
        EXPECT_DOUBLE_EQ(m.InputUSDPerM, 0.3);
      }
    }
  }

  // No peak hours: the base table is always in force.
  SetPlanRates({{"deepseek-flash", t}}, {});
  EXPECT_TRUE(IsPeakUTC(UTCAt(12)));
  EXPECT_DOUBLE_EQ(FindModelAt("deepseek-flash", UTCAt(12))->InputUSDPerM, 1);
  // A table without an off-peak part applies at every hour.
  RateTable flat;
  flat.Input = 3;
  flat.Output = 4;
  SetPlanRates({{"deepseek-flash", flat}}, {5});
  EXPECT_DOUBLE_EQ(FindModelAt("deepseek-flash", UTCAt(12))->InputUSDPerM, 3);
  // The plan's cache price of 0 replaces the catalog's 0.006; it is not filled in from there.
  EXPECT_DOUBLE_EQ(FindModelAt("deepseek-flash", UTCAt(12))->CacheHitUSDPerM, 0);
}

TEST(CatalogTest, UsageCost) {
  PlanRatesGuard guard;
  using Usage = model::TokenUsage;
  struct Case {
    std::string model;
    Usage u;
    double want;
    bool priced;
  };
  // The haiku row works out as 2M prompt tokens at 1 dollar and 1M output tokens at 5 dollars per
  // million. The last row shows that zero usage of a known model costs 0 yet is priced, unlike an
  // unknown or retired id.
  const Case cases[] = {
      // (1M - 400k) * 0.3 + 400k * 0.006 + 500k * 1.2, per million.
      {"deepseek-flash", {1000000, 500000, 400000}, 0.18 + 0.0024 + 0.6, true},
      // More cache hits than prompt tokens: everything at the input price.
      {"deepseek-flash", {1000, 0, 5000}, 0.0003, true},
      {"claude-haiku-4-5", {2000000, 1000000, 0}, 2 + 5, true},
      {"deepseek-v4-flash", {1000, 1000, 0}, 0, false},
      {"nope", {1000, 1000, 0}, 0, false},
      {"gpt-5.5", {0, 0, 0}, 0, true},
  };
  for (const auto& tc : cases) {
    UsageCost c = UsageCostUSD(tc.model, tc.u);
    // The sums are made in floating point, so they are compared with a small tolerance.
    EXPECT_NEAR(c.usd, tc.want, 1e-12) << tc.model;
    EXPECT_EQ(c.priced, tc.priced) << tc.model;
  }

  // Plan rates replace catalog prices; a cache price of 0 charges cache hits at the input price.
  RateTable t;
  t.Input = 2;
  t.Output = 10;
  SetPlanRates({{"deepseek-flash", t}}, {});
  UsageCost plan = UsageCostUSDAt("deepseek-flash", 1000000, 100000, 500000, UTCAt(1));
  // The whole 1M prompt at 2 dollars gives 2, with no discount for the 500k cache hits, and 100k
  // output at 10 dollars gives 1.
  EXPECT_NEAR(plan.usd, 2 + 1, 1e-12);
  // A plan table without prices makes the model unpriced.
  SetPlanRates({{"deepseek-flash", RateTable{}}}, {});
  // The zero prices are not replaced by the catalog's: Priced() needs both input and output above
  // 0.
  EXPECT_FALSE(UsageCostUSDAt("deepseek-flash", 1, 1, 0, UTCAt(1)).priced);
}

TEST(CatalogTest, JSONForThePage) {
  auto j = CatalogJSON();
  ASSERT_EQ(j.size(), 8u);
  // Comparing the dumped text fixes the order of the members too, and shows that audio and video
  // are left out when false.
  EXPECT_EQ(base::DumpCompact(j[0]["models"][0]),
            R"({"id":"deepseek-flash","label":"DeepSeek V4.1 Flash","chat":true,"code":true,)"
            R"("vision":true,"default_on":true,"context_window":1000000})");
  const auto& g = j[3];
  EXPECT_EQ(g["id"], "google");
  EXPECT_EQ(g["key_hint"], "AIza ...");
  EXPECT_TRUE(g["models"][0]["audio"].get<bool>());
  EXPECT_TRUE(g["models"][0]["video"].get<bool>());
  // The provider's address is not part of what the page receives.
  EXPECT_FALSE(j[0].contains("ChatBaseURL"));
  EXPECT_FALSE(j[0]["models"][0].contains("audio"));
}

}  // namespace
}  // namespace dovrik::config
