// The work-plan guard: in a folder with a plan the code lane runs plan-first. Before the first
// turn of a run the agent must take the request's box ("check-in"), after every turn it must
// report on it ("check-out"). The guard watches the agent's own events, spends at most two short
// extra turns per phase to get it done, and otherwise registers the work or records the omission
// itself, telling the user with a marker.
//
// Also here: the inventory and the prompt of the first turn of a newly started plan.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/seams.h"

namespace dovrik::engine {

class Engine;

// The guard of an engine; nothing guards a task when the engine has no plan book.
std::shared_ptr<PlanGuards> NewPlanGuards(Engine& e);

struct PlanManifestDoc {
  std::string Path;
  std::int64_t Size = 0;
  bool Plan = false;
};

// A folder's inventory for the first turn of its plan.
struct PlanManifest {
  bool HasDocs = false;
  std::vector<PlanManifestDoc> Docs;
  int DocCount = 0;
  int Files = 0;
  int Commits = 0;
  std::vector<std::string> Titles;
  int Sessions = 0;
  bool Truncated = false;
};

// "1023 B", "1.0 KB", "1.0 MB".
std::string humanSize(std::int64_t n);
// The inventory as lines, each ending in a line feed.
std::string found(const PlanManifest& m);
std::string PlanBootstrapPrompt(const PlanManifest& m);

// Notes the guard writes into the comment of a box whose report is missing.
inline constexpr std::string_view kOwnReportMissing =
    "(앱 기록: 이 세션이 작업 뒤 보고 없이 턴을 끝냄)";
inline constexpr std::string_view kSubReportMissing =
    "(앱 기록: 하위 세션이 끝났는데 맡긴 세션이 결과를 보고하지 않음)";

}  // namespace dovrik::engine
