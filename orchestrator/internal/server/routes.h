// The route areas of the local API. Each area registers its routes with the dependencies it needs;
// adding a route is one line in its area's register function plus the handler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/json.h"
#include "config/settings.h"
#include "mcp/rpc.h"
#include "server/engine_state.h"
#include "server/router.h"

namespace dovrik::history {
class Store;
}
namespace dovrik::discovery {
class Store;
}
namespace dovrik::model {
struct Task;
}
namespace dovrik::gate {
class RestGate;
}
namespace dovrik::engine {
class Engine;
}

namespace dovrik::server {

// The account service's answer about versions.
struct VersionInfo {
  std::string current;
  std::string status;
  std::string target;
  std::string download_url;
  bool enforced = false;
  base::OrderedJson ToJson() const;
};
using VersionFetcher =
    std::function<VersionInfo(const base::Context&, const std::string& base_url)>;

// How one task appears in the task list of /api/state (the task routes define the view; until they
// are wired the task record itself is shown). It depends on the record alone: the text is kept
// and reused while the stored record stays the same.
using TaskListView = std::function<base::OrderedJson(const model::Task&)>;

// /api/health, /api/version, /api/version/open, /api/state.
struct StateDeps {
  std::shared_ptr<history::Store> store;  // may be null: no tasks
  TaskListView task_list_view;
  std::shared_ptr<const RunSlot> runs;
  std::string mirel_base_url;  // "" when the account service is unknown
  VersionFetcher fetch_version;
  std::function<base::Status(const std::string&)> open_url;
};
void RegisterStateRoutes(Router& router, StateDeps deps);

// /ws, the page's event stream; without a store it answers 503.
void RegisterStreamRoutes(Router& router, std::shared_ptr<history::Store> store);

// /api/tasks and the per-task routes below it, with the one-run rule.
struct TaskDeps {
  std::shared_ptr<history::Store> store;  // may be null: no tasks
  std::shared_ptr<RunSlot> runs;
  std::function<std::shared_ptr<engine::Engine>()> engine;
  // The engine for a run that has claimed the slot: waits while a rebuild is under way.
  std::function<base::Result<std::shared_ptr<engine::Engine>>(const base::Context&)> engine_for_run;
  // `endRun`: frees the slot when the id holds it and starts what waited for the run's end;
  // absent: the slot is only freed.
  std::function<bool(const std::string&)> end_run;
  // The facts of the last successful build (repo_dir, repo_dir_skipped).
  std::function<base::OrderedJson()> engine_info;
  // The server's lifetime context, from which every run's context derives.
  std::function<base::Context()> base_context;
  // Rebuilds from a settings copy; absent when the server has no builder.
  std::function<base::Status(const config::Settings&)> reconfigure;
  // The coding agent's sessions of the listed tasks, and their deletion (failures are kept for
  // later).
  std::function<std::vector<std::string>(const std::vector<std::string>&)> producer_sessions;
  std::function<void(const std::vector<std::string>&)> reap_sessions;
};
// The runs the task routes started; Shutdown cancels the active one and waits for them all.
class TaskRuns;
std::shared_ptr<TaskRuns> RegisterTaskRoutes(Router& router, TaskDeps deps);
void ShutdownTaskRuns(TaskRuns& runs);
// `taskListView`: how the task list shows a task.
base::OrderedJson TaskListViewOf(const model::Task& t);

// `revertSkippedWorkspace`: after a build from settings naming requested, a build that skipped
// that folder puts previous back (when the settings still name requested), rebuilds, and fails
// with the reason; a build that skipped nothing succeeds.
base::Status revertSkippedWorkspace(
    const std::function<base::OrderedJson()>& engine_info,
    const std::function<base::Status(const config::Settings&)>& reconfigure,
    const std::string& requested, const std::string& previous);

// GET /api/tasks/{id}/gate and POST /api/tasks/{id}/decision, the page's alone; ui tells whether
// a request carries the launch token itself.
void RegisterGateRoutes(Router& router, std::shared_ptr<gate::RestGate> gate,
                        std::function<bool(const Request&)> ui);

// Model discovery: the store (null: discovery off), where each provider's list is asked, and
// the server's lifetime context for checks that outlive a request.
struct DiscoveryDeps {
  std::shared_ptr<discovery::Store> store;
  std::function<std::string(const std::string& provider)> base_url;
  std::function<base::Context()> base_context;
};
// POST /api/models/discover.
void RegisterDiscoveryRoutes(Router& router, DiscoveryDeps deps);
// The views of the keyed providers of s; nullopt without a store.
std::optional<base::OrderedJson> discoveryViews(const DiscoveryDeps& d, const config::Settings& s);
// Checks the providers whose first key a save added or replaced; the signal fires when done.
base::EventPtr refreshChangedKeys(const DiscoveryDeps& d, const config::Settings& before,
                                  const config::Settings& after);
// Start-up: checks the stale results of keyed providers; returns when done.
void RefreshStaleDiscovery(const DiscoveryDeps& d, const base::Context& ctx);

// /api/settings and /api/auth/{status,login,logout}.
struct SettingsDeps {
  std::shared_ptr<const RunSlot> runs;
  // Rebuilds the engine from a settings copy; absent when the server has no builder, which
  // makes the settings read-only.
  std::function<base::Status(const config::Settings&)> reconfigure;
  // The facts of the last successful build.
  std::function<base::OrderedJson()> engine_info;
  DiscoveryDeps discovery;
};
void RegisterSettingsRoutes(Router& router, SettingsDeps deps);

// POST /mcp, the coding agent's tool endpoint. tools gives the JSON array of the tool descriptors
// offered now; call runs one tools/call (its params as sent) under a context that ends when the
// agent cancels the call or hangs up.
struct MCPDeps {
  std::function<std::string()> tools;
  std::function<mcp::ToolResult(const base::Context&, std::string_view params)> call;
};
void RegisterMCPRoutes(Router& router, MCPDeps deps);

}  // namespace dovrik::server
