// Work plans in the local API: the folder a request means, GET and POST /api/workplan (reading a
// folder's plan, and starting one with its survey and its plan-bootstrap conversation), the empty
// plan a task start asks for, and the engine's plan book over the process's one work-plan store.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/engine.h"
#include "server/router.h"
#include "server/run_control.h"

namespace dovrik::history {
class Store;
}
namespace dovrik::workplan {
class Store;
}

namespace dovrik::server {

// `commitCount`: the commits reachable from HEAD in the repository that holds folder; 0 on any
// failure. A variable so tests can count without git.
extern std::function<int(const std::string& folder)> commitCount;
// The real count: git with the scrubbed environment and no hooks, killed after 2 s.
int gitCommitCount(const std::string& folder);

struct WorkplanDeps {
  std::shared_ptr<history::Store> store;  // may be null: no conversations are known
  std::shared_ptr<RunControl> runs;
  // The installed work-plan store; null when none is.
  std::function<std::shared_ptr<workplan::Store>()> plans;
};

// `workplanDir` with the current work folder of the last engine build.
base::Result<std::string> workplanDir(const WorkplanDeps& d, std::string_view dir);

// `ensurePlanStarted`: an empty plan in folder when it has none; no survey, no bootstrap.
void ensurePlanStarted(const WorkplanDeps& d, const std::string& folder);

// GET and POST /api/workplan.
void RegisterWorkplanRoutes(Router& router, std::shared_ptr<const WorkplanDeps> deps);

// `planBook`: the engine's view of the plans, over the work-plan store and the history store.
std::shared_ptr<engine::PlanBook> NewPlanBook(std::shared_ptr<workplan::Store> plans,
                                              std::shared_ptr<history::Store> tasks);

}  // namespace dovrik::server
