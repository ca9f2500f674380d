#include "server/server.h"

#include <algorithm>

#include "base/utf8.h"
#include "engine/engine.h"
#include "gate/gate.h"
#include "history/store.h"
#include "logging/log.h"
#include "mcp/catalogue.h"
#include "platform/userdir.h"

namespace dovrik::server {

namespace {

// The agent's own token reaches the plan relay and its tool endpoint; elsewhere it is refused
// like any other wrong token, except on the page's routes, which answer it with their refusal.
bool CodeLanePath(std::string_view path) { return path.starts_with("/plan/") || path == "/mcp"; }

}  // namespace

bool originAllowed(std::string_view origin) {
  if (origin.empty()) return true;
  return std::find(base::kAllowedOrigins.begin(), base::kAllowedOrigins.end(), origin) !=
         base::kAllowedOrigins.end();
}

std::optional<std::set<std::string>> hostSet(std::string_view addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return std::nullopt;
  return std::set<std::string>{"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port};
}

Server::Server(Options options)
    : token_(std::move(options.token)),
      rejects_(std::move(options.rejects)),
      store_(options.store),
      gate_(options.gate ? std::move(options.gate) : std::make_shared<gate::RestGate>()),
      reaper_(SessionReaper::newSessionReaper(store_ ? store_->Dir() : std::filesystem::path())),
      builder_(options.builder),
      discovery_({.store = std::move(options.discovery),
                  .base_url = std::move(options.discovery_base_url),
                  .base_context = [this] { return BaseContext(); }}) {
  // The running task is kept in the history folder: a run the process never finished is ended
  // at the next start.
  if (store_) {
    runs_->NoteRunning([store = store_](const std::string& id) { store->SetActiveRun(id); });
  }
  std::string mirel = std::move(options.mirel_base_url);
  while (!mirel.empty() && mirel.back() == '/') mirel.pop_back();
  RegisterStateRoutes(router_,
                      {.store = options.store,
                       .task_list_view = options.task_list_view ? std::move(options.task_list_view)
                                                                : TaskListView(TaskListViewOf),
                       .runs = runs_,
                       .mirel_base_url = std::move(mirel),
                       .fetch_version = std::move(options.fetch_version),
                       .open_url = std::move(options.open_url)});
  RegisterStreamRoutes(router_, options.store);
  tasks_ = RegisterTaskRoutes(
      router_,
      {.store = options.store,
       .runs = runs_,
       .engine = [this] { return engine_.Engine(); },
       .engine_for_run = [this](const base::Context& ctx) { return EngineForRun(ctx); },
       .end_run = [this](const std::string& id) { return RunEnded(id); },
       .engine_info = [this] { return engine_.Info(); },
       .base_context = [this] { return BaseContext(); },
       .reconfigure = builder_ ? std::function<base::Status(const Settings&)>(
                                     [this](const Settings& st) { return reconfigure(st); })
                               : nullptr,
       .producer_sessions =
           [this](const std::vector<std::string>& ids) { return producerSessions(ids); },
       .reap_sessions = [this](const std::vector<std::string>& ids) { reapSessions(ids); }});
  RegisterGateRoutes(router_, gate_, [this](const Request& r) { return uiAuthenticated(r); });
  RegisterDiscoveryRoutes(router_, discovery_);
  RegisterSettingsRoutes(
      router_,
      {.runs = runs_,
       .reconfigure = builder_ ? std::function<base::Status(const Settings&)>(
                                     [this](const Settings& st) { return reconfigure(st); })
                               : nullptr,
       .engine_info = [this] { return engine_.Info(); },
       .discovery = discovery_});
  agent_tools_ = std::make_shared<mcp::AgentTools>(mcp::AgentDeps{
      .subs = {.store = store_,
               .caller = [this] { return planCaller(); },
               .engine = [this] { return engine_.Engine(); }},
      .manage_offered = [this] {
        auto eng = engine_.Engine();
        return eng && eng->options().ManageSettings && !platform::UserConfigDir().empty();
      }});
  RegisterMCPRoutes(
      router_,
      {.tools = [t = agent_tools_] { return t->List(); },
       .call = [t = agent_tools_](const base::Context& ctx,
                                  std::string_view params) { return t->Call(ctx, params); }});
}

std::pair<std::string, std::string> Server::planCaller() const {
  std::string id = runs_->Running();
  std::string folder;
  if (!id.empty() && store_) {
    if (auto t = store_->Task(id)) folder = t->repo_dir;
  }
  if (folder.empty()) {
    auto info = engine_.Info();
    if (auto it = info.find("repo_dir"); it != info.end() && it->is_string()) {
      folder = it->get<std::string>();
    }
  }
  return {id, folder};
}

Server::~Server() {
  // Runs use the server's engine and store: they end before anything of it goes.
  if (tasks_) ShutdownTaskRuns(*tasks_);
  Close();
}

base::Result<std::shared_ptr<Server>> Server::NewWithBuilder(Options options) {
  Builder builder = options.builder;
  Settings settings = options.settings;
  std::shared_ptr<Server> s(new Server(std::move(options)));
  if (builder) {
    auto built = builder(settings);
    if (!built) return base::Fail(built.error());
    s->engine_.Install(std::move(*built));
  }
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
    fn = fn_;
  }
  if (fn) fn(reason);
}

void Server::AddRoute(Route route) { router_.Add(std::move(route)); }

void Server::SetHosts(std::set<std::string> hosts) { hosts_ = std::move(hosts); }

base::Context Server::BaseContext() const {
  std::lock_guard lock(mu_);
  return baseCtx_;
}

void Server::Close() {
  std::vector<Background> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    reconfigTimer_.Stop();
  }
  {
    std::lock_guard lock(bgMu_);
    threads.swap(bg_);
  }
  // A rebuild under way finishes first, so the cleanup below stops what it started.
  threads.clear();
  engine_.Close();
}

bool Server::background(std::function<void()> fn) {
  std::lock_guard closing(mu_);
  if (closed_) return false;
  std::lock_guard lock(bgMu_);
  // Threads that are done are joined here, so the list stays short.
  std::erase_if(bg_, [](const Background& b) { return b.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  bg_.push_back({done, std::jthread([fn = std::move(fn), done] {
                   fn();
                   done->store(true);
                 })});
  return true;
}

base::Status Server::reconfigure(const Settings& s) {
  if (!builder_) return base::Ok();
  std::lock_guard lock(reconfigMu_);
  // From here until the new engine is in place no run may start: the old one is being stopped.
  engine_.BeginRebuild();
  struct EndMark {
    EngineState& e;
    ~EndMark() { e.EndRebuild(); }
  } end{engine_};
  // What the old build started stops first; its engine answers requests until the new one is in
  // place.
  engine_.Close();
  auto built = builder_(s);
  if (!built) return base::Fail(built.error());
  auto eng = built->engine;
  engine_.Install(std::move(*built));
  startDrain(std::move(eng));
  return base::Ok();
}

std::vector<std::string> Server::producerSessions(const std::vector<std::string>& task_ids) const {
  std::vector<std::string> out;
  if (!store_) return out;
  for (const auto& id : task_ids) {
    auto t = store_->Task(id);
    if (!t) continue;
    if (!t->session_ids.empty()) {
      out.insert(out.end(), t->session_ids.begin(), t->session_ids.end());
    } else if (!t->session_id.empty()) {
      out.push_back(t->session_id);
    }
  }
  return out;
}

void Server::reapSessions(const std::vector<std::string>& session_ids) {
  if (session_ids.empty()) return;
  if (store_) store_->WaitLoaded();
  auto eng = engine_.Engine();
  if (!eng) {
    reaper_->add(session_ids);
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(BaseContext(), std::chrono::seconds(20));
  auto failed = eng->DeleteProducerSessions(ctx, session_ids);
  cancel();
  reaper_->add(failed);
}

void Server::reconfigureFromDisk(const std::string& reason) {
  auto settings = config::LoadSettings();
  if (!settings) {
    logging::Printf("server: {} 후 설정 읽기 실패 — 엔진을 그대로 둔다: {}", reason,
                    settings.error().message());
    return;
  }
  if (auto st = reconfigure(*settings); !st) {
    logging::Printf("server: {} 후 엔진 재구성 실패 — 앱을 다시 시작하면 반영된다: {}", reason,
                    st.error().message());
    return;
  }
  logging::Printf("server: {} — 엔진 재구성 완료", reason);
}

void Server::onSessionChanged() {
  if (!builder_) return;
  // The mark comes before the look at the run slot: a run that claims the slot after the look
  // waits for the rebuild instead of starting on the engine being stopped.
  engine_.BeginRebuild();
  if (runs_->DeferRebuild()) {
    engine_.EndRebuild();
    logging::Print("server: 세션이 바뀌었지만 태스크 실행 중 — 재구성을 태스크 종료 뒤로 미룬다");
    return;
  }
  bool started = background([this] {
    reconfigureFromDisk("세션 변경");
    engine_.EndRebuild();
  });
  if (!started) engine_.EndRebuild();
}

void Server::SetReconfigDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  reconfigDelay_ = d;
}

void Server::ScheduleReconfigure(const std::string& reason) {
  if (!builder_) return;
  std::lock_guard lock(mu_);
  if (closed_) return;
  reconfigTimer_.Stop();
  auto delay = reconfigDelay_.count() > 0 ? std::chrono::milliseconds(reconfigDelay_)
                                          : std::chrono::milliseconds(1200);
  // The timer thread is shared: the rebuild itself runs on a thread of its own.
  reconfigTimer_ = base::AfterFunc(delay, [weak = weak_from_this(), reason] {
    if (auto self = weak.lock()) {
      Server* s = self.get();
      s->background([s, reason] { s->reconfigureWhenIdle(reason); });
    }
  });
}

void Server::reconfigureWhenIdle(const std::string& reason) {
  engine_.BeginRebuild();
  if (runs_->DeferRebuild()) {
    engine_.EndRebuild();
    logging::Printf("server: {} — 작업이 도는 중이라 엔진 재구성을 그 뒤로 미룬다", reason);
    return;
  }
  reconfigureFromDisk(reason);
  engine_.EndRebuild();
}

bool Server::RunEnded(std::function<void()> after) {
  engine_.BeginRebuild();
  return rebuildAfterRun(runs_->EndRun(), std::move(after));
}

bool Server::RunEnded(std::string_view task_id, std::function<void()> after) {
  // Marked before the slot frees, so a run that claims it next waits for the rebuild.
  engine_.BeginRebuild();
  bool waited = false;
  if (!runs_->Release(task_id, &waited)) {
    engine_.EndRebuild();
    return false;
  }
  (void)rebuildAfterRun(waited, std::move(after));
  return true;
}

bool Server::rebuildAfterRun(bool waited, std::function<void()> after) {
  if (!waited) {
    engine_.EndRebuild();
    return false;
  }
  bool started = background([this, after = std::move(after)] {
    reconfigureFromDisk("보류된 세션 변경");
    engine_.EndRebuild();
    if (after) after();
  });
  if (!started) engine_.EndRebuild();
  return started;
}

void Server::RefreshStaleDiscovery(const base::Context& ctx) {
  server::RefreshStaleDiscovery(discovery_, ctx);
}

std::string Server::tokenOf(const Request& r) const {
  std::string h = r.headers.Get(base::kAPITokenHeader);
  if (!h.empty()) return h;
  std::string protocols = r.headers.Get("Sec-WebSocket-Protocol");
  auto parts = SplitSubprotocols(protocols);
  if (parts.size() == 2 && parts[0] == base::kEventSubprotocol) return std::string(parts[1]);
  return "";
}

bool Server::uiAuthenticated(const Request& r) const {
  return base::TokenEqual(tokenOf(r), token_);
}

bool Server::uiOnly(ResponseWriter& w, const Request& r) const {
  if (uiAuthenticated(r)) return true;
  writeError(w, 403, kUIOnlyChange);
  return false;
}

void Server::noteAuthReject(std::string_view path) {
  if (!path.starts_with("/plan/") && !path.starts_with("/mcp")) return;
  if (rejects_.auth) rejects_.auth->TrySend(std::string(path));
}

void Server::notePlanRejected(std::string reason) {
  if (rejects_.plan) rejects_.plan->TrySend(std::move(reason));
}

HandlerFunc Server::Handler() {
  return [this](ResponseWriter& w, Request& r) { corsMiddleware(w, r); };
}

void Server::corsMiddleware(ResponseWriter& w, Request& r) {
  std::string origin = r.headers.Get("Origin");
  if (!origin.empty()) {
    if (!originAllowed(origin)) {
      writeError(w, 403, "origin not allowed");
      return;
    }
    w.Header().Set("Access-Control-Allow-Origin", origin);
    w.Header().Set("Vary", "Origin");
  }
  if (r.method == "OPTIONS") {
    w.Header().Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    w.Header().Set("Access-Control-Allow-Headers", "Content-Type, X-Dovrik-Token");
    w.WriteHeader(204);
    return;
  }
  hostGuard(w, r);
}

void Server::hostGuard(ResponseWriter& w, Request& r) {
  if (!hosts_.contains(base::ToLowerASCII(r.headers.Get("Host")))) {
    writeError(w, 403, "host not allowed");
    return;
  }
  requireToken(w, r);
}

void Server::requireToken(ResponseWriter& w, Request& r) {
  std::string t = tokenOf(r);
  if (base::TokenEqual(t, token_)) {
    router_.Serve(w, r, Caller::kPage);
    return;
  }
  if (base::TokenEqual(t, CodeAPIToken(token_)) &&
      (CodeLanePath(r.path) || router_.Knows(r.path))) {
    router_.Serve(w, r, Caller::kCodeLane);
    return;
  }
  noteAuthReject(r.path);
  writeError(w, 401, "unauthorized");
}

}  // namespace dovrik::server
