// The built-in catalog of model providers usable with the user's own keys, their models with
// prices and reasoning controls, the retired-id aliases, the plan price table the account service
// installs at run time, and the pricing of token usage.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/gotext.h"
#include "base/json.h"

namespace dovrik::config {

// Which request fields express a reasoning level for a model's family.
enum class ReasoningWire : int {
  wireDeepSeek = 1,
  wireOpenAI = 2,
  wireAnthropic = 3,
  wireGoogle = 4,
  wireQwen = 5,
  wireEffort = 6,
  wireThinkingType = 7,
};

// The reasoning controls of one catalog model.
struct Reasoning {
  std::vector<std::string> Levels;  // in offered order
  std::string Default;
  ReasoningWire wire = ReasoningWire::wireDeepSeek;
  std::string onType;   // "thinking" type for level "on" (wireThinkingType only)
  std::string offType;  // "thinking" type for level "off" (wireAnthropic only)
};

struct CatalogModel {
  std::string id;
  std::string label;
  bool chat = false;
  bool code = false;
  bool vision = false;
  bool audio = false;
  bool video = false;
  bool default_on = false;
  int64_t context_window = 0;
  // US dollars per million tokens.
  double InputUSDPerM = 0;
  double OutputUSDPerM = 0;
  double CacheHitUSDPerM = 0;
  std::optional<config::Reasoning> Reasoning;

  // Both the input and the output price are known; unpriced models cost nothing.
  bool Priced() const { return InputUSDPerM > 0 && OutputUSDPerM > 0; }
};

struct CatalogProvider {
  std::string id;
  std::string label;
  std::string key_hint;
  std::string ChatBaseURL;  // without a trailing "/"
  std::string OpenCodeNPM;  // the coding agent's provider package
  std::vector<CatalogModel> models;
};

// The eight providers in catalog order (the order engine builds walk them).
const std::vector<CatalogProvider>& Catalog();

// Exact, case-sensitive match; nullptr when unknown.
const CatalogProvider* CatalogProviderByID(std::string_view id);

// The catalog as the page receives it: providers with id, label, key_hint and models (id, label,
// chat, code, vision, audio/video when set, default_on, context_window when known).
base::OrderedJson CatalogJSON();
base::OrderedJson ToJSON(const CatalogProvider& p);
base::OrderedJson ToJSON(const CatalogModel& m);

// Retired model ids mapped to current ones; applied to a whole id and to the part after the first
// "/" of a reference. Anything else is returned unchanged.
std::string CanonicalModelID(std::string_view id);

// Plan prices of one model in catalog units, with an optional table for off-peak hours.
struct Rates {
  double Input = 0;
  double CacheHit = 0;
  double Output = 0;
};
struct RateTable : Rates {
  std::optional<Rates> Offpeak;
};

// Replaces the plan price table and the peak hours (hours of the day in UTC, 0-23; others are
// ignored). Installed rates stay until the next call.
void SetPlanRates(std::map<std::string, RateTable> rates, const std::vector<int>& peak_hours_utc);

// True when no peak hours are installed, else whether t's UTC hour is a peak hour.
bool IsPeakUTC(base::SystemTime t);

// The first model with exactly this id (no alias mapping). When plan rates are installed for the
// id the copy carries the rates in force now in place of its prices.
std::optional<CatalogModel> FindModel(std::string_view id);
std::optional<CatalogModel> FindModelAt(std::string_view id, base::SystemTime now);

// The cost of token usage in US dollars and whether the model has a known price.
struct UsageCost {
  double usd = 0;
  bool priced = false;
};
// The price of usage at the model's rates; a model without an input or output price is unpriced.
UsageCost PriceUsage(const CatalogModel& m, int64_t prompt, int64_t completion, int64_t cache_hit);
// prompt counts every input token, cache_hit the part of it served from the provider's cache.
UsageCost UsageCostUSD(std::string_view model_id, int64_t prompt, int64_t completion,
                       int64_t cache_hit);
UsageCost UsageCostUSDAt(std::string_view model_id, int64_t prompt, int64_t completion,
                         int64_t cache_hit, base::SystemTime now);
// For any usage record with prompt, completion and cache_hit members (the shared TokenUsage).
template <class Usage>
requires requires(const Usage& u) { u.prompt + u.completion + u.cache_hit; }
UsageCost UsageCostUSD(std::string_view model_id, const Usage& u) {
  return UsageCostUSD(model_id, static_cast<int64_t>(u.prompt), static_cast<int64_t>(u.completion),
                      static_cast<int64_t>(u.cache_hit));
}

}  // namespace dovrik::config
