// The route areas of the local API. Each area registers its routes with the dependencies it needs;
// adding a route is one line in its area's register function plus the handler.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "server/engine_state.h"
#include "server/router.h"

namespace dovrik::history {
class Store;
}
namespace dovrik::model {
struct Task;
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
// are wired the task record itself is shown).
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

}  // namespace dovrik::server
