// The local API: one Server object, its request guards, the route table and the serving loop.
// No networking library appears here; the serving loop lives in the module's own .cpp files.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/apitoken.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/settings.h"
#include "server/http.h"
#include "server/listen.h"
#include "server/origins.h"

namespace dovrik::history {
class Store;
}
namespace dovrik::model {
struct Task;
struct RunError;
}

namespace dovrik::server {

// The settings record an engine build starts from.
using Settings = config::Settings;

// What one engine build hands the server: the engine (opaque until the engine assembly exists), a
// cleanup that stops what the build started, and the engine facts the page shows.
struct BuildResult {
  std::shared_ptr<void> engine;
  std::function<void()> cleanup;
  base::OrderedJson info = base::OrderedJson::object();
};
using Builder = std::function<base::Result<BuildResult>(const Settings&)>;

// The account service's answer about versions.
struct VersionInfo {
  std::string current;
  std::string status;
  std::string target;
  std::string download_url;
  bool enforced = false;
  base::OrderedJson ToJson() const;
};
using VersionFetcher = std::function<VersionInfo(const base::Context&, const std::string& base_url)>;

// Waits up to d for the serving loop's threads to end after shutdown; false when some still run
// (the process may then end without them, as requests in flight end with the process).
bool WaitConnections(std::chrono::milliseconds d);

// How one task appears in the task list of /api/state (the task routes define the view; until they
// are wired the task record itself is shown).
using TaskListView = std::function<base::OrderedJson(const model::Task&)>;

// `originAllowed`: true for "" and for one of the desktop page's origins.
bool originAllowed(std::string_view origin);
// `hostSet`: the allowed Host values for a listen address; nullopt when it does not split.
std::optional<std::set<std::string>> hostSet(std::string_view addr);
using base::CodeAPIToken;

// `changeNotifier`: lets every engine build report a change of settings before the server exists
// and without a reference to it. fire calls the function outside the lock, so the function may
// call back into anything, including code that fires again.
class ChangeNotifier {
 public:
  void set(std::function<void(const std::string& reason)> fn);
  void fire(const std::string& reason) const;

 private:
  mutable std::mutex mu_;
  std::function<void(const std::string&)> fn_;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // `NewWithBuilder`: makes the server and runs the first engine build; a build error is
  // returned unchanged.
  // store may be null only in tests of routes that do not touch history.
  static base::Result<std::shared_ptr<Server>> NewWithBuilder(
      std::shared_ptr<history::Store> store, Builder builder, const Settings& settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Wiring by start-up, before Serve.
  void WithAuthRejectSink(base::ChanPtr<std::string> ch);
  void WithPlanRejectSink(base::ChanPtr<std::string> ch);
  void WithModelRejectSink(base::ChanPtr<model::RunError> ch);
  void WithAuthToken(std::string token);
  void SetOpenURL(std::function<base::Status(const std::string&)> open);
  void SetMirelBaseURL(std::string url);
  void SetVersionFetcher(VersionFetcher fetch);
  void SetTaskListView(TaskListView view);
  // Routes that later parts of the API add; patterns as in Mux::Handle.
  void Handle(std::string pattern, HandlerFunc handler);

  // `Handler`: the route table behind corsMiddleware, hostGuard and requireToken.
  HandlerFunc Handler();

  // `Serve`: serves on l until ctx ends; returns at once when the listener closes for shutdown
  // (requests in flight get at most 3 s). Other serving failures are returned.
  base::Status Serve(const base::Context& ctx, std::shared_ptr<Listener> l);
  // `Close`: stops what the current engine started.
  void Close();

  // Token rules.
  std::string tokenOf(const Request& r) const;
  bool uiAuthenticated(const Request& r) const;
  // `uiOnly`: true for a UI request; otherwise answers 403 "이 변경은 앱 화면에서만 할 수 있어요".
  bool uiOnly(ResponseWriter& w, const Request& r) const;
  void noteAuthReject(std::string_view path);
  void notePlanRejected(std::string reason);

  // GET /api/tasks/{id}/toolout/{call}: one call's kept output, for the page only.
  void handleToolOut(ResponseWriter& w, Request& r, std::string_view task_id,
                     std::string_view call_id);

  // The server's lifetime context (background until Serve).
  base::Context BaseContext() const;
  // The allowed Host values; filled by Serve (tests may set them).
  void SetHosts(std::set<std::string> hosts);

  struct Serving;  // connection bookkeeping of the serving loop

 private:
  Server(std::shared_ptr<history::Store> store, Builder builder);
  void registerRoutes();
  void corsMiddleware(ResponseWriter& w, Request& r);
  void hostGuard(ResponseWriter& w, Request& r);
  void requireToken(ResponseWriter& w, Request& r);

  void handleHealth(ResponseWriter& w, Request& r);
  void handleVersion(ResponseWriter& w, Request& r);
  void handleVersionOpen(ResponseWriter& w, Request& r);
  void handleState(ResponseWriter& w, Request& r);
  void handleWS(ResponseWriter& w, Request& r);
  void handleTaskSubtree(ResponseWriter& w, Request& r);
  VersionInfo fetchVersion(const base::Context& ctx);

  std::shared_ptr<history::Store> store_;
  TaskListView taskListView_;
  Builder builder_;
  std::function<base::Status(const std::string&)> openURL_;
  std::string mirelBaseURL_;
  VersionFetcher fetchVersion_;
  Mux mux_;
  std::set<std::string> hosts_;

  mutable std::mutex mu_;
  std::string token_;                             // mu_
  base::ChanPtr<std::string> authRejected_;       // mu_
  base::ChanPtr<std::string> planRejected_;       // mu_
  base::ChanPtr<model::RunError> modelRejected_;  // mu_
  std::shared_ptr<void> eng_;                     // mu_
  std::function<void()> cleanup_;                 // mu_
  base::OrderedJson info_;                        // mu_
  std::string running_;                           // mu_
  std::string planPending_;                       // mu_
  std::string planStarting_;                      // mu_
  base::Context baseCtx_ = base::Context::Background();  // mu_

  std::shared_ptr<Serving> serving_;
};

}  // namespace dovrik::server
