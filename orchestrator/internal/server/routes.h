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
#include "mirel/records.h"
#include "model/run_error.h"
#include "model/turn_meter.h"
#include "server/plan_tokens.h"
#include "server/reaper.h"
#include "server/router.h"
#include "server/run_control.h"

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
namespace dovrik::mirel {
class Auth;
class TokenSource;
}  // namespace dovrik::mirel

namespace dovrik::server {

// The account service's answer about versions.
using VersionInfo = mirel::VersionInfo;
using VersionFetcher =
    std::function<VersionInfo(const base::Context&, const std::string& base_url)>;

// How one task appears in the task list of /api/state (the task routes define the view,
// `TaskListViewOf`; without one the task record itself is shown). It depends on the record alone:
// the text is kept and reused while the stored record stays the same.
using TaskListView = std::function<base::OrderedJson(const model::Task&)>;

// /api/health, /api/version, /api/version/open, /api/state.
struct StateDeps {
  std::shared_ptr<history::Store> store;  // may be null: no tasks
  TaskListView task_list_view;
  std::shared_ptr<const RunControl> runs;
  std::string mirel_base_url;  // "" when the account service is unknown
  VersionFetcher fetch_version;
  std::function<base::Status(const std::string&)> open_url;
  // The account status as /api/auth/status answers it; null: the health answer names none.
  std::function<base::OrderedJson()> auth_status;
};
void RegisterStateRoutes(Router& router, StateDeps deps);

// /ws, the page's event stream; without a store it answers 503.
void RegisterStreamRoutes(Router& router, std::shared_ptr<history::Store> store);

// /api/tasks and the per-task routes below it, with the one-run rule.
struct TaskDeps {
  std::shared_ptr<history::Store> store;  // may be null: no tasks
  std::shared_ptr<RunControl> runs;
  // Where the sessions of deleted tasks wait when the engine cannot delete them at once.
  std::shared_ptr<SessionReaper> reaper;
  // An empty work plan in a folder that has none, for a code task asked to start one.
  std::function<void(const std::string& folder)> ensure_plan;
  // The account, whose profile a start refreshes; may be null.
  std::shared_ptr<mirel::TokenSource> account;
};
void RegisterTaskRoutes(Router& router, TaskDeps deps);
// `taskMarkerAt`: an engine-marker entry the server records for the task (turn 1 for 0 or less).
void taskMarkerAt(history::Store* store, const model::Task& t, std::int64_t turn,
                  const std::string& kind, const std::string& detail);
// What the user is told while the history folder could not be opened (why and where, and that
// new work waits); empty while the history opened.
std::string HistoryOpenNotice(const history::Store* store);
// `taskListView`: how the task list shows a task.
base::OrderedJson TaskListViewOf(const model::Task& t);

// `switchWorkspace`: saves folder as the work folder and rebuilds the engine there.
base::Status switchWorkspace(RunControl& runs, const std::string& folder);

// `revertSkippedWorkspace`: after a build from settings naming requested, a build that skipped
// that folder puts previous back (when the settings still name requested), rebuilds, and fails
// with the reason; a build that skipped nothing succeeds.
base::Status revertSkippedWorkspace(RunControl& runs, const std::string& requested,
                                    const std::string& previous);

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

// /api/workspace/file, /api/workspace/open and /api/workspace/reveal.
struct WorkspaceDeps {
  std::shared_ptr<history::Store> store;   // the folders of stored tasks; may be null
  std::shared_ptr<const RunControl> runs;  // the current work folder
  // Open abs in its application, and show it in the file manager; none answers 500.
  std::function<base::Status(const std::string& abs)> open_file;
  std::function<base::Status(const std::string& abs)> reveal;
};
void RegisterWorkspaceRoutes(Router& router, WorkspaceDeps deps);

// /api/settings and /api/auth/{status,login,logout}. The settings are read-only when the runs
// have no engine builder.
struct SettingsDeps {
  std::shared_ptr<RunControl> runs;
  DiscoveryDeps discovery;
  bool environment_key = false;  // see Options
  // The account sign-in and the browser it opens; without either, sign-in is off in this build.
  std::shared_ptr<mirel::Auth> auth;
  std::function<base::Status(const std::string&)> open_url;
  // The account, which keeps the call name and instructions; may be null.
  std::shared_ptr<mirel::TokenSource> account;
  // The history, whose folder may not have opened; may be null.
  std::shared_ptr<history::Store> store;
};
void RegisterSettingsRoutes(Router& router, SettingsDeps deps);
// The answer of /api/auth/status: signed out and nothing pending without the account sign-in.
base::OrderedJson AuthStatusJson(const std::shared_ptr<mirel::Auth>& auth);

// The skills screen's /api/skills* routes and GET /api/mcp/status. reveal shows a path selected in
// the file manager and returns once the file manager was reached.
struct SkillDeps {
  std::shared_ptr<RunControl> runs;
  std::function<base::Status(const std::string& path)> reveal;
};
void RegisterSkillRoutes(Router& router, SkillDeps deps);

// POST /mcp, the coding agent's tool endpoint. tools gives the JSON array of the tool descriptors
// offered now; call runs one tools/call (its params as sent) under a context that ends when the
// agent cancels the call or hangs up.
struct MCPDeps {
  std::function<std::string()> tools;
  std::function<mcp::ToolResult(const base::Context&, std::string_view params)> call;
};
void RegisterMCPRoutes(Router& router, MCPDeps deps);

// GET /api/preview/probe, for either token.
void RegisterPreviewRoutes(Router& router);

// What the plan relay and the account relays reach the account service and the user's own keys
// through.
struct RelayDeps {
  std::shared_ptr<PlanTokens> tokens;  // null: no account service
  std::shared_ptr<SubscriptionSource> subscriptions;
  std::string mirel_base_url;  // without a trailing "/"; "" when the service is unknown
  // The chat base address of a catalog provider, for calls made with the user's own key.
  std::function<std::string(const std::string& provider)> provider_base_url;
  // The settings the own key is read from; default config::LoadSettings.
  std::function<base::Result<config::Settings>()> load_settings;
  // The running code turn's channels: a refused account, and a failure retrying cannot cure.
  std::function<void(std::string reason)> plan_rejected;
  std::function<void(const model::RunError&)> model_rejected;
  // Whether a code task's run is active: only its turn may be ended by what the relay notes.
  std::function<bool()> code_run_active;
  // The running code turn's meter, which the code lane's model calls are counted on; null: none.
  std::shared_ptr<model::TurnMeter> meter;
  std::function<base::Status(const std::string&)> open_url;
  // The payment broker's domain (tests point it at their own).
  std::string broker_domain;
};

// /plan/{lane}/{rest}: the lanes' model calls relayed to the account service.
void RegisterPlanRelay(Router& router, std::shared_ptr<const RelayDeps> deps);
// /api/plan/* and /api/device*: the page's plan, payment and device views.
void RegisterAccountRoutes(Router& router, std::shared_ptr<const RelayDeps> deps);

}  // namespace dovrik::server
