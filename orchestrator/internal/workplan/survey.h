// A quick inventory of a work folder for starting its plan: the planning and status documents a
// person would put where people look, their sizes, how many other files there are. It looks only
// at names, places and sizes: no file is ever opened, no link followed, nothing outside the
// folder visited. Commits and earlier conversations are filled in by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "workplan/store.h"

namespace dovrik::workplan {

struct SurveyDoc {
  std::string path;  // relative, "/"-separated
  std::int64_t size = 0;
  bool plan = false;  // a plan-like name
};

struct Survey {
  std::vector<SurveyDoc> docs;  // at most kSurveyListed
  int doc_count = 0;
  std::int64_t doc_bytes = 0;
  int files = 0;
  int commits = 0;
  int sessions = 0;
  bool truncated = false;  // the counts are lower bounds

  bool HasDocs() const { return doc_bytes >= 500; }
  bool HasTraces() const { return commits > 0 || files > 4 || sessions > 0; }
};

void to_json(base::OrderedJson& j, const SurveyDoc& d);
void to_json(base::OrderedJson& j, const Survey& s);

inline constexpr int kSurveyMaxEntries = 20000;
inline constexpr std::size_t kSurveyListed = 40;
inline constexpr int kSurveyMaxDepth = 5;  // folders deeper than this are not entered
inline constexpr std::chrono::milliseconds kSurveyBudget{1500};

// Never fails: whatever cannot be read is left out.
Survey Inspect(std::string_view folder, std::chrono::steady_clock::duration budget = kSurveyBudget);

// The base name, without its extension, begins with one of the planning or status words.
bool planLikeName(std::string_view name);

// How a plan start goes.
struct Start {
  std::string branch;  // "existing", "broken", "empty" or "survey"
  std::string reason;  // "no-model", "docs", "traces", "nothing-to-read" or ""
};
void to_json(base::OrderedJson& j, const Start& s);

Start Decide(const Snapshot& snap, const Survey& survey, bool model_ready);

}  // namespace dovrik::workplan
