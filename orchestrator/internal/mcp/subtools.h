// The delegating session's view of its sub-sessions: sub_list, sub_send and sub_stop. The caller is
// always the active top-level run; a call carries no other identity.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "mcp/rpc.h"
#include "model/entry.h"
#include "model/records.h"

namespace dovrik::history {
class Store;
}
namespace dovrik::workplan {
class Store;
}
namespace dovrik::engine {
class Engine;
}

namespace dovrik::mcp {

struct SubToolDeps {
  std::shared_ptr<history::Store> store;
  // The installed work-plan store; none (or null) names no box.
  std::function<std::shared_ptr<workplan::Store>()> plans;
  // `planCaller`: the active top-level run's task id ("" when none) and its folder.
  std::function<std::pair<std::string, std::string>()> caller;
  std::function<std::shared_ptr<engine::Engine>()> engine;
  // The clock running times are measured against; the system clock when absent.
  std::function<std::chrono::system_clock::time_point()> now;
};

// `subToolArgs`: every field optional.
struct subToolArgs {
  std::string task_id;
  std::string message;
  std::string state;
};

// `callSubTool` for sub_list, sub_send and sub_stop; args are already decoded.
ToolResult callSubTool(const SubToolDeps& d, const base::Context& ctx, std::string_view name,
                       const subToolArgs& args);

// The reply to arguments the decoder refused.
ToolResult subArgsRefused(std::string_view decoder_message);

// `headRunes`: blanks trimmed; over n characters, the first n and "…".
std::string headRunes(std::string_view text, std::size_t n);
// `subLast`: what a sub-session did last, and the time of its first entry that has one.
std::pair<std::string, std::optional<model::Time>> subLast(
    const std::vector<model::Entry>& entries);
// `subReports`: report heads of the caller's ended sub-sessions, by their task id.
std::map<std::string, std::string> subReports(const std::vector<model::Entry>& entries);

}  // namespace dovrik::mcp
