// The coding agent's five plan tools (plan_read, plan_start, plan_edit, plan_report, plan_delete)
// and the kin rule they share with the engine's plan book: whose boxes a caller may take over.
//
// Every call is resolved afresh: the caller is the active top-level run, its folder the task's
// own (else the current work folder), its kin the sub-sessions of it that have ended. Every
// problem is a tool result, never a failure of the request; a plan file that does not read is
// only ever read, never written over.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/rpc.h"
#include "model/records.h"
#include "tools/registry.h"
#include "workplan/plan.h"

namespace dovrik::history {
class Store;
}
namespace dovrik::workplan {
class Store;
}

namespace dovrik::mcp {

// `endedSubs`: the caller's sub-sessions that are no longer running, by task id.
std::map<std::string, std::shared_ptr<const model::Task>> endedSubs(const history::Store* store,
                                                                    const std::string& caller);
// `kinOf`: accepts exactly the caller's ended sub-sessions; absent when there are none.
workplan::Kin kinOf(const history::Store* store, const std::string& caller);

struct PlanToolDeps {
  std::shared_ptr<history::Store> store;
  // The installed work-plan store; null when none is.
  std::function<std::shared_ptr<workplan::Store>()> plans;
  // `planCaller`: the active top-level run's task id ("" when none) and its folder.
  std::function<std::pair<std::string, std::string>()> caller;
};

// The five descriptors, in their listed order.
std::vector<tools::Descriptor> PlanToolDescriptors();

// `callPlanTool`: name as called (any name beginning with "plan_"), arguments as sent.
ToolResult callPlanTool(const PlanToolDeps& d, std::string_view name, std::string_view arguments);

}  // namespace dovrik::mcp
