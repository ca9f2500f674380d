// The local API: one Server object, its request guards, its router and the serving loop.
// No networking library appears here; the serving loop lives in the module's own .cpp files.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/apitoken.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/localapi.h"
#include "base/timer.h"
#include "config/settings.h"
#include "mcp/rpc.h"
#include "model/rejects.h"
#include "server/http.h"
#include "server/listen.h"
#include "server/reaper.h"
#include "server/router.h"
#include "server/routes.h"
#include "server/run_control.h"

namespace dovrik::history {
class Store;
}
namespace dovrik::gate {
class RestGate;
}
namespace dovrik::mcp {
class AgentTools;
}
namespace dovrik::workplan {
class Store;
}
namespace dovrik::devserver {
class Manager;
}
namespace dovrik::mirel {
class Auth;
class TokenSource;
}  // namespace dovrik::mirel

namespace dovrik::server {

class ReportSender;

// The settings record an engine build starts from.
using Settings = config::Settings;

// Waits up to d for the serving loop's threads to end after shutdown; false when some still run
// (the process may then end without them, as requests in flight end with the process).
bool WaitConnections(std::chrono::milliseconds d);

// Connections served at once, each on its own thread. Past this a kept-alive connection waiting
// for its next request is cut to make room; when none waits, the newcomer is closed.
inline constexpr std::size_t kMaxConnections = 256;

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

// Everything a server is made from.
struct Options {
  // May be null only in tests of routes that do not touch history.
  std::shared_ptr<history::Store> store;
  // The decision gate every engine build asks through; none gives the server a gate of its own.
  std::shared_ptr<gate::RestGate> gate;
  // The engine build; none leaves the server without an engine.
  Builder builder;
  // What the first build starts from.
  Settings settings;
  // The launch token; an empty one refuses every request.
  std::string token;
  model::RejectChannels rejects;
  std::function<base::Status(const std::string&)> open_url;
  // Opens a work-folder file with its application; none refuses the open route.
  std::function<base::Status(const std::string&)> open_file;
  // Shows a path selected in the file manager (`revealFile`); none refuses the reveal routes.
  std::function<base::Status(const std::string&)> reveal_path;
  // The account session's report sender; none answers the report routes as signed out.
  std::function<std::shared_ptr<ReportSender>()> report_sender;
  std::string mirel_base_url;  // a trailing "/" is dropped
  VersionFetcher fetch_version;
  // The account: its sign-in and its token source; none leaves sign-in off.
  std::shared_ptr<mirel::Auth> auth;
  std::shared_ptr<mirel::TokenSource> account;
  TaskListView task_list_view;
  // Model discovery; none turns the discover route and the settings replies' views off.
  std::shared_ptr<discovery::Store> discovery;
  // Where a provider's model list is asked (the configured DeepSeek address for "deepseek").
  std::function<std::string(const std::string& provider)> discovery_base_url;
  // The dev servers the agent starts; none gives the server a manager that keeps no record.
  std::shared_ptr<devserver::Manager> devservers;
  // The account's tokens and subscription calls; none leaves the plan and account relays
  // unconfigured.
  std::shared_ptr<PlanTokens> tokens;
  std::shared_ptr<SubscriptionSource> subscriptions;
  // The payment broker's domain; empty: the built-in one.
  std::string broker_domain;
  // Where the plan relay's own-key fallback reads the keys; default config::LoadSettings.
  std::function<base::Result<config::Settings>()> load_settings;
  // The environment holds a DeepSeek key, which every engine build takes when the settings have
  // none: a save may then leave the stored keys empty.
  bool environment_key = false;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // `NewWithBuilder`: makes the server and runs the first engine build; a build error is
  // returned unchanged.
  static base::Result<std::shared_ptr<Server>> NewWithBuilder(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes that later parts of the API add, before Serve.
  void AddRoute(Route route);

  // `Handler`: the router behind corsMiddleware, hostGuard and requireToken.
  HandlerFunc Handler();

  // `Serve`: serves on l until ctx ends; returns at once when the listener closes for shutdown
  // (requests in flight get at most 3 s). Other serving failures are returned.
  base::Status Serve(const base::Context& ctx, std::shared_ptr<Listener> l);
  // One tick of `sweepWorkplans` (every 2 s while serving): the plan files of the folders the
  // store knows are looked at and each change goes out as a frame.
  void sweepWorkplans();
  // `Close`: stops what the current engine started, and every dev server.
  void Close();
  // `RefreshStaleDiscovery`: the start-up check of stale model lists; returns when done.
  void RefreshStaleDiscovery(const base::Context& ctx);

  // Token rules.
  std::string tokenOf(const Request& r) const;
  bool uiAuthenticated(const Request& r) const;
  // `uiOnly`: true for a UI request; otherwise answers 403 "이 변경은 앱 화면에서만 할 수 있어요".
  // Only for refusals that depend on what a request asks; who may call a route is the router's.
  bool uiOnly(ResponseWriter& w, const Request& r) const;
  // A refused agent call, told to the running code task: only a code-lane token of another launch
  // on the agent's paths counts.
  void noteAuthReject(const Request& r);
  void notePlanRejected(std::string reason);

  // The runs, the engine they take and its rebuilds.
  RunControl& Runs() { return *runs_; }
  // The decision gate behind the gate and decision routes.
  const std::shared_ptr<gate::RestGate>& Gate() const { return gate_; }
  // The queue of sessions still to delete.
  SessionReaper& Reaper() { return *reaper_; }

  // `UseWorkplans`: installs the process's work-plan store; every change of a folder's plan goes
  // to the event stream as a "workplan" frame. Call before serving.
  Server& UseWorkplans(std::shared_ptr<workplan::Store> plans);
  // `workplans`: the installed store.
  std::shared_ptr<workplan::Store> workplans() const;

  // `planCaller`: the active top-level run's task id ("" when none) and its folder (the task's,
  // else the current work folder); what the agent's tools act for.
  std::pair<std::string, std::string> planCaller() const;
  // The current engine's work folder ("" without an engine).
  std::string workFolder() const;
  // `callManageTool`: a settings-management tool of the coding agent, for the run in progress;
  // the user's decision is marked in that task's log.
  mcp::ToolResult callManageTool(const base::Context& ctx, std::string_view name,
                                 std::string_view args);

  // Whether a code task's run is active.
  bool codeRunActive() const;
  // The agent can start sub-agents, and the running task (if any) lets it.
  bool subsessionsOffered() const;

  // The allowed Host values, which Serve fills; for tests and benchmarks that serve without it.
  void SetHostsForTests(std::set<std::string> hosts);
  // How long a request body may pause before the read fails (15 s unless set); before Serve.
  void SetBodyStallForTests(std::chrono::milliseconds d) { body_stall_ = d; }

  struct Serving;  // connection bookkeeping of the serving loop
  // Whose token a request carries. The serving loop keeps room for the window's connections
  // before the coding agent's, and the agent's before anyone's; only the window's requests wait
  // for a body their route left unread (the agent's refusals close instead).
  enum class Bearer { kNone, kAgent, kWindow };

 private:
  explicit Server(Options options);
  void corsMiddleware(ResponseWriter& w, Request& r);
  void hostGuard(ResponseWriter& w, Request& r);
  void requireToken(ResponseWriter& w, Request& r);
  // Whose token the request carries (Bearer).
  Bearer bearerOf(const Request& r) const;
  // Drains the reaper's queue through eng on a thread of its own; nothing without an engine.
  void startDrain(std::shared_ptr<engine::Engine> eng);
  // Every secret a report must not carry: both tokens, the engine's keys and the saved ones.
  std::vector<std::string> reportSecrets() const;

  const std::string token_;
  const model::RejectChannels rejects_;
  const std::shared_ptr<history::Store> store_;
  const std::shared_ptr<gate::RestGate> gate_;
  const std::shared_ptr<SessionReaper> reaper_;
  std::shared_ptr<RunControl> runs_;
  DiscoveryDeps discovery_;
  Router router_;
  std::set<std::string> hosts_;

  std::shared_ptr<Serving> serving_;
  std::optional<std::chrono::milliseconds> body_stall_;
  std::shared_ptr<devserver::Manager> devservers_;
  std::shared_ptr<mcp::AgentTools> agent_tools_;

  mutable std::mutex plans_mu_;
  std::shared_ptr<workplan::Store> plans_;
};

}  // namespace dovrik::server
