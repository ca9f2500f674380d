#include "server/server.h"

#include <algorithm>
#include <cctype>

#include "base/gotext.h"
#include "base/jsonrecord.h"
#include "config/installkey.h"
#include "history/store.h"
#include "model/records.h"
#include "model/run_error.h"

namespace dovrik::server {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The agent's own token opens only the plan relay and its tool endpoint.
bool CodeLanePath(std::string_view path) {
  return path.starts_with("/plan/") || path == "/mcp";
}

}  // namespace

base::OrderedJson VersionInfo::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["current"] = current;
  j["status"] = status;
  if (!target.empty()) j["target"] = target;
  if (!download_url.empty()) j["download_url"] = download_url;
  j["enforced"] = enforced;
  return j;
}

bool originAllowed(std::string_view origin) {
  if (origin.empty()) return true;
  return std::find(kAllowedOrigins.begin(), kAllowedOrigins.end(), origin) !=
         kAllowedOrigins.end();
}

std::optional<std::set<std::string>> hostSet(std::string_view addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return std::nullopt;
  return std::set<std::string>{"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port};
}

Server::Server(std::shared_ptr<history::Store> store, Builder builder)
    : store_(std::move(store)), builder_(std::move(builder)), cleanup_([] {}) {
  registerRoutes();
}

Server::~Server() = default;

base::Result<std::shared_ptr<Server>> Server::NewWithBuilder(
    std::shared_ptr<history::Store> store, Builder builder, const Settings& settings) {
  std::shared_ptr<Server> s(new Server(std::move(store), builder));
  if (builder) {
    auto built = builder(settings);
    if (!built) return base::Fail(built.error());
    std::lock_guard lock(s->mu_);
    s->eng_ = std::move(built->engine);
    if (built->cleanup) s->cleanup_ = std::move(built->cleanup);
    s->info_ = std::move(built->info);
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

void Server::WithAuthRejectSink(base::ChanPtr<std::string> ch) {
  std::lock_guard lock(mu_);
  authRejected_ = std::move(ch);
}

void Server::WithPlanRejectSink(base::ChanPtr<std::string> ch) {
  std::lock_guard lock(mu_);
  planRejected_ = std::move(ch);
}

void Server::WithModelRejectSink(base::ChanPtr<model::RunError> ch) {
  std::lock_guard lock(mu_);
  modelRejected_ = std::move(ch);
}

void Server::WithAuthToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void Server::SetOpenURL(std::function<base::Status(const std::string&)> open) {
  openURL_ = std::move(open);
}

void Server::SetMirelBaseURL(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  mirelBaseURL_ = std::move(url);
}

void Server::SetVersionFetcher(VersionFetcher fetch) { fetchVersion_ = std::move(fetch); }

void Server::SetTaskListView(TaskListView view) { taskListView_ = std::move(view); }

void Server::Handle(std::string pattern, HandlerFunc handler) {
  mux_.Handle(std::move(pattern), std::move(handler));
}

void Server::SetHosts(std::set<std::string> hosts) { hosts_ = std::move(hosts); }

base::Context Server::BaseContext() const {
  std::lock_guard lock(mu_);
  return baseCtx_;
}

void Server::Close() {
  std::function<void()> cleanup;
  {
    std::lock_guard lock(mu_);
    cleanup = cleanup_;
  }
  if (cleanup) cleanup();
}

std::string Server::tokenOf(const Request& r) const {
  std::string h = r.headers.Get(base::kAPITokenHeader);
  if (!h.empty()) return h;
  std::string protocols = r.headers.Get("Sec-WebSocket-Protocol");
  std::vector<std::string_view> parts;
  std::string_view rest = protocols;
  if (rest.empty()) return "";
  for (;;) {
    std::size_t comma = rest.find(',');
    parts.push_back(Trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (parts.size() == 2 && parts[0] == "dovrik.v1") return std::string(parts[1]);
  return "";
}

bool Server::uiAuthenticated(const Request& r) const {
  std::string token;
  {
    std::lock_guard lock(mu_);
    token = token_;
  }
  return base::TokenEqual(tokenOf(r), token);
}

bool Server::uiOnly(ResponseWriter& w, const Request& r) const {
  if (uiAuthenticated(r)) return true;
  writeError(w, 403, "이 변경은 앱 화면에서만 할 수 있어요");
  return false;
}

void Server::noteAuthReject(std::string_view path) {
  if (!path.starts_with("/plan/") && !path.starts_with("/mcp")) return;
  base::ChanPtr<std::string> ch;
  {
    std::lock_guard lock(mu_);
    ch = authRejected_;
  }
  if (ch) ch->TrySend(std::string(path));
}

void Server::notePlanRejected(std::string reason) {
  base::ChanPtr<std::string> ch;
  {
    std::lock_guard lock(mu_);
    ch = planRejected_;
  }
  if (ch) ch->TrySend(std::move(reason));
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
  if (!hosts_.contains(Lower(r.headers.Get("Host")))) {
    writeError(w, 403, "host not allowed");
    return;
  }
  requireToken(w, r);
}

void Server::requireToken(ResponseWriter& w, Request& r) {
  std::string launch;
  {
    std::lock_guard lock(mu_);
    launch = token_;
  }
  std::string t = tokenOf(r);
  bool ok = base::TokenEqual(t, launch);
  if (!ok && CodeLanePath(r.path)) ok = base::TokenEqual(t, CodeAPIToken(launch));
  if (!ok) {
    noteAuthReject(r.path);
    writeError(w, 401, "unauthorized");
    return;
  }
  mux_.Serve(w, r);
}

void Server::registerRoutes() {
  mux_.Handle("/api/health", [this](ResponseWriter& w, Request& r) { handleHealth(w, r); });
  mux_.Handle("/api/version", [this](ResponseWriter& w, Request& r) { handleVersion(w, r); });
  mux_.Handle("/api/version/open",
              [this](ResponseWriter& w, Request& r) { handleVersionOpen(w, r); });
  mux_.Handle("/api/state", [this](ResponseWriter& w, Request& r) { handleState(w, r); });
  mux_.Handle("/ws", [this](ResponseWriter& w, Request& r) { handleWS(w, r); });
  mux_.Handle("/api/tasks/", [this](ResponseWriter& w, Request& r) { handleTaskSubtree(w, r); });
}

void Server::handleHealth(ResponseWriter& w, Request&) {
  base::OrderedJson body = base::OrderedJson::object();
  body["status"] = "ok";
  body["version"] = config::BuildVersion();
  writeJSON(w, 200, body);
}

VersionInfo Server::fetchVersion(const base::Context& ctx) {
  if (!mirelBaseURL_.empty() && fetchVersion_) return fetchVersion_(ctx, mirelBaseURL_);
  VersionInfo v;
  v.current = config::BuildVersion();
  v.status = "unknown";
  return v;
}

void Server::handleVersion(ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method not allowed");
    return;
  }
  writeJSON(w, 200, fetchVersion(r.ctx).ToJson());
}

void Server::handleVersionOpen(ResponseWriter& w, Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method not allowed");
    return;
  }
  if (mirelBaseURL_.empty() || !openURL_) {
    writeError(w, 503, "다운로드 주소를 확인할 수 없습니다");
    return;
  }
  VersionInfo v = fetchVersion(r.ctx);
  if (v.download_url.empty()) {
    writeError(w, 503, "아직 내려받을 곳이 준비되지 않았습니다");
    return;
  }
  if (!openURL_(v.download_url)) {
    writeError(w, 500, "브라우저를 열지 못했습니다");
    return;
  }
  base::OrderedJson body = base::OrderedJson::object();
  body["opened"] = v.download_url;
  writeJSON(w, 200, body);
}

void Server::handleState(ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method not allowed");
    return;
  }
  std::string running, pending;
  {
    std::lock_guard lock(mu_);
    running = running_;
    pending = planPending_.empty() ? planStarting_ : planPending_;
  }
  base::OrderedJson body = base::OrderedJson::object();
  base::OrderedJson tasks = base::OrderedJson::array();
  if (store_) {
    for (const auto& task : store_->Tasks()) {
      if (taskListView_) {
        tasks.push_back(taskListView_(*task));
      } else {
        base::OrderedJson j;
        to_json(j, *task);
        tasks.push_back(std::move(j));
      }
    }
  }
  body["tasks"] = std::move(tasks);
  if (!running.empty()) body["running_task"] = running;
  if (!pending.empty()) body["plan_pending"] = pending;
  writeJSON(w, 200, body);
}

}  // namespace dovrik::server

namespace dovrik::server {

// The per-task routes below /api/tasks/{id}/; the task routes add theirs here.
void Server::handleTaskSubtree(ResponseWriter& w, Request& r) {
  std::string_view rest = std::string_view(r.path).substr(std::string_view("/api/tasks/").size());
  std::size_t slash = rest.find('/');
  std::string_view id = rest.substr(0, slash);
  std::string_view sub = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (!id.empty() && sub.starts_with("toolout/")) {
    if (r.method != "GET") {
      writeError(w, 405, "method not allowed");
      return;
    }
    handleToolOut(w, r, id, sub.substr(std::string_view("toolout/").size()));
    return;
  }
  writePlain(w, 404, "404 page not found");
}

void Server::handleToolOut(ResponseWriter& w, Request& r, std::string_view task_id,
                           std::string_view call_id) {
  // Tool output can hold whatever a command printed; the coding agent's token does not read it.
  if (!uiAuthenticated(r)) {
    writeError(w, 403, "ui token required");
    return;
  }
  std::optional<engine_api::Frame> frame;
  if (store_) frame = store_->LiveToolOutput(task_id, call_id);
  if (!frame) {
    writeError(w, 404, "no output kept for this call");
    return;
  }
  base::OrderedJson j;
  to_json(j, *frame);
  writeJSON(w, 200, j);
}

}  // namespace dovrik::server
