// The texts sent to the coding agent on every code-lane turn (the prompt with its fixed operating
// contract, the sub-session paragraph, the critique of the previous attempt), the recap of a code
// conversation for a follow-up, and the price of a model call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/catalog.h"
#include "harness/turn.h"
#include "model/entry.h"
#include "model/records.h"

namespace dovrik::engine {

// Ends every turn prompt; the turn runner parses the report format it asks for.
extern const std::string_view kOperatingContract;

inline constexpr std::size_t kRecapLimit = 6000;
inline constexpr std::string_view kRecapCut = "(…앞부분 생략…)";

std::string buildPrompt(std::string_view instruction, std::string_view critique,
                        std::string_view always_skills, std::string_view instructions);
std::string withSubsessionNote(std::string_view prompt, std::string_view note);
// The action whose permission was refused in the turn ("bash rm -rf build"); "" when none was.
std::string refusedAction(const harness::TurnResult& result);
// no_change: the turn's report named changed files that the turn did not change.
std::string buildCritique(const model::Turn& turn, const harness::TurnResult& result,
                          bool no_change = false);
std::string BuildCodeRecap(const std::vector<model::Entry>& entries);

struct Price {
  bool priced = false;
  double usd = 0;
  bool operator==(const Price&) const = default;
};
Price UsageCostUSD(std::string_view model_id, const model::TokenUsage& usage);
Price priceUsage(std::int64_t prompt, std::int64_t completion, std::int64_t cache_hit,
                 const config::CatalogModel& m);

// The last max_bytes bytes of s, moved forward to the first whole character.
std::string_view TailBytes(std::string_view s, std::size_t max_bytes);

}  // namespace dovrik::engine
