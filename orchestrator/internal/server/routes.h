// The route areas of the local API. Each area registers its routes with the dependencies it needs;
// adding a route is one line in its area's register function plus the handler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/json.h"
#include "config/settings.h"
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

// The per-task routes below /api/tasks/{id}/.
void RegisterTaskRoutes(Router& router, std::shared_ptr<history::Store> store);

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

}  // namespace dovrik::server
