/*
 * Builds the local API server and decides who may call it. The constructor hands each route group
 * its dependencies, mostly as callbacks that look up the current engine, running task or work-plan
 * store when a request arrives, so a rebuild or a replaced store needs no new registration. Each
 * request then passes the origin check, the Host check and the token check in that order, and the
 * token decides whether the router sees the page or the code lane as the caller. The run control,
 * the history store and the work-plan store are shared between routes, agent tools and relays.
 * Host values must be set before requests arrive, and runs end before the server's other parts are
 * destroyed.
 */
#include "server/server.h"

#include <algorithm>

#include "base/utf8.h"
#include "config/opencode_config.h"
#include "devserver/devserver.h"
#include "engine/engine.h"
#include "gate/gate.h"
#include "history/store.h"
#include "logging/log.h"
#include "mcp/catalogue.h"
#include "platform/userdir.h"
#include "preview/tools.h"
#include "server/key_relay.h"
#include "server/report.h"
#include "server/workplan.h"
#include "workplan/store.h"

namespace dovrik::server {

namespace {

// The payment broker's pages are opened only on this domain and its subdomains.
constexpr std::string_view kBrokerDomain = "groble.im";

// The agent's own token reaches the relays and its tool endpoint; elsewhere it is refused
// like any other wrong token, except on the page's routes, which answer it with their refusal.
bool CodeLanePath(std::string_view path) {
  // The two prefixes cover everything beneath them, while the tool endpoint must match exactly:
  // "/plan/x" passes, but "/plan" and "/mcp/x" do not.
  return path.starts_with("/plan/") || path.starts_with(config::kKeyRelayPrefix) || path == "/mcp";
}

}  // namespace

bool originAllowed(std::string_view origin) {
  // A request without an Origin header reads as an empty string here, so callers that send none
  // are not refused for it. Any other value must equal a listed origin exactly, including its
  // case.
  if (origin.empty()) return true;
  return std::find(base::kAllowedOrigins.begin(), base::kAllowedOrigins.end(), origin) !=
         base::kAllowedOrigins.end();
}

std::optional<std::set<std::string>> hostSet(std::string_view addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return std::nullopt;
  std::set<std::string> hosts{"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port};
  // Any loopback address may be the one it listens on (127.1.2.3:port); the page then names that
  // one. Exactly that address and port, nothing wider.
  if (IsLoopbackAddress(addr)) hosts.insert(base::ToLowerASCII(addr));
  // Entries are lower case because hostGuard lowers the Host header before looking it up. An
  // address that is already in the set adds nothing, since a set drops duplicates.
  return hosts;
}

// Members are initialised in the order the class declares them, and later ones read earlier ones:
// the reaper and the run control use store_, and discovery_ captures runs_. Reordering the
// declarations would read members that are not built yet. Options that the body needs again, such
// as store, auth and open_url, are copied rather than moved until their last use.
Server::Server(Options options)
    : token_(std::move(options.token)),
      rejects_(std::move(options.rejects)),
      store_(options.store),
      gate_(options.gate ? std::move(options.gate) : std::make_shared<gate::RestGate>()),
      reaper_(SessionReaper::newSessionReaper(store_ ? store_->Dir() : std::filesystem::path())),
      // The server outlives every rebuild: its destructor closes the runs first.
      runs_(std::make_shared<RunControl>(
          std::move(options.builder), store_,
          [this](RunControl::EnginePtr eng) { startDrain(std::move(eng)); })),
      discovery_({.store = std::move(options.discovery),
                  .base_url = std::move(options.discovery_base_url),
                  .base_context = [runs = runs_] { return runs->BaseContext(); }}) {
  std::string mirel = std::move(options.mirel_base_url);
  while (!mirel.empty() && mirel.back() == '/') mirel.pop_back();
  const std::string mirel_base = mirel;
  RegisterStateRoutes(router_,
                      {.store = options.store,
                       .task_list_view = options.task_list_view ? std::move(options.task_list_view)
                                                                : TaskListView(TaskListViewOf),
                       .runs = runs_,
                       .mirel_base_url = std::move(mirel),
                       .fetch_version = std::move(options.fetch_version),
                       .open_url = options.open_url,
                       .auth_status = [auth = options.auth] { return AuthStatusJson(auth); }});
  RegisterStreamRoutes(router_, options.store);
  RegisterTaskRoutes(
      router_, {.store = options.store,
                .runs = runs_,
                .reaper = reaper_,
                .ensure_plan =
                    [this](const std::string& folder) {
                      // The dependencies are put together at each call and the plan store is
                      // fetched through workplans(), so a plan started later uses whichever store
                      // is installed by then.
                      ensurePlanStarted(
                          {.store = store_, .runs = runs_, .plans = [this] { return workplans(); }},
                          folder);
                    },
                .account = options.account});
  RegisterGateRoutes(router_, gate_, [this](const Request& r) { return uiAuthenticated(r); });
  RegisterDiscoveryRoutes(router_, discovery_);
  RegisterSettingsRoutes(router_, {.runs = runs_,
                                   .discovery = discovery_,
                                   .environment_key = options.environment_key,
                                   .auth = options.auth,
                                   .open_url = options.open_url,
                                   .account = options.account,
                                   .store = options.store});
  // A store of the server's own until the process's is installed.
  UseWorkplans(workplan::New());
  // Reads the store at each use instead of capturing the pointer. UseWorkplans can therefore
  // replace the constructor's store after these routes and tools are registered, and they follow
  // it.
  auto plans = [this] { return workplans(); };
  auto workplan_deps = std::make_shared<const WorkplanDeps>(
      WorkplanDeps{.store = store_, .runs = runs_, .plans = plans});
  RegisterWorkplanRoutes(router_, workplan_deps);
  RegisterWorkspaceRoutes(router_, {.store = store_,
                                    .runs = runs_,
                                    .open_file = std::move(options.open_file),
                                    .reveal = options.reveal_path});
  RegisterReportRoutes(router_, {.sender = std::move(options.report_sender),
                                 .secrets = [this] { return reportSecrets(); },
                                 .log_path = logging::Path,
                                 .limiter = std::make_shared<ClientLogLimiter>()});
  RegisterPreviewRoutes(router_);
  devservers_ = options.devservers
                    ? std::move(options.devservers)
                    : std::make_shared<devserver::Manager>(devserver::ManagerOptions{});
  auto previews = std::make_shared<preview::Tools>(
      preview::ToolDeps{.send =
                            [store = store_](std::string_view action, std::string_view url,
                                             std::string_view title, std::int64_t port) {
                              // Without a history store a preview action is dropped silently, as
                              // there is no event stream to carry it.
                              if (store) store->Preview(action, url, title, port);
                            },
                        .servers = devservers_,
                        .work_folder = [this] { return workFolder(); }});
  RegisterSkillRoutes(router_, {.runs = runs_, .reveal = std::move(options.reveal_path)});
  agent_tools_ = std::make_shared<mcp::AgentTools>(mcp::AgentDeps{
      .subs = {.store = store_,
               .plans = plans,
               .caller = [this] { return planCaller(); },
               .engine = [this] { return runs_->Engine(); }},
      .plans = {.store = store_, .plans = plans, .caller = [this] { return planCaller(); }},
      .manage_offered =
          [this] {
            // The local pointer keeps this engine alive through the check even if a rebuild
            // replaces it meanwhile. With no engine the tools are not offered.
            auto eng = runs_->Engine();
            return eng && eng->ManageEnabled();
          },
      .subs_offered = [this] { return subsessionsOffered(); },
      .previews = std::move(previews),
      .manage = [this](const base::Context& ctx, std::string_view name,
                       std::string_view args) { return callManageTool(ctx, name, args); }});
  auto relay = std::make_shared<const RelayDeps>(RelayDeps{
      .tokens = std::move(options.tokens),
      .subscriptions = std::move(options.subscriptions),
      .mirel_base_url = mirel_base,
      .provider_base_url = discovery_.base_url,
      .load_settings = std::move(options.load_settings),
      .plan_rejected = [this](std::string reason) { notePlanRejected(std::move(reason)); },
      .model_rejected =
          [model = rejects_.model](const model::RunError& e) {
            // One slot: a failure already waiting for the turn is the one it ends with.
            if (model) model->TrySend(e);
          },
      .code_run_active = [this] { return codeRunActive(); },
      .meter = rejects_.meter,
      .open_url = options.open_url,
      .broker_domain =
          options.broker_domain.empty() ? std::string(kBrokerDomain) : options.broker_domain});
  RegisterPlanRelay(router_, relay);
  // The settings loader and the provider address come from the relay's record because the loader
  // was moved out of the options when that record was made. Both relays thus read keys through the
  // same function.
  RegisterKeyRelay(router_, {.code_token = CodeAPIToken(token_),
                             .provider_base_url = relay->provider_base_url,
                             .load_settings = relay->load_settings,
                             .meter = rejects_.meter});
  RegisterAccountRoutes(router_, relay);
  // Listing and calling share ownership of one tool set, so what is offered and what can be called
  // come from the same object.
  RegisterMCPRoutes(
      router_,
      {.tools = [t = agent_tools_] { return t->List(); },
       .call = [t = agent_tools_](const base::Context& ctx,
                                  std::string_view params) { return t->Call(ctx, params); }});
}

// The id is read once and returned even when its task can't be found. The folder falls back
// separately: a missing task, or one with an empty repo_dir, gives the current work folder beside
// the original id.
std::pair<std::string, std::string> Server::planCaller() const {
  std::string id = runs_->Running();
  std::string folder;
  if (!id.empty() && store_) {
    if (auto t = store_->Task(id)) folder = t->repo_dir;
  }
  if (folder.empty()) folder = workFolder();
  return {id, folder};
}

bool Server::subsessionsOffered() const {
  auto info = runs_->EngineInfo();
  auto it = info.find("subsessions_available");
  // A missing or non-boolean entry counts as no: the string "true" gives false. Checking the type
  // first also keeps get<bool>() from throwing.
  if (it == info.end() || !it->is_boolean() || !it->get<bool>()) return false;
  std::string id = runs_->Running();
  if (id.empty() || !store_) return true;
  auto t = store_->Task(id);
  // With the engine flag on, only a task that is found and disallows it turns the offer off. No
  // run, no store or an unknown id all leave it on, unlike codeRunActive, where the same cases
  // give false.
  return !t || model::Allowed(t->subsessions);
}

bool Server::codeRunActive() const {
  std::string id = runs_->Running();
  if (id.empty() || !store_) return false;
  auto t = store_->Task(id);
  return t && t->kind == "code";
}

Server& Server::UseWorkplans(std::shared_ptr<workplan::Store> plans) {
  // The store outlives any server it was given to; a frame for a server that is gone is dropped.
  plans->OnChange([store = std::weak_ptr<history::Store>(store_)](const workplan::Snapshot& s) {
    // The weak pointer keeps the plan store's callback from extending the life of the history
    // store. The callback is set before the plan store is published under the lock, so a store
    // obtained from workplans() already reports its changes.
    if (auto live = store.lock()) live->WorkplanOf(s);
  });
  std::lock_guard lock(plans_mu_);
  plans_ = std::move(plans);
  return *this;
}

std::shared_ptr<workplan::Store> Server::workplans() const {
  std::lock_guard lock(plans_mu_);
  // Returns a shared copy, so a caller can go on using the store after the lock is released and
  // another one is installed.
  return plans_;
}

void Server::sweepWorkplans() {
  if (auto plans = workplans()) plans->Sweep();
}

std::string Server::workFolder() const {
  auto info = runs_->EngineInfo();
  if (auto it = info.find("repo_dir"); it != info.end() && it->is_string()) {
    return it->get<std::string>();
  }
  return "";
}

mcp::ToolResult Server::callManageTool(const base::Context& ctx, std::string_view name,
                                       std::string_view args) {
  auto eng = runs_->Engine();
  if (!eng) return {.text = "엔진이 아직 준비되지 않았습니다.", .is_error = true};
  // Taken before the tool runs, which may wait for the user's decision. The mark then goes to the
  // task that was active when the call began, even if its run has ended since.
  std::string running = runs_->Running();
  engine::ManageResult r = eng->ManageTool(ctx, running, name, args);
  // An empty approval means no decision was reported, so nothing is marked. Any other value except
  // kDenied is marked as allowed.
  if (!r.approval.empty() && !running.empty() && store_) {
    // The task is read after the tool returns, so the turn count is current. With three turns the
    // marker is placed at 3, just past the last one, whose index is 2.
    if (auto t = store_->Task(running)) {
      taskMarkerAt(store_.get(), *t, static_cast<std::int64_t>(t->turns.size()),
                   r.approval == engine::kDenied ? "permission-denied" : "permission-allowed",
                   r.detail);
    }
  }
  return {.text = std::move(r.text), .is_error = r.is_error};
}

// Gathered anew at each call, so a key saved a moment ago is included. Duplicates between the
// engine's keys and the saved ones are kept, and settings that fail to load simply add nothing.
std::vector<std::string> Server::reportSecrets() const {
  std::vector<std::string> out{token_, CodeAPIToken(token_)};
  if (auto eng = runs_->Engine(); eng && eng->options().Secrets) {
    auto more = eng->options().Secrets();
    out.insert(out.end(), more.begin(), more.end());
  }
  // Keys saved since the engine was built, or with no engine at all.
  if (auto settings = config::LoadSettings()) {
    auto more = settings->SecretValues();
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

Server::~Server() {
  // Runs use the server's engine and store: they end before anything of it goes.
  runs_->Shutdown();
  Close();
}

base::Result<std::shared_ptr<Server>> Server::NewWithBuilder(Options options) {
  // Copied first because the next line moves the whole options record into the constructor.
  Settings settings = options.settings;
  std::shared_ptr<Server> s(new Server(std::move(options)));
  // The build runs only once the object is complete, since the run control's callback reaches back
  // into the server. On failure the last reference goes on return, and the destructor shuts down
  // whatever was started.
  if (auto st = s->runs_->FirstBuild(settings); !st) return base::Fail(st.error());
  return s;
}

void ChangeNotifier::set(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  fn_ = std::move(fn);
}

void ChangeNotifier::fire(const std::string& reason) const {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lock(mu_);
    // A fire that has already taken its copy still calls the old function after set() returns, so
    // whatever that function captures must stay valid until such calls finish. An unset function
    // makes fire do nothing.
    fn = fn_;
  }
  if (fn) fn(reason);
}

void Server::AddRoute(Route route) { router_.Add(std::move(route)); }

// The set is read without a lock while requests are served, so it must be filled beforehand. While
// it is empty, hostGuard refuses every request.
void Server::SetHostsForTests(std::set<std::string> hosts) { hosts_ = std::move(hosts); }

void Server::Close() {
  runs_->Close();
  devservers_->StopAll();
}

void Server::RefreshStaleDiscovery(const base::Context& ctx) {
  server::RefreshStaleDiscovery(discovery_, ctx);
}

std::string Server::tokenOf(const Request& r) const {
  std::string h = r.headers.Get(base::kAPITokenHeader);
  // A non-empty header settles the matter, even when its token is wrong; the subprotocol is then
  // not tried.
  if (!h.empty()) return h;
  std::string protocols = r.headers.Get("Sec-WebSocket-Protocol");
  auto parts = SplitSubprotocols(protocols);
  // Browsers can't add custom headers to a WebSocket handshake, so the page sends its token as the
  // second of two subprotocols. Exactly two entries in this order count; any other list gives no
  // token.
  if (parts.size() == 2 && parts[0] == base::kEventSubprotocol) return std::string(parts[1]);
  return "";
}

bool Server::uiAuthenticated(const Request& r) const {
  return base::TokenEqual(tokenOf(r), token_);
}

// When this returns false the reply is already written, so the caller must return without writing
// another.
bool Server::uiOnly(ResponseWriter& w, const Request& r) const {
  if (uiAuthenticated(r)) return true;
  writeError(w, 403, kUIOnlyChange);
  return false;
}

void Server::noteAuthReject(const Request& r) {
  // Only a refusal of the agent's own token ends its turn: any other token, however it is shaped
  // (a page's image, a stranger on the machine, a code-lane token of another launch), is refused
  // and changes nothing, or anyone on the machine could end the user's task.
  if (!base::TokenEqual(r.headers.Get(base::kAPITokenHeader), CodeAPIToken(token_))) return;
  const std::string& path = r.path;
  if (!path.starts_with("/plan/") && !path.starts_with(config::kKeyRelayPrefix) &&
      !path.starts_with("/mcp")) {
    return;
  }
  if (rejects_.auth) rejects_.auth->TrySend(path);
}

void Server::notePlanRejected(std::string reason) {
  if (rejects_.plan) rejects_.plan->TrySend(std::move(reason));
}

HandlerFunc Server::Handler() {
  // The handler holds a plain pointer to the server and must not be called after the server is
  // gone.
  return [this](ResponseWriter& w, Request& r) { corsMiddleware(w, r); };
}

void Server::corsMiddleware(ResponseWriter& w, Request& r) {
  std::string origin = r.headers.Get("Origin");
  if (!origin.empty()) {
    if (!originAllowed(origin)) {
      writeError(w, 403, "origin not allowed");
      return;
    }
    // Set before the later guards run, so that the page can read their 403 and 401 replies too.
    // Vary tells caches that the reply depends on the origin.
    w.Header().Set("Access-Control-Allow-Origin", origin);
    w.Header().Set("Vary", "Origin");
  }
  // Answered before the Host and token checks because a browser's preflight doesn't carry the
  // token itself.
  if (r.method == "OPTIONS") {
    // A route that the page calls with another method, such as PUT, needs that method listed here,
    // or the browser blocks the call after the preflight.
    w.Header().Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    w.Header().Set("Access-Control-Allow-Headers", "Content-Type, X-Dovrik-Token");
    // The page asks every few seconds while idle; without this the engine asks again before each
    // of those (its own default keeps a preflight 5 s). Each request still passes every guard.
    w.Header().Set("Access-Control-Max-Age", "600");
    w.WriteHeader(204);
    return;
  }
  hostGuard(w, r);
}

void Server::hostGuard(ResponseWriter& w, Request& r) {
  // Host names ignore case, so "LOCALHOST:4096" matches the stored "localhost:4096". A request
  // that reached the port under some other name stops here, before its token is looked at.
  if (!hosts_.contains(base::ToLowerASCII(r.headers.Get("Host")))) {
    writeError(w, 403, "host not allowed");
    return;
  }
  requireToken(w, r);
}

void Server::requireToken(ResponseWriter& w, Request& r) {
  std::string t = tokenOf(r);
  // The page's token goes to the router for any path, so an unknown path is the router's to
  // answer.
  if (base::TokenEqual(t, token_)) {
    router_.Serve(w, r, Caller::kPage);
    return;
  }
  // The agent's token also passes for routes the router knows, so that the router can answer with
  // its own refusal. A path that is neither on the code lane nor known gets the plain 401 below.
  if (base::TokenEqual(t, CodeAPIToken(token_)) &&
      (CodeLanePath(r.path) || router_.Knows(r.path))) {
    router_.Serve(w, r, Caller::kCodeLane);
    return;
  }
  noteAuthReject(r);
  writeError(w, 401, "unauthorized");
}

}  // namespace dovrik::server
