#include "harness/opencode/opencode.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/thread_start.h"
#include "base/urlescape.h"
#include "base/utf8.h"
#include "engine_api/sink.h"
#include "harness/opencode/compat.h"
#include "harness/opencode/translate.h"
#include "harness/opencode/wire.h"
#include "httpclient/httpclient.h"
#include "logging/log.h"

namespace dovrik::harness::opencode {

using base::OrderedJson;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxReplyBytes = 16u << 20;
constexpr std::size_t kMaxErrorBytes = 4096;
constexpr std::size_t kMaxLineBytes = 8u << 20;
constexpr std::size_t kEventQueue = 1024;
constexpr auto kRequestTimeout = 30s;
// A new agent process makes its providers and models ready on its first session requests, which a
// busy machine can keep from answering for well over kRequestTimeout; until one of them has been
// answered the limit is the agent's start budget. A process that went away fails them at once.
constexpr auto kFirstRequestTimeout = 2min;
// How long the agent may take to set up the work folder (its MCP servers included) on a first
// request; the transfer's stall limit would end a silent one at about this time anyway.
constexpr auto kFolderStartLimit = 5min;
// An agent that is still getting on (using the processor) is waited for past a request's limit,
// as a loaded machine can hold its answer back; this long at most.
constexpr auto kBusyAgentRequestCap = 3min;
constexpr auto kActivePoll = 1s;
// A model the agent's list lacks is asked for again this often, for this long.
constexpr auto kModelListRetry = 500ms;
constexpr auto kModelListSettle = 20s;
using Clock = std::chrono::steady_clock;

bool LooksJSON(std::string_view body) { return base::ParseOrderedJson(body).has_value(); }

}  // namespace

const base::Error& ErrNotSupported() {
  static const base::Error e = base::Error::Sentinel("route not supported by this server");
  return e;
}

std::string escapePathSegment(std::string_view s) { return base::PathEscape(s); }

std::string v2HTTPError::Text() const {
  if (body.empty()) return fmt::format("{} {}: status {}", method, path, status);
  return fmt::format("{} {}: status {}: {}", method, path, status, body);
}

std::string v2ErrorText(std::string_view body) {
  std::string source(body);
  std::string tag, message;
  auto parsed = base::ParseOrderedJson(body);
  if (parsed && parsed->is_object()) {
    base::JsonIn f(*parsed, "", base::JsonKeys::kFold);
    f("_tag", tag)("message", message);
    if (!tag.empty() || !message.empty()) {
      source = std::string(base::TrimSpace(tag + " " + message));
    }
  }
  std::string cleaned = oneLine(model::CleanErrorMessage(source));
  if (base::RuneCount(cleaned) > 300) cleaned = std::string(base::CutRunes(cleaned, 300)) + "…";
  return cleaned;
}

std::vector<v2Rule> v2DenyRules(const std::vector<PermissionRule>& rules) {
  std::vector<v2Rule> out;
  for (const auto& r : rules) {
    if (r.action != "deny" || base::TrimSpace(r.pattern).empty()) continue;
    v2Rule v{r.permission == "task" ? "subagent" : r.permission, r.pattern, "deny"};
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

// ---- shared state ----

struct v2Job {
  std::string id, kind, sessionID, childSessionID, status;
};

struct v2ShellExit {
  std::optional<std::int64_t> exit;
  bool killed = false;
};

struct v2Model {
  std::string id, providerID, variant;
  bool operator==(const v2Model&) const = default;
};

struct OpenCode2Client::Impl : std::enable_shared_from_this<Impl> {
  std::string base_url;
  std::string password;
  std::string work_folder;

  std::mutex mu;  // the client lock
  std::string provider_id, model_id, variant;
  std::map<std::string, v2Model> applied_model;
  // A session's model that could not be set ahead of its first prompt, and why; the prompt
  // answers with it instead of waiting for the same failure again.
  std::map<std::string, std::pair<v2Model, base::Error>> prepare_failed;
  // The models (provider, model) the agent process that serves now offers, asked once per
  // process: every new session would otherwise wait for the same list again.
  using ModelSet = std::set<std::pair<std::string, std::string>>;
  std::optional<ModelSet> offered;  // mu; reset when a new process serves
  // How long a model missing from the list is asked for again before the model counts as absent.
  std::atomic<std::chrono::milliseconds> model_list_settle{kModelListSettle};
  std::map<std::string, std::shared_ptr<v2TurnGate>> gates;
  std::set<std::string> subsessions_off;
  std::map<std::string, std::vector<v2Rule>> deny_rules;
  std::map<std::string, std::vector<v2Rule>> applied_rules;

  struct RoutesProbe {
    base::Event done;
    Result<v2Routes> result = base::Fail(base::ErrCanceled());  // routes_mu; set before done fires
  };
  std::mutex routes_mu;
  std::optional<v2Routes> routes;             // routes_mu
  std::shared_ptr<RoutesProbe> routes_probe;  // routes_mu; the probe under way

  // The MCP status fetch under way, shared by every caller that asks meanwhile.
  struct MCPFetch {
    base::Event done;
    Result<std::map<std::string, MCPServerStatus>> result;  // mcp_mu; set before done fires
  };
  std::mutex mcp_mu;
  std::shared_ptr<MCPFetch> mcp_fetch;  // mcp_mu
  Result<std::map<std::string, MCPServerStatus>> FetchMCPStatus(const Context& ctx);
  Result<std::map<std::string, MCPServerStatus>> MCPStatusLegacy(const Context& ctx,
                                                                 const std::string& path);

  // The agent sets up the work folder (its MCP servers included) on the first request that names
  // it, and keeps a set-up whose request went away as failed for every later one, answering 499
  // until it restarts. So the first such request is the client's own, with a long limit, and every
  // other request waits until it has been answered.
  std::mutex folder_mu;
  base::EventPtr folder_ready;  // folder_mu; null until the agent first serves

  // Whether a request after the folder's set-up has been answered by the process serving now.
  std::atomic<bool> settled{false};
  std::atomic<std::chrono::milliseconds> request_limit{kRequestTimeout};
  std::atomic<std::chrono::milliseconds> first_request_limit{kFirstRequestTimeout};
  std::chrono::milliseconds RequestLimit() const {
    return settled ? request_limit.load()
                   : std::max(request_limit.load(), first_request_limit.load());
  }
  std::mutex progress_mu;
  OpenCode2Client::ProgressProbe agent_cpu;  // progress_mu
  OpenCode2Client::ProgressProbe AgentCPU() {
    std::lock_guard lock(progress_mu);
    return agent_cpu;
  }
  Status WaitFolderReady(const Context& ctx);
  void StartFolder(const Context& bg, const base::EventPtr& ready);
  // The MCP status route, which names the folder; nullopt when the server has none.
  std::optional<std::string> MCPStatusPath(const v2Routes& r) const;

  std::mutex migration_mu;
  base::EventPtr migration_done;  // null until a watch starts
  harness::MigrationStatus last_status;
  bool migrated = false;
  std::jthread migration_watch;  // migration_mu
  // No thread could be had for the watch: the gate of each prompt waits for the migration itself.
  bool migration_unwatched = false;                  // migration_mu
  OpenCode2Client::StatusCallback migration_status;  // migration_mu; kept for the gate
  // Asks until the migration is done (firing sig) or ctx ends, keeping the last status.
  void WatchMigration(const Context& ctx, const base::EventPtr& sig,
                      const OpenCode2Client::StatusCallback& cb);

  // Requests the client makes on its own (the folder's set-up, a status fetch shared by its
  // callers) run on threads of their own, bounded by one context that StopBackground ends, and are
  // joined there: a thread left running could outlive the program's own data at exit.
  struct Job {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::pair<Context, base::CancelFunc> background = base::WithCancel(Context::Background());
  std::mutex jobs_mu;
  std::vector<Job> jobs;     // jobs_mu
  bool jobs_closed = false;  // jobs_mu

  // Runs fn on a thread of its own with the background context; an error ("stopped", or why no
  // thread could be had) when fn is not run.
  Status Spawn(std::function<void(const Context&)> fn) {
    std::vector<std::jthread> finished;
    Status started = base::Ok();
    {
      std::lock_guard lock(jobs_mu);
      if (jobs_closed) return base::Fail(base::Error("stopped"));
      std::erase_if(jobs, [&](Job& j) {
        if (!j.done->load()) return false;
        finished.push_back(std::move(j.thread));
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto thread = base::StartThread([ctx = background.first, fn = std::move(fn), done] {
        fn(ctx);
        done->store(true);
      });
      if (thread) {
        jobs.push_back({std::move(*thread), done});
      } else {
        logging::Printf("opencode: background request not started: {}", thread.error().message());
        started = base::Fail(thread.error());
      }
    }
    for (auto& t : finished) t.join();
    return started;
  }

  void StopBackground() {
    std::vector<Job> all;
    {
      std::lock_guard lock(jobs_mu);
      jobs_closed = true;
      all = std::move(jobs);
    }
    background.second();
    for (auto& j : all) {
      if (j.thread.get_id() == std::this_thread::get_id()) {
        j.thread.detach();
      } else {
        j.thread.join();
      }
    }
  }

  ~Impl() {
    StopBackground();
    // The watch holds the client; when it lets go last, this runs on the watch itself.
    if (!migration_watch.joinable()) return;
    if (migration_watch.get_id() == std::this_thread::get_id()) {
      migration_watch.detach();
    } else {
      migration_watch.join();
    }
  }

  struct Reply {
    int status = 0;
    std::string body;
  };

  std::string Auth() const {
    std::string cred = "opencode:" + password;
    return "Basic " + base::Base64Encode(std::string_view(cred));
  }

  // One exchange, once the agent has set up the work folder. Transport failures wrap
  // ErrHarnessUnavailable; non-2xx replies are v2HTTPError; a 2xx body that is not JSON is
  // ErrNotSupported.
  Result<Reply> Do(const Context& ctx, bool stream, const std::string& method,
                   const std::string& path, const std::optional<OrderedJson>& body) {
    if (auto st = WaitFolderReady(ctx); !st) return base::Fail(st.error());
    auto r = Exchange(ctx, stream, method, path, body);
    if (r && !stream) settled = true;
    return r;
  }

  // As Do, without waiting for the folder: readiness, migration and the folder's set-up itself.
  Result<Reply> Exchange(const Context& ctx, bool stream, const std::string& method,
                         const std::string& path, const std::optional<OrderedJson>& body) {
    httpclient::Request req;
    req.method = method;
    req.url = base_url + path;
    req.headers.emplace_back("Authorization", Auth());
    if (body) {
      std::string encoded;
      try {
        encoded = base::DumpPlain(*body);
      } catch (const std::exception& e) {
        return base::Fail(base::Errorf("marshal body: {}", e.what()));
      }
      req.body = std::move(encoded);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    req.limits.follow_redirects = false;
    req.limits.max_body_bytes = kMaxReplyBytes;
    // Stream exchanges have no time limit of their own (the context bounds them); the client's
    // stall limit still ends a connection that went silently dead.
    if (!stream) {
      req.limits.timeout = RequestLimit();
      if (auto cpu = AgentCPU()) {
        req.limits.timeout_cap =
            std::max<std::chrono::milliseconds>(req.limits.timeout * 2, kBusyAgentRequestCap);
        // A busy agent may be slow to take the connection too; the progress asks cover that wait.
        req.limits.connect_timeout = req.limits.timeout_cap;
        req.limits.peer_getting_on = [cpu = std::move(cpu),
                                      last = std::optional<std::chrono::milliseconds>()]() mutable {
          auto now = cpu();
          if (!now) return false;
          bool moved = !last || *now != *last;
          last = now;
          return moved;
        };
      }
    }
    auto resp = httpclient::Open(ctx, std::move(req));
    if (!resp) {
      return base::Fail(base::Error::WithCause(
          fmt::format("{}: {}", ErrHarnessUnavailable().message(), resp.error().message()),
          ErrHarnessUnavailable()));
    }
    Reply out;
    out.status = (*resp)->status();
    if (out.status >= 200 && out.status < 300) {
      auto all = (*resp)->ReadAll();
      if (!all) return base::Fail(base::Wrapf(all.error(), "read {}", path));
      out.body = std::move(*all);
      if (!base::TrimSpace(out.body).empty() && !LooksJSON(out.body)) {
        return base::Fail(base::Wrapf(ErrNotSupported(), "{} {}", method, path));
      }
      return out;
    }
    auto part = (*resp)->ReadAtMost(kMaxErrorBytes);
    v2HTTPError he{method, path, out.status, v2ErrorText(part ? *part : std::string())};
    return base::Fail(base::Error::Typed(he, he.Text()));
  }

  // As Do, decoding the reply's "data" with read (when given).
  Status Request(const Context& ctx, bool stream, const std::string& method,
                 const std::string& path, const std::optional<OrderedJson>& body,
                 const std::function<void(const OrderedJson& data, base::JsonIn& f)>& read = {}) {
    auto r = Do(ctx, stream, method, path, body);
    if (!r) return base::Fail(r.error());
    if (!read) return base::Ok();
    auto parsed = base::ParseOrderedJson(r->body);
    if (!parsed) return base::Fail(base::Wrapf(parsed.error(), "decode {}", path));
    if (!parsed->is_object()) return base::Fail(base::Errorf("decode {}: not an object", path));
    auto it = parsed->find("data");
    if (it == parsed->end() || it->is_null())
      return base::Fail(base::Errorf("decode {}: no data", path));
    // Lists are read by the caller from data itself; the field reader serves objects.
    static const OrderedJson kNull;
    base::JsonIn f(it->is_object() ? *it : kNull, "", base::JsonKeys::kFold);
    read(*it, f);
    if (f.Err()) return base::Fail(base::Wrapf(*f.Err(), "decode {}", path));
    return base::Ok();
  }

  // The description takes the agent seconds to make on a fresh start, so callers that ask
  // meanwhile wait for the one probe under way (or their context) instead of asking again. A probe
  // that failed (perhaps only its own caller's context ended) leaves the next caller to ask anew.
  Result<v2Routes> GetRoutes(const Context& ctx) {
    while (true) {
      std::shared_ptr<RoutesProbe> probe;
      bool mine = false;
      {
        std::lock_guard lock(routes_mu);
        if (routes) return *routes;
        if (!routes_probe) {
          routes_probe = std::make_shared<RoutesProbe>();
          mine = true;
        }
        probe = routes_probe;
      }
      if (mine) {
        auto got = ProbeRoutes(ctx);
        {
          std::lock_guard lock(routes_mu);
          probe->result = got;
          routes_probe.reset();
        }
        probe->done.Fire();
        return got;
      }
      bool done = false;
      base::Select().On(probe->done, [&] { done = true; }).On(ctx.Done(), [] {}).Wait();
      if (!done) return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
      std::lock_guard lock(routes_mu);
      if (probe->result) return probe->result;
    }
  }

  Result<v2Routes> ProbeRoutes(const Context& ctx) {
    httpclient::Request req;
    req.url = base_url + "/doc";
    req.headers.emplace_back("Authorization", Auth());
    req.limits.timeout = RequestLimit();
    req.limits.max_body_bytes = kMaxReplyBytes;
    req.limits.follow_redirects = false;
    auto resp = httpclient::Open(ctx, std::move(req));
    if (!resp) {
      return base::Fail(base::Error::WithCause(
          fmt::format("{}: {}", ErrHarnessUnavailable().message(), resp.error().message()),
          ErrHarnessUnavailable()));
    }
    int status = (*resp)->status();
    v2Routes found;  // the interface's own routes unless the server describes itself
    if (status >= 200 && status < 300) {
      auto body = (*resp)->ReadAll();
      if (!body) return base::Fail(base::Wrapf(body.error(), "read /doc"));
      if (auto described = v2RoutesFromDoc(*body)) found = *described;
    } else if (status != 404) {
      // Only a definite answer is remembered: a server still starting may fail this once.
      auto part = (*resp)->ReadAtMost(kMaxErrorBytes);
      v2HTTPError he{"GET", "/doc", status, v2ErrorText(part ? *part : std::string())};
      return base::Fail(base::Error::Typed(he, he.Text()));
    }
    std::lock_guard lock(routes_mu);
    if (!routes) routes = found;
    return *routes;
  }

  std::string LocationQuery() const {
    if (work_folder.empty()) return "";
    return "location%5Bdirectory%5D=" + base::PathEscape(work_folder);
  }

  Status WaitMigratedGate(const Context& ctx) {
    base::EventPtr sig;
    bool unwatched = false;
    OpenCode2Client::StatusCallback cb;
    {
      std::lock_guard lock(migration_mu);
      sig = migration_done;
      unwatched = migration_unwatched;
      cb = migration_status;
    }
    if (!sig) return base::Ok();
    if (unwatched && !sig->Fired()) WatchMigration(ctx, sig, cb);
    bool done = false;
    base::Select().On(*sig, [&] { done = true; }).On(ctx.Done(), [] {}).Wait();
    if (done) return base::Ok();
    base::Error err = ctx.Err().value_or(base::ErrCanceled());
    return base::Fail(base::Error::WithCause(
        fmt::format("opencode: 옛 대화를 옮기는 중입니다 — {}", err.message()), err));
  }

  OrderedJson PromptBody(const v2Routes& r, const std::string& text) const {
    if (r.nestedPrompt) return OrderedJson{{"prompt", OrderedJson{{"text", text}}}};
    return OrderedJson{{"text", text}};
  }

  std::string DirectoryQuery() const {
    if (work_folder.empty()) return "";
    return "?directory=" + base::PathEscape(work_folder);
  }

  // A prompt, steered text or sub-session prompt. The older pipeline takes the model with each
  // prompt and queues a text sent during a run into that run.
  Status SendPrompt(const Context& ctx, const v2Routes& r, const std::string& session,
                    const std::string& text, bool steer) {
    if (!r.legacyRuns()) {
      OrderedJson body = PromptBody(r, text);
      if (steer) body["delivery"] = "steer";
      return Request(ctx, true, "POST", "/api/session/" + escapePathSegment(session) + "/prompt",
                     body);
    }
    OrderedJson body{
        {"parts", OrderedJson::array({OrderedJson{{"type", "text"}, {"text", text}}})}};
    {
      std::lock_guard lock(mu);
      if (!model_id.empty() && !provider_id.empty()) {
        body["model"] = OrderedJson{{"providerID", provider_id}, {"modelID", model_id}};
        if (!variant.empty()) body["variant"] = variant;
      }
    }
    // The harness follows the subscribed session only: a sub-agent's questions and its run
    // would go unseen, so the agent's sub-agent tool stays off, as the newer pipeline has none.
    body["tools"] = OrderedJson{{"task", false}};
    return Request(ctx, true, "POST",
                   "/session/" + escapePathSegment(session) + "/prompt_async" + DirectoryQuery(),
                   body);
  }

  // Whether the older pipeline lists the session as busy; nullopt when it cannot tell.
  std::optional<bool> LegacyBusy(const Context& ctx, const std::string& session) {
    auto r = Do(ctx, false, "GET", "/session/status" + DirectoryQuery(), std::nullopt);
    if (!r) return std::nullopt;
    auto parsed = base::ParseOrderedJson(r->body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find(session);
    if (it == parsed->end() || !it->is_object()) return false;
    return it->value("type", "") != "idle";
  }

  Status StopLegacy(const Context& ctx, const std::vector<std::string>& sessions);

  Status ApplyModel(const Context& ctx, const std::string& session) {
    v2Model want;
    {
      std::lock_guard lock(mu);
      want = v2Model{model_id, provider_id, variant};
      if (auto failed = prepare_failed.find(session); failed != prepare_failed.end()) {
        auto [tried, why] = std::move(failed->second);
        prepare_failed.erase(failed);
        if (tried == want) return base::Fail(why);
      }
      if (want.id.empty() || want.providerID.empty()) return base::Ok();
      auto it = applied_model.find(session);
      if (it != applied_model.end() && it->second == want) return base::Ok();
    }
    // The shipped server accepts any model here and the run later fails without a word, so a
    // server that lists its models is asked first.
    auto routes_now = GetRoutes(ctx);
    if (routes_now && routes_now->modelList) {
      const std::pair<std::string, std::string> key{want.providerID, want.id};
      auto offered_now = OfferedModels(ctx);
      // The agent fills its catalog while it loads its configuration, so a list asked early can
      // lack the folder's own providers for a while: a miss is asked again before it counts.
      const auto settle_until = Clock::now() + model_list_settle.load();
      while (offered_now && !offered_now->contains(key) && Clock::now() < settle_until) {
        if (ctx.WaitFor(kModelListRetry)) break;
        {
          std::lock_guard lock(mu);
          offered.reset();
        }
        offered_now = OfferedModels(ctx);
      }
      if (offered_now && !offered_now->contains(key)) {
        return base::Fail(base::Errorf("set model: the agent does not offer {} (it offers {})",
                                       base::Quote(want.providerID + "/" + want.id),
                                       DescribeOffered(*offered_now)));
      }
    }
    OrderedJson m{{"id", want.id}, {"providerID", want.providerID}};
    if (!want.variant.empty()) m["variant"] = want.variant;
    auto st = Request(ctx, false, "POST", "/api/session/" + escapePathSegment(session) + "/model",
                      OrderedJson{{"model", m}});
    if (!st) return base::Fail(base::Wrapf(st.error(), "set model"));
    std::lock_guard lock(mu);
    applied_model[session] = want;
    return base::Ok();
  }

  // "2 models of fake, other" — enough for the log to show what the agent had loaded.
  static std::string DescribeOffered(const ModelSet& models) {
    std::set<std::string> providers;
    for (const auto& [provider, id] : models) providers.insert(provider);
    std::string out = fmt::format("{} model{}", models.size(), models.size() == 1 ? "" : "s");
    if (providers.empty()) return out;
    out += " of ";
    std::size_t shown = 0;
    for (const auto& p : providers) {
      if (shown == 6) {
        out += fmt::format(", … {} more", providers.size() - shown);
        break;
      }
      out += (shown++ == 0 ? "" : ", ") + p;
    }
    return out;
  }

  // nullopt when the list could not be had (the model is then tried as it is).
  std::optional<ModelSet> OfferedModels(const Context& ctx) {
    {
      std::lock_guard lock(mu);
      if (offered) return offered;
    }
    std::string path = "/api/model";
    if (std::string q = LocationQuery(); !q.empty()) path += "?" + q;
    std::optional<ModelSet> list;
    auto st =
        Request(ctx, false, "GET", path, std::nullopt, [&](const OrderedJson& data, base::JsonIn&) {
          if (!data.is_array()) return;
          list.emplace();
          for (const auto& m : data) {
            if (!m.is_object()) continue;
            auto id = m.find("id");
            auto provider = m.find("providerID");
            if (id != m.end() && provider != m.end() && id->is_string() && provider->is_string()) {
              list->emplace(provider->get<std::string>(), id->get<std::string>());
            }
          }
        });
    if (!st || !list) return std::nullopt;
    std::lock_guard lock(mu);
    offered = list;
    return list;
  }

  Status ApplyRules(const Context& ctx, const std::string& session) {
    auto routes_now = GetRoutes(ctx);
    if (!routes_now) return base::Fail(base::Wrapf(routes_now.error(), "session rules"));
    std::vector<v2Rule> want;
    {
      std::lock_guard lock(mu);
      if (subsessions_off.contains(session)) {
        want = {v2Rule{"subagent", "*", "deny"}};
      } else if (auto it = deny_rules.find(session); it != deny_rules.end()) {
        want = it->second;
      }
      auto last = applied_rules.find(session);
      if (last != applied_rules.end() && last->second == want) return base::Ok();
    }
    if (!routes_now->patchRules) {
      // This server has no per-session rules (and no sub-agents they would govern).
      if (want.empty()) return base::Ok();
      return base::Fail(base::Wrapf(ErrNotSupported(), "session rules"));
    }
    OrderedJson list = OrderedJson::array();
    for (const auto& r : want) {
      list.push_back(
          OrderedJson{{"action", r.action}, {"resource", r.resource}, {"effect", r.effect}});
    }
    auto st = Request(ctx, false, "PATCH", "/api/session/" + escapePathSegment(session),
                      OrderedJson{{"permissions", list}});
    if (!st) return base::Fail(base::Wrapf(st.error(), "session rules"));
    std::lock_guard lock(mu);
    applied_rules[session] = want;
    return base::Ok();
  }

  std::shared_ptr<v2TurnGate> OpenGate(const std::string& session) {
    auto g = std::make_shared<v2TurnGate>();
    std::lock_guard lock(mu);
    gates[session] = g;
    return g;
  }

  void CloseGate(const std::string& session, const std::shared_ptr<v2TurnGate>& g) {
    g->close();
    std::lock_guard lock(mu);
    auto it = gates.find(session);
    if (it != gates.end() && it->second == g) gates.erase(it);
  }

  // Whether the server still lists the session as running; nullopt when it cannot tell.
  std::optional<bool> SessionActive(const Context& ctx, const std::string& session) {
    std::optional<bool> active;
    auto [c, cancel] = base::WithTimeout(ctx, 5s);
    auto st = Request(c, false, "GET", "/api/session/active", std::nullopt,
                      [&](const OrderedJson& data, base::JsonIn&) {
                        active = data.is_object() && data.contains(session);
                      });
    cancel();
    if (!st) return std::nullopt;
    return active;
  }

  // since_ms: when the subscription began, in ms since the epoch.
  void Pump(Context ctx, std::unique_ptr<httpclient::Response> body, std::string session,
            EventQueue out, v2Routes r, std::int64_t since_ms);

  // Stopping run trees, jobs and shells.
  Result<bool> Interrupt(const Context& ctx, const std::string& session);
  Result<std::vector<v2Job>> RunningJobs(const Context& ctx, const std::string& session);
  Status CancelJob(const Context& ctx, const std::string& job);
  Result<base::ChanPtr<v2Envelope>> Watch(const Context& ctx);
  Status StopTree(const Context& ctx, const std::string& root, const std::string& extra);
  struct ShellChunk {
    std::string output;
    std::int64_t cursor = 0;
  };
  Result<ShellChunk> ShellOutput(const Context& ctx, const std::string& shell, std::int64_t cursor);
};

// ---- construction ----

Result<std::unique_ptr<OpenCode2Client>> NewOpenCode2Client(std::string base_url,
                                                            std::string password,
                                                            std::string work_folder) {
  if (base_url.empty()) return base::Fail(base::Error("opencode2: empty base URL"));
  if (password.empty()) return base::Fail(base::Error("opencode2: empty password"));
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  auto impl = std::make_shared<OpenCode2Client::Impl>();
  impl->base_url = std::move(base_url);
  impl->password = std::move(password);
  impl->work_folder = std::move(work_folder);
  return std::unique_ptr<OpenCode2Client>(new OpenCode2Client(std::move(impl)));
}

OpenCode2Client::~OpenCode2Client() = default;

Result<v2Routes> OpenCode2Client::Routes(const Context& ctx) { return impl_->GetRoutes(ctx); }

void OpenCode2Client::SetRequestLimitsForTests(std::chrono::milliseconds plain,
                                               std::chrono::milliseconds first) {
  impl_->request_limit = plain;
  impl_->first_request_limit = first;
}

void OpenCode2Client::SetProgressProbe(ProgressProbe probe) {
  std::lock_guard lock(impl_->progress_mu);
  impl_->agent_cpu = std::move(probe);
}

void OpenCode2Client::SetModelListSettleForTests(std::chrono::milliseconds settle) {
  impl_->model_list_settle = settle;
}

// ---- readiness and migration ----

Status OpenCode2Client::WaitServing(const Context& ctx, std::chrono::milliseconds limit,
                                    base::ChanPtr<bool> kick) {
  // A new agent process has no folder set up: requests wait from now until it is. Its list of
  // models is asked anew.
  auto ready = std::make_shared<base::Event>();
  {
    std::lock_guard lock(impl_->folder_mu);
    impl_->folder_ready = ready;
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->offered.reset();
  }
  impl_->settled = false;
  auto st = WaitServingOnce(ctx, limit, std::move(kick));
  // When nothing serves to set it up, or the client is stopping, requests fail on their own.
  if (!st || !impl_->Spawn([impl = impl_.get(), ready](const Context& bg) {
        impl->StartFolder(bg, ready);
      })) {
    ready->Fire();
  }
  return st;
}

Status OpenCode2Client::WaitServingOnce(const Context& ctx, std::chrono::milliseconds limit,
                                        base::ChanPtr<bool> kick) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto [attempt, cancel] = base::WithTimeout(ctx, 2s);
    // The shipped agent takes connections before it serves and leaves those requests unanswered;
    // when it prints (that it listens), the attempt in flight gives way to a new one.
    std::atomic<bool> kicked{false};
    base::Event attempt_done;
    std::jthread kicker;
    if (kick) {
      auto started = base::StartThread([&, cancel_attempt = cancel] {
        base::Select()
            .Recv<bool>(*kick, [&](std::optional<bool>) { kicked = true; })
            .On(attempt_done, [] {})
            .Wait();
        if (kicked) cancel_attempt();
      });
      // The kick only cuts an attempt short: without it the attempt ends at its own limit.
      if (started) kicker = std::move(*started);
    }
    // Any 2xx of the info route means the agent serves, also the web page the shipped agent
    // answers there. Its description (GET /doc) takes seconds to make on a fresh start, so it is
    // asked only of a server without that route.
    auto serves = [&](const std::string& path) -> Status {
      auto r = impl_->Exchange(attempt, false, "GET", path, std::nullopt);
      if (r || r.error().Is(ErrNotSupported())) return base::Ok();
      return base::Fail(r.error());
    };
    Status st = serves("/api/info");
    if (const auto* he = st ? nullptr : st.error().As<v2HTTPError>();
        he != nullptr && he->status == 404) {
      auto r = impl_->GetRoutes(attempt);
      st = !r ? Status(base::Fail(r.error())) : r->health ? serves("/api/health") : st;
    }
    attempt_done.Fire();
    if (kicker.joinable()) kicker.join();
    cancel();
    if (st) return base::Ok();
    // A refused password will not get better by waiting.
    if (const auto* he = st.error().As<v2HTTPError>(); he != nullptr && he->status == 401) {
      return base::Fail(
          base::Wrapf(st.error(), "opencode2: the server refused the sidecar password"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Fail(
          base::Errorf("opencode2: not serving after {}", base::FormatDuration(limit)));
    }
    if (ctx.Err()) return base::Fail(*ctx.Err());
    if (kicked) continue;
    bool ended = false;
    base::Select sel;
    sel.On(ctx.Done(), [&] { ended = true; }).After(250ms, [] {});
    if (kick) sel.Recv<bool>(*kick, [](std::optional<bool>) {});
    sel.Wait();
    if (ended) return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
  }
}

Result<harness::MigrationStatus> OpenCode2Client::GetMigrationStatus(const Context& ctx) {
  auto r = impl_->Exchange(ctx, false, "GET", "/api/experimental/migration/v1", std::nullopt);
  if (!r) return base::Fail(r.error());
  harness::MigrationStatus ms;
  ms.Raw = r->body;
  auto st = base::DecodeObject(r->body, base::JsonKeys::kFold, [&](base::JsonIn& f) {
    f("status", ms.Status);
    if (ms.Status.empty()) {
      if (const OrderedJson* d = f.Find("data"); d && d->is_object()) {
        base::JsonIn df(*d, "", base::JsonKeys::kFold);
        df("status", ms.Status);
      }
    }
  });
  if (!st) return base::Fail(base::Wrapf(st.error(), "decode migration status"));
  return ms;
}

Status OpenCode2Client::WaitMigrated(const Context& ctx, const StatusCallback& cb) {
  while (true) {
    auto routes = impl_->GetRoutes(ctx);
    if (routes && !routes->migration) return base::Ok();  // nothing this server migrates
    if (routes) {
      auto [c, cancel] = base::WithTimeout(ctx, 5s);
      auto ms = GetMigrationStatus(c);
      cancel();
      if (ms) {
        if (ms->Status == "completed") return base::Ok();
        if (cb) cb(*ms);
      } else if (const auto* he = ms.error().As<v2HTTPError>();
                 he != nullptr && he->status == 404) {
        return base::Ok();
      }
    }
    if (ctx.WaitFor(250ms)) return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
  }
}

void OpenCode2Client::StartMigrationWatch(const Context& ctx, StatusCallback cb) {
  auto sig = std::make_shared<base::Event>();
  {
    std::lock_guard lock(impl_->migration_mu);
    impl_->migration_done = sig;
    impl_->migrated = false;
    impl_->last_status = {};
  }
  auto watch = base::StartThread(
      [this_impl = impl_, sig, ctx, cb] { this_impl->WatchMigration(ctx, sig, cb); });
  if (!watch) {
    logging::Printf("opencode: migration watch not started, each prompt waits for it instead: {}",
                    watch.error().message());
  }
  std::jthread earlier;
  {
    std::lock_guard lock(impl_->migration_mu);
    impl_->migration_unwatched = !watch;
    impl_->migration_status = watch ? nullptr : std::move(cb);
    earlier = std::exchange(impl_->migration_watch, watch ? std::move(*watch) : std::jthread());
  }
  if (earlier.joinable()) earlier.detach();
}

void OpenCode2Client::Impl::WatchMigration(const Context& ctx, const base::EventPtr& sig,
                                           const StatusCallback& cb) {
  OpenCode2Client view(shared_from_this());
  auto st = view.WaitMigrated(ctx, [&](const harness::MigrationStatus& ms) {
    {
      std::lock_guard lock(migration_mu);
      last_status = ms;
    }
    if (cb) cb(ms);
  });
  if (st) {
    std::lock_guard lock(migration_mu);
    migrated = true;
    sig->Fire();
  }
}

void OpenCode2Client::StopMigrationWatch() {
  std::jthread watch;
  {
    std::lock_guard lock(impl_->migration_mu);
    watch = std::move(impl_->migration_watch);
  }
  if (!watch.joinable()) return;
  if (watch.get_id() == std::this_thread::get_id()) {
    watch.detach();
  } else {
    watch.join();
  }
}

void OpenCode2Client::StopBackground() { impl_->StopBackground(); }

// A migration runs only once the agent said so: while it has not answered yet (it may still be
// starting) nothing is being moved as far as anyone can tell.
std::pair<bool, MigrationStatus> OpenCode2Client::MigrationState() {
  std::lock_guard lock(impl_->migration_mu);
  bool done = !impl_->migration_done || impl_->migrated || impl_->last_status.Status.empty();
  return {done, impl_->last_status};
}

std::string OpenCode2Client::SidecarSecret() const { return impl_->password; }

// ---- the work folder's set-up ----

Status OpenCode2Client::Impl::WaitFolderReady(const Context& ctx) {
  base::EventPtr sig;
  {
    std::lock_guard lock(folder_mu);
    sig = folder_ready;
  }
  if (!sig || sig->Fired()) return base::Ok();
  bool done = false;
  base::Select().On(*sig, [&] { done = true; }).On(ctx.Done(), [] {}).Wait();
  if (done) return base::Ok();
  base::Error err = ctx.Err().value_or(base::ErrCanceled());
  return base::Fail(base::Error::WithCause(
      fmt::format("opencode: 작업 폴더를 준비하는 중입니다 — {}", err.message()), err));
}

// Asking for the MCP state sets up both the folder and its MCP servers, the two set-ups the agent
// keeps as failed. The request is bounded by its limit and by the agent's process: when that
// ends, so does the connection.
void OpenCode2Client::Impl::StartFolder(const Context& bg, const base::EventPtr& ready) {
  auto [ctx, cancel] = base::WithTimeout(bg, kFolderStartLimit);
  if (auto routes_now = GetRoutes(ctx)) {
    if (auto path = MCPStatusPath(*routes_now)) {
      (void)Exchange(ctx, true, "GET", *path, std::nullopt);
    }
  }
  cancel();
  ready->Fire();
}

std::optional<std::string> OpenCode2Client::Impl::MCPStatusPath(const v2Routes& r) const {
  if (r.mcpApi) {
    std::string q = LocationQuery();
    return q.empty() ? std::string("/api/mcp") : "/api/mcp?" + q;
  }
  if (r.mcpLegacy) return "/mcp" + DirectoryQuery();
  return std::nullopt;
}

// ---- sessions ----

Result<std::string> OpenCode2Client::CreateSession(const Context& ctx) {
  if (auto st = impl_->WaitMigratedGate(ctx); !st) return base::Fail(st.error());
  OrderedJson body = OrderedJson::object();
  if (!impl_->work_folder.empty())
    body["location"] = OrderedJson{{"directory", impl_->work_folder}};
  std::string id;
  auto st = impl_->Request(ctx, false, "POST", "/api/session", body,
                           [&](const OrderedJson&, base::JsonIn& f) { f("id", id); });
  if (!st) return base::Fail(base::Wrapf(st.error(), "opencode create session"));
  if (id.empty()) return base::Fail(base::Error("opencode create session: empty session id"));
  return id;
}

Result<std::string> OpenCode2Client::SessionDirectory(const Context& ctx,
                                                      const std::string& session) {
  if (session.empty()) return std::string();
  if (auto st = impl_->WaitMigratedGate(ctx); !st) return base::Fail(st.error());
  std::string dir;
  auto st =
      impl_->Request(ctx, false, "GET", "/api/session/" + escapePathSegment(session), std::nullopt,
                     [&](const OrderedJson&, base::JsonIn& f) {
                       if (const OrderedJson* loc = f.Find("location"); loc && loc->is_object()) {
                         base::JsonIn lf(*loc, "", base::JsonKeys::kFold);
                         lf("directory", dir);
                       }
                     });
  if (!st) {
    if (const auto* he = st.error().As<v2HTTPError>(); he != nullptr && he->status == 404) {
      return std::string();
    }
    return base::Fail(base::Wrapf(st.error(), "opencode session info"));
  }
  return dir;
}

Status OpenCode2Client::DeleteSession(const Context& ctx, const std::string& session) {
  if (session.empty()) return base::Ok();
  if (auto st = impl_->WaitMigratedGate(ctx); !st) return base::Fail(st.error());
  auto routes = impl_->GetRoutes(ctx);
  if (!routes) return base::Fail(base::Wrapf(routes.error(), "opencode delete session"));
  std::string path;
  if (routes->deleteApi) {
    path = "/api/session/" + escapePathSegment(session);
  } else if (routes->deleteLegacy) {
    path = "/session/" + escapePathSegment(session);
    path += impl_->DirectoryQuery();
  } else {
    return base::Fail(base::Wrapf(ErrNotSupported(), "opencode delete session"));
  }
  auto st = impl_->Request(ctx, false, "DELETE", path, std::nullopt);
  if (!st) {
    if (const auto* he = st.error().As<v2HTTPError>(); he != nullptr && he->status == 404) {
      return base::Ok();
    }
    return base::Fail(base::Wrapf(st.error(), "opencode delete session"));
  }
  return base::Ok();
}

// ---- model ----

void OpenCode2Client::SetModel(const std::string& ref) {
  auto slash = ref.find('/');
  if (slash == std::string::npos) return;
  std::lock_guard lock(impl_->mu);
  impl_->provider_id = ref.substr(0, slash);
  impl_->model_id = ref.substr(slash + 1);
}

void OpenCode2Client::SetVariant(const std::string& variant) {
  std::lock_guard lock(impl_->mu);
  impl_->variant = variant;
}

void OpenCode2Client::PrepareSession(const Context& ctx, const std::string& session) {
  if (session.empty()) return;
  v2Model tried;
  {
    std::lock_guard lock(impl_->mu);
    tried = v2Model{impl_->model_id, impl_->provider_id, impl_->variant};
  }
  auto st = impl_->ApplyModel(ctx, session);
  // A preparation cut short by its caller says nothing about the model: the prompt asks anew.
  if (st || ctx.Err()) return;
  std::lock_guard lock(impl_->mu);
  impl_->prepare_failed.insert_or_assign(session, std::pair{tried, st.error()});
}

// ---- prompts ----

Status OpenCode2Client::Prompt(const Context& ctx, const std::string& session,
                               const std::string& text) {
  if (auto st = impl_->WaitMigratedGate(ctx); !st) return base::Fail(st.error());
  auto routes = impl_->GetRoutes(ctx);
  if (!routes) return base::Fail(base::Wrapf(routes.error(), "opencode prompt"));
  if (auto st = impl_->ApplyRules(ctx, session); !st) {
    return base::Fail(base::Wrapf(st.error(), "opencode prompt"));
  }
  if (auto st = impl_->ApplyModel(ctx, session); !st) {
    return base::Fail(base::Wrapf(st.error(), "opencode prompt"));
  }
  auto st = impl_->SendPrompt(ctx, *routes, session, text, false);
  if (!st) return base::Fail(base::Wrapf(st.error(), "opencode prompt"));
  return base::Ok();
}

Status OpenCode2Client::ReplyPermission(const Context& ctx, const std::string& session,
                                        const std::string& request_id,
                                        const std::string& decision) {
  auto routes = impl_->GetRoutes(ctx);
  if (!routes)
    return base::Fail(base::Wrapf(routes.error(), "opencode permission reply ({})", decision));
  OrderedJson body{{routes->replyField || routes->legacyRuns() ? "reply" : "decision", decision}};
  // A question of the older pipeline is answered there.
  std::string path =
      routes->legacyRuns()
          ? "/permission/" + escapePathSegment(request_id) + "/reply" + impl_->DirectoryQuery()
          : "/api/session/" + escapePathSegment(session) + "/permission/" +
                escapePathSegment(request_id) + "/reply";
  auto st = impl_->Request(ctx, false, "POST", path, body);
  if (!st) return base::Fail(base::Wrapf(st.error(), "opencode permission reply ({})", decision));
  return base::Ok();
}

Status OpenCode2Client::Steer(const Context& ctx, const std::string& session,
                              const std::string& text) {
  std::shared_ptr<v2TurnGate> gate;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->gates.find(session);
    if (it != impl_->gates.end()) gate = it->second;
  }
  if (!gate || !gate->reserve()) return base::Fail(ErrTurnNotRunning());
  auto routes = impl_->GetRoutes(ctx);
  Status st = routes ? Status() : Status(base::Fail(routes.error()));
  if (st) st = impl_->SendPrompt(ctx, *routes, session, text, true);
  if (!st) {
    gate->release();
    return base::Fail(base::Wrapf(st.error(), "opencode steer"));
  }
  return base::Ok();
}

// ---- stopping ----

Status OpenCode2Client::Abort(const Context& ctx, const std::string& session) {
  if (auto st = impl_->StopTree(ctx, session, ""); !st) {
    return base::Fail(base::Wrapf(st.error(), "opencode abort"));
  }
  return base::Ok();
}

Status OpenCode2Client::StopSubsessionQuietly(const Context& ctx, const std::string& parent,
                                              const std::string& sub_session) {
  if (auto st = impl_->StopTree(ctx, sub_session, parent); !st) {
    return base::Fail(base::Wrapf(st.error(), "opencode stop sub-session"));
  }
  return base::Ok();
}

Result<bool> OpenCode2Client::Impl::Interrupt(const Context& ctx, const std::string& session) {
  auto r = Do(ctx, false, "POST", "/api/session/" + escapePathSegment(session) + "/interrupt",
              OrderedJson::object());
  if (!r) return base::Fail(r.error());
  // The shipped server answers 204 without a body: nothing says a run was stopped.
  bool interrupted = false;
  (void)base::DecodeObject(r->body, base::JsonKeys::kFold,
                           [&](base::JsonIn& f) { f("interrupted", interrupted); });
  return interrupted;
}

Result<std::vector<v2Job>> OpenCode2Client::Impl::RunningJobs(const Context& ctx,
                                                              const std::string& session) {
  auto routes_now = GetRoutes(ctx);
  if (!routes_now) return base::Fail(routes_now.error());
  if (!routes_now->jobs) return base::Fail(base::Wrapf(ErrNotSupported(), "running jobs"));
  std::string path = "/api/experimental/job?descendants=true";
  if (std::string q = LocationQuery(); !q.empty()) path += "&" + q;
  path += "&sessionID=" + base::PathEscape(session) + "&status=running";
  std::vector<v2Job> jobs;
  auto st =
      Request(ctx, false, "GET", path, std::nullopt, [&](const OrderedJson& data, base::JsonIn& f) {
        if (!data.is_array()) {
          f.Fail("json: jobs are not a list");
          return;
        }
        for (const auto& item : data) {
          if (!item.is_object()) continue;
          base::JsonIn jf(item, "", base::JsonKeys::kFold);
          v2Job j;
          jf("id", j.id)("kind", j.kind)("sessionID", j.sessionID);
          jf("childSessionID", j.childSessionID)("status", j.status);
          jobs.push_back(std::move(j));
        }
      });
  if (!st) return base::Fail(st.error());
  return jobs;
}

Status OpenCode2Client::Impl::CancelJob(const Context& ctx, const std::string& job) {
  auto routes_now = GetRoutes(ctx);
  if (!routes_now) return base::Fail(routes_now.error());
  if (!routes_now->jobs) return base::Fail(base::Wrapf(ErrNotSupported(), "cancel job"));
  std::string path = "/api/experimental/job/" + escapePathSegment(job) + "/cancel";
  if (std::string q = LocationQuery(); !q.empty()) path += "?" + q;
  return Request(ctx, false, "POST", path, OrderedJson::object());
}

Result<base::ChanPtr<v2Envelope>> OpenCode2Client::Impl::Watch(const Context& ctx) {
  httpclient::Request req;
  req.url = base_url + "/api/event";
  req.headers.emplace_back("Authorization", Auth());
  req.headers.emplace_back("Accept", "text/event-stream");
  req.limits.follow_redirects = false;
  req.limits.max_body_bytes = std::numeric_limits<std::size_t>::max();
  auto resp = httpclient::Open(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  if ((*resp)->status() != 200) return base::Fail(base::Errorf("status {}", (*resp)->status()));
  auto ch = base::MakeChan<v2Envelope>(256);
  // A thread's function is copyable, so the transfer is held shared.
  auto reader = base::StartThread(
      [ctx, ch, body = std::shared_ptr<httpclient::Response>(std::move(*resp))]() mutable {
        httpclient::LineReader lr(*body, kMaxLineBytes);
        while (!ctx.Cancelled()) {
          auto line = lr.Next();
          if (!line || !*line) break;
          v2Envelope env;
          if (!v2DecodeEnvelope(**line, env)) continue;
          bool sent = false;
          base::Select()
              .Send<v2Envelope>(*ch, std::move(env), [&] { sent = true; })
              .On(ctx.Done(), [] {})
              .Wait();
          if (!sent) break;
        }
        body.reset();
        ch->Close();
      });
  if (!reader) return base::Fail(base::Wrapf(reader.error(), "event watch"));
  reader->detach();
  return ch;
}

Status OpenCode2Client::Impl::StopLegacy(const Context& ctx,
                                         const std::vector<std::string>& sessions) {
  // The older pipeline's abort returns once the run has let go; the status list confirms it.
  for (const auto& session : sessions) {
    auto r = Do(ctx, false, "POST",
                "/session/" + escapePathSegment(session) + "/abort" + DirectoryQuery(),
                OrderedJson::object());
    if (!r) return base::Fail(r.error());
  }
  for (const auto& session : sessions) {
    while (true) {
      auto busy = LegacyBusy(ctx, session);
      if (busy && !*busy) break;
      if (ctx.WaitFor(100ms)) {
        base::Error err = ctx.Err().value_or(base::ErrCanceled());
        return base::Fail(base::Error::WithCause(
            fmt::format("실행이 멈추기를 기다리다 끝났습니다: {}", err.message()), err));
      }
    }
  }
  return base::Ok();
}

Status OpenCode2Client::Impl::StopTree(const Context& ctx, const std::string& root,
                                       const std::string& extra) {
  if (auto r = GetRoutes(ctx); r && r->legacyRuns()) {
    std::vector<std::string> sessions{root};
    if (!extra.empty()) sessions.push_back(extra);
    return StopLegacy(ctx, sessions);
  }
  using Clock = std::chrono::steady_clock;
  constexpr auto kQuiet = 700ms;
  auto [watch_ctx, cancel_watch] = base::WithCancel(ctx);
  struct Cancel {
    base::CancelFunc fn;
    ~Cancel() { fn(); }
  } cancel_on_return{cancel_watch};
  auto watch = Watch(watch_ctx);

  std::vector<v2Job> jobs;
  if (auto found = RunningJobs(ctx, root)) jobs = std::move(*found);
  std::set<std::string> tree{root};
  if (!extra.empty()) tree.insert(extra);
  for (const auto& j : jobs) {
    if (!j.sessionID.empty()) tree.insert(j.sessionID);
    if (!j.childSessionID.empty()) tree.insert(j.childSessionID);
  }
  for (const auto& j : jobs) {
    if (auto st = CancelJob(ctx, j.id); !st && ctx.Err()) return st;
  }
  auto root_interrupted = Interrupt(ctx, root);
  if (!root_interrupted) return base::Fail(root_interrupted.error());
  if (!extra.empty()) {
    if (auto st = Interrupt(ctx, extra); !st && ctx.Err()) return base::Fail(st.error());
  }
  if (!*root_interrupted && jobs.empty() && extra.empty()) return base::Ok();
  if (!watch) {
    if (!*root_interrupted) return base::Ok();
    return base::Fail(base::Error::WithCause(
        fmt::format("멈춤을 확인할 사건 스트림에 못 붙었습니다: {}", watch.error().message()),
        watch.error()));
  }

  std::set<std::string> running;
  if (*root_interrupted) running.insert(root);
  auto last_start = Clock::now();
  bool settled = !*root_interrupted;
  for (;;) {
    auto since = Clock::now() - last_start;
    if (settled && running.empty() && since >= kQuiet) return base::Ok();
    auto wait = std::max<Clock::duration>(kQuiet - since, 50ms);
    std::optional<Status> result;
    base::Select()
        .On(ctx.Done(),
            [&] {
              if (settled) {
                result = base::Ok();
                return;
              }
              base::Error err = ctx.Err().value_or(base::ErrCanceled());
              result = base::Fail(base::Error::WithCause(
                  fmt::format("실행이 멈추기를 기다리다 끝났습니다: {}", err.message()), err));
            })
        .After(wait, [] {})
        .Recv<v2Envelope>(
            **watch,
            [&](std::optional<v2Envelope> env) {
              if (!env) {
                result = settled ? Status(base::Ok())
                                 : Status(base::Fail(base::Error(
                                       "멈춤을 확인하기 전에 사건 스트림이 끊겼습니다")));
                return;
              }
              std::string session;
              if (!base::DecodeObject(env->data, base::JsonKeys::kFold,
                                      [&](base::JsonIn& f) { f("sessionID", session); }) ||
                  !tree.contains(session)) {
                return;
              }
              if (env->type == "session.execution.started") {
                last_start = Clock::now();
                running.insert(session);
                if (auto st = Interrupt(ctx, session); !st && ctx.Err()) {
                  result = base::Fail(st.error());
                }
              } else if (env->type == "session.execution.failed" ||
                         env->type == "session.execution.succeeded" ||
                         env->type == "session.execution.interrupted") {
                running.erase(session);
                if (session == root) settled = true;
              }
            })
        .Wait();
    if (result) return *result;
  }
}

// ---- shells ----

Result<OpenCode2Client::Impl::ShellChunk> OpenCode2Client::Impl::ShellOutput(
    const Context& ctx, const std::string& shell, std::int64_t cursor) {
  auto routes_now = GetRoutes(ctx);
  if (!routes_now) return base::Fail(routes_now.error());
  if (!routes_now->shellOutput) return base::Fail(base::Wrapf(ErrNotSupported(), "shell output"));
  std::string path =
      "/api/shell/" + escapePathSegment(shell) + "/output?cursor=" + std::to_string(cursor);
  if (std::string q = LocationQuery(); !q.empty()) path += "&" + q;
  ShellChunk chunk;
  chunk.cursor = cursor;
  auto st =
      Request(ctx, false, "GET", path, std::nullopt, [&](const OrderedJson&, base::JsonIn& f) {
        f("output", chunk.output)("cursor", chunk.cursor);
      });
  if (!st) return base::Fail(st.error());
  return chunk;
}

std::string v2CapOutput(std::string_view text) { return engine_api::CapOutput(text, 524288); }

// The followers of one subscription's shells: each polls its shell's output and sends the whole
// (capped) output so far as "tool.progress", and a last one once the shell has exited.
class v2Shells : public v2ShellRunner {
 public:
  v2Shells(Context ctx, std::shared_ptr<OpenCode2Client::Impl> impl, std::string session,
           EventQueue out)
      : ctx_(std::move(ctx)),
        impl_(std::move(impl)),
        session_(std::move(session)),
        out_(std::move(out)) {}

  void Start(const std::string& shell, const ToolProgressPayload& start,
             const std::string& sub) override {
    auto run = std::make_shared<Run>();
    {
      std::lock_guard lock(mu_);
      if (runs_.contains(shell)) return;
      runs_[shell] = run;
    }
    wg_.Add();
    auto follower = base::StartThread([this, shell, sub, run, start] {
      follow(shell, sub, *run, start);
      run->done.Fire();
      wg_.Done();
    });
    if (follower) {
      follower->detach();
      return;
    }
    // The command runs on and its result still comes; only its live output goes unseen.
    logging::Printf("opencode: shell {} output not followed: {}", shell,
                    follower.error().message());
    run->done.Fire();
    wg_.Done();
  }

  void Exit(const std::string& shell, std::optional<std::int64_t> exit, bool killed) override {
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(mu_);
      auto it = runs_.find(shell);
      if (it == runs_.end()) return;
      run = it->second;
      runs_.erase(it);
    }
    run->exit->TrySend(v2ShellExit{exit, killed});
    base::Select().On(run->done, [] {}).After(3s, [] {}).On(ctx_.Done(), [] {}).Wait();
  }

  void wait() { wg_.Wait(); }

 private:
  struct Run {
    base::ChanPtr<v2ShellExit> exit = base::MakeChan<v2ShellExit>(1);
    base::Event done;
  };

  // False when the follower context ended first.
  bool send(const ToolProgressPayload& p, const std::string& sub) {
    auto ev = marshalEvent(EventToolProgress, session_, p);
    if (!ev) return true;
    ev->Sub = sub;
    bool sent = false;
    base::Select()
        .Send<Event>(*out_, std::move(*ev), [&] { sent = true; })
        .On(ctx_.Done(), [] {})
        .Wait();
    return sent;
  }

  void follow(const std::string& shell, const std::string& sub, Run& run,
              const ToolProgressPayload& start) {
    if (!send(start, sub)) return;
    std::string output;
    std::int64_t cursor = 0;
    int quiet = 0;
    std::optional<v2ShellExit> exit;
    for (;;) {
      bool fresh = false;
      for (;;) {
        auto chunk = impl_->ShellOutput(ctx_, shell, cursor);
        bool got = chunk && chunk->cursor > cursor;
        if (got) {
          output = v2CapOutput(output + chunk->output);
          cursor = chunk->cursor;
          fresh = true;
        }
        if (!exit || !got || ctx_.Cancelled()) break;
      }
      if (fresh) {
        ToolProgressPayload p = start;
        p.output = output;
        if (!send(p, sub)) return;
        quiet = 0;
      } else {
        ++quiet;
      }
      if (exit) {
        ToolProgressPayload p = start;
        p.output = output;
        p.done = true;
        p.failed = exit->killed;
        p.exit = exit->exit.value_or(0);
        send(p, sub);
        return;
      }
      bool ended = false;
      base::Select()
          .After(quiet > 10 ? 1000ms : 300ms, [] {})
          .Recv<v2ShellExit>(*run.exit,
                             [&](std::optional<v2ShellExit> e) {
                               if (e) exit = *e;
                             })
          .On(ctx_.Done(), [&] { ended = true; })
          .Wait();
      if (ended) return;
    }
  }

  Context ctx_;
  std::shared_ptr<OpenCode2Client::Impl> impl_;
  std::string session_;
  EventQueue out_;
  base::WaitGroup wg_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Run>> runs_;
};

// ---- sub-session rules and messages ----

void OpenCode2Client::SetSubsessions(const std::string& session, bool allowed) {
  std::lock_guard lock(impl_->mu);
  if (allowed) {
    impl_->subsessions_off.erase(session);
  } else {
    impl_->subsessions_off.insert(session);
  }
}

Status OpenCode2Client::SetSessionRules(const Context& ctx, const std::string& session,
                                        const std::vector<PermissionRule>& rules) {
  if (session.empty()) return base::Fail(base::Error("opencode session rules: empty session id"));
  if (auto st = impl_->WaitMigratedGate(ctx); !st) return base::Fail(st.error());
  {
    std::lock_guard lock(impl_->mu);
    impl_->deny_rules[session] = v2DenyRules(rules);
  }
  return impl_->ApplyRules(ctx, session);
}

Status OpenCode2Client::PromptSub(const Context& ctx, const std::string& session,
                                  const std::string&, const std::string& text, bool) {
  if (auto st = impl_->WaitMigratedGate(ctx); !st) return base::Fail(st.error());
  auto routes = impl_->GetRoutes(ctx);
  if (!routes) return base::Fail(base::Wrapf(routes.error(), "opencode sub prompt"));
  auto st = impl_->SendPrompt(ctx, *routes, session, text, false);
  if (!st) return base::Fail(base::Wrapf(st.error(), "opencode sub prompt"));
  return base::Ok();
}

Status OpenCode2Client::Notify(const Context& ctx, const std::string& session,
                               const std::string& text) {
  if (auto st = impl_->WaitMigratedGate(ctx); !st) return base::Fail(st.error());
  auto routes = impl_->GetRoutes(ctx);
  if (!routes) return base::Fail(base::Wrapf(routes.error(), "opencode notify"));
  if (!routes->synthetic) return base::Fail(base::Wrapf(ErrNotSupported(), "opencode notify"));
  auto st = impl_->Request(ctx, false, "POST",
                           "/api/session/" + escapePathSegment(session) + "/synthetic",
                           OrderedJson{{"text", text}, {"resume", false}});
  if (!st) return base::Fail(base::Wrapf(st.error(), "opencode notify"));
  return base::Ok();
}

// The status is polled with a short wait while the agent may still be setting up the folder or
// reconnecting a server, so it is fetched apart from its caller, one fetch at a time, and only the
// wait for it ends with the caller's context: polls share one request instead of piling them up.
Result<std::map<std::string, MCPServerStatus>> OpenCode2Client::MCPStatus(const Context& ctx) {
  std::shared_ptr<Impl::MCPFetch> fetch;
  {
    std::lock_guard lock(impl_->mcp_mu);
    if (!impl_->mcp_fetch) {
      auto f = std::make_shared<Impl::MCPFetch>();
      auto started = impl_->Spawn([impl = impl_.get(), f](const Context& bg) {
        auto got = impl->FetchMCPStatus(bg);
        {
          std::lock_guard lock2(impl->mcp_mu);
          f->result = std::move(got);
          if (impl->mcp_fetch == f) impl->mcp_fetch.reset();
        }
        f->done.Fire();
      });
      if (!started) {
        return base::Fail(base::Error::WithCause(
            fmt::format("{}: opencode mcp status: {}", ErrHarnessUnavailable().message(),
                        started.error().message()),
            ErrHarnessUnavailable()));
      }
      impl_->mcp_fetch = f;
    }
    fetch = impl_->mcp_fetch;
  }
  bool done = false;
  base::Select().On(fetch->done, [&] { done = true; }).On(ctx.Done(), [] {}).Wait();
  if (!done) {
    base::Error err = ctx.Err().value_or(base::ErrCanceled());
    return base::Fail(
        base::Error::WithCause(fmt::format("{}: opencode mcp status: {}",
                                           ErrHarnessUnavailable().message(), err.message()),
                               ErrHarnessUnavailable()));
  }
  std::lock_guard lock(impl_->mcp_mu);
  return fetch->result;
}

Result<std::map<std::string, MCPServerStatus>> OpenCode2Client::Impl::FetchMCPStatus(
    const Context& ctx) {
  auto routes = GetRoutes(ctx);
  if (!routes) return base::Fail(routes.error());
  auto mcp_path = MCPStatusPath(*routes);
  if (!mcp_path) return base::Fail(base::Wrapf(ErrNotSupported(), "opencode mcp status"));
  const std::string& path = *mcp_path;
  if (!routes->mcpApi) return MCPStatusLegacy(ctx, path);
  std::map<std::string, MCPServerStatus> out;
  auto st =
      Request(ctx, false, "GET", path, std::nullopt, [&](const OrderedJson& data, base::JsonIn& f) {
        if (!data.is_array()) {
          f.Fail("json: mcp status is not a list");
          return;
        }
        for (const auto& item : data) {
          if (!item.is_object()) continue;
          base::JsonIn itf(item, "", base::JsonKeys::kFold);
          std::string name;
          MCPServerStatus s;
          itf("name", name);
          if (const OrderedJson* st2 = itf.Find("status"); st2 && st2->is_object()) {
            base::JsonIn sf(*st2, "", base::JsonKeys::kFold);
            sf("status", s.status)("error", s.error);
          }
          if (!name.empty()) out[name] = s;
        }
      });
  if (!st) return base::Fail(st.error());
  return out;
}

// The shipped server reports its MCP servers at GET /mcp as a bare object, name to status.
Result<std::map<std::string, MCPServerStatus>> OpenCode2Client::Impl::MCPStatusLegacy(
    const Context& ctx, const std::string& path) {
  auto r = Do(ctx, false, "GET", path, std::nullopt);
  if (!r) return base::Fail(r.error());
  auto parsed = base::ParseOrderedJson(r->body);
  if (!parsed) return base::Fail(base::Wrapf(parsed.error(), "decode {}", path));
  if (!parsed->is_object()) return base::Fail(base::Errorf("decode {}: not an object", path));
  std::map<std::string, MCPServerStatus> out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (it.key().empty() || !it.value().is_object()) continue;
    base::JsonIn sf(it.value(), "", base::JsonKeys::kFold);
    MCPServerStatus s;
    sf("status", s.status)("error", s.error);
    out[it.key()] = s;
  }
  return out;
}

// ---- event subscription ----

Result<EventQueue> OpenCode2Client::Subscribe(const Context& ctx, const std::string& session) {
  if (auto st = impl_->WaitFolderReady(ctx); !st) {
    return base::Fail(base::Wrapf(st.error(), "opencode subscribe"));
  }
  auto routes = impl_->GetRoutes(ctx);
  if (!routes) return base::Fail(base::Wrapf(routes.error(), "opencode subscribe"));
  const std::int64_t since_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
  httpclient::Request req;
  // Runs of the older pipeline are reported on its own stream only.
  req.url = impl_->base_url +
            (routes->legacyRuns() ? "/event" + impl_->DirectoryQuery() : std::string("/api/event"));
  req.headers.emplace_back("Authorization", impl_->Auth());
  req.headers.emplace_back("Accept", "text/event-stream");
  // The server's heartbeat comments keep a quiet stream above the client's stall limit, which then
  // only ends a connection that went silently dead.
  req.limits.follow_redirects = false;
  req.limits.max_body_bytes = std::numeric_limits<std::size_t>::max();
  auto resp = httpclient::Open(ctx, std::move(req));
  if (!resp) return base::Fail(base::Wrapf(resp.error(), "opencode subscribe"));
  if ((*resp)->status() != 200) {
    return base::Fail(base::Errorf("opencode subscribe: status {}", (*resp)->status()));
  }
  auto out = base::MakeChan<Event>(kEventQueue);
  // A thread's function is copyable, so the transfer is held shared until the pump takes it.
  auto body = std::make_shared<std::unique_ptr<httpclient::Response>>(std::move(*resp));
  auto pump = base::StartThread([impl = impl_, ctx, body, session, out, r = *routes, since_ms] {
    impl->Pump(ctx, std::move(*body), session, out, r, since_ms);
  });
  if (!pump) return base::Fail(base::Wrapf(pump.error(), "opencode subscribe: event stream"));
  pump->detach();
  return out;
}

void OpenCode2Client::Impl::Pump(Context ctx, std::unique_ptr<httpclient::Response> body,
                                 std::string session, EventQueue out, v2Routes r,
                                 std::int64_t since_ms) {
  auto gate = OpenGate(session);
  auto [follow_ctx, end_followers] = base::WithCancel(ctx);
  v2Shells shells(follow_ctx, shared_from_this(), session, out);
  v2State state(session, work_folder, &shells, gate);
  state.trackSubagents();
  std::optional<v2Normalizer> normalizer;
  std::optional<v1Normalizer> legacy;
  if (r.legacyRuns()) {
    legacy.emplace(session, since_ms);
  } else if (r.deriveRuns) {
    normalizer.emplace(session);
  }

  // The line reader hands lines over one at a time and posts its read error at the end.
  auto lines = base::MakeChan<std::string>(1);
  auto read_err = std::make_shared<std::optional<base::Error>>();
  auto reader = base::StartThread([&body, lines, read_err, ctx] {
    httpclient::LineReader lr(*body, kMaxLineBytes);
    while (true) {
      auto line = lr.Next();
      if (!line) {
        *read_err = line.error();
        break;
      }
      if (!*line) break;
      bool sent = false;
      base::Select()
          .Send<std::string>(*lines, std::string(**line), [&] { sent = true; })
          .On(ctx.Done(), [] {})
          .Wait();
      if (!sent) break;
    }
    lines->Close();
  });
  // Without a reader the stream ends at once, failing the turn with why.
  if (!reader) {
    *read_err = base::Wrapf(reader.error(), "event reader");
    lines->Close();
  }

  bool alive = true;
  auto send = [&](Event ev) {
    if (!alive) return;
    bool sent = false;
    base::Select()
        .Send<Event>(*out, std::move(ev), [&] { sent = true; })
        .On(ctx.Done(), [] {})
        .Wait();
    if (!sent) alive = false;
  };
  auto feed = [&](const v2Envelope& env) {
    for (auto& ev : state.handle(env.id, env.type, env.data)) send(std::move(ev));
  };
  auto dispatch = [&](const v2Envelope& env) {
    if (legacy) {
      for (const auto& n : legacy->normalize(env)) feed(n);
    } else if (normalizer) {
      for (const auto& n : normalizer->normalize(env)) feed(n);
    } else {
      feed(env);
    }
  };

  bool stream_open = true;
  while (alive && stream_open) {
    base::Select sel;
    sel.On(ctx.Done(), [&] { alive = false; });
    sel.Recv<bool>(*gate->kick(), [&](std::optional<bool>) {
      if (auto idle = state.maybeIdle()) send(std::move(*idle));
    });
    sel.Recv<std::string>(*lines, [&](std::optional<std::string> line) {
      if (!line) {
        stream_open = false;
        return;
      }
      v2Envelope env;
      if (v2DecodeEnvelope(*line, env)) dispatch(env);
    });
    bool polling = normalizer && normalizer->running() && r.active;
    if (polling) {
      sel.After(kActivePoll, [&] {
        auto active = SessionActive(ctx, session);
        if (active && !*active) {
          for (const auto& n : normalizer->sessionInactive()) feed(n);
        }
      });
    }
    sel.Wait();
  }

  if (!stream_open && !ctx.Err()) {
    if (reader) reader->join();
    if (*read_err && !ctx.Err()) {
      Event ev =
          MustEvent(EventSessionError,
                    ErrorPayload{fmt::format("event stream failed: {}", (*read_err)->message()),
                                 std::nullopt});
      bool sent = false;
      base::Select()
          .Send<Event>(*out, std::move(ev), [&] { sent = true; })
          .On(ctx.Done(), [] {})
          .Wait();
    }
  } else {
    // The context ended: the transfer stops, so the reader returns.
    if (reader) reader->join();
  }
  end_followers();
  shells.wait();
  CloseGate(session, gate);
  body.reset();
  out->Close();
}

}  // namespace dovrik::harness::opencode
