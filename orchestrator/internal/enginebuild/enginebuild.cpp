#include "enginebuild/enginebuild.h"

#include "mirel/tokens.h"

#include <atomic>
#include <charconv>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "agentbox/agentbox.h"
#include "agentbox/beside.h"
#include "assemble/assemble.h"
#include "base/apitoken.h"
#include "base/json.h"
#include "checkpoint/checkpoint.h"
#include "config/catalog.h"
#include "hardeval/hardeval.h"
#include "harness/demo.h"
#include "logging/log.h"
#include "model/run_error.h"
#include "platform/userdir.h"
#include "skills/places.h"
#include "toollive/toollive.h"

namespace dovrik::enginebuild {

namespace {

// The engine's view of web search over the search module's clients.
class SearchAdapter : public engine::SearchClient {
 public:
  explicit SearchAdapter(std::shared_ptr<const search::Client> c) : c_(std::move(c)) {}
  base::Result<engine::SearchResponse> Search(const base::Context& ctx, const std::string& query,
                                              int max_results, const std::string& lane) override {
    auto r = c_->Search(ctx, query, max_results, lane);
    if (!r) return base::Fail(r.error());
    engine::SearchResponse out{.Answer = r->Answer};
    for (auto& x : r->Results) out.Results.push_back({x.Title, x.URL, x.Content});
    return out;
  }

 private:
  std::shared_ptr<const search::Client> c_;
};

// A cleanup that does its work once, however often the server calls it.
std::function<void()> once(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [fn = std::move(fn), done] {
    if (fn && !done->exchange(true)) fn();
  };
}

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

base::Result<Producer> SpawnAgent(const base::Context& ctx, const sidecar::SpawnOptions& opts) {
  auto spawned = sidecar::spawnOpenCode(ctx, opts);
  if (!spawned) return base::Fail(spawned.error());
  auto sup = spawned->supervisor;
  return Producer{.harness = spawned->client,
                  .stop = spawned->stop,
                  .live = [sup] { return sup->Live() && sup->Served(); },
                  .starting = [sup] { return sup->Live() && !sup->Served(); },
                  .waits = [sup] { return sup->Waits(); },
                  .ready = [sup](const base::Context& c) { return sup->AwaitServing(c); },
                  .restarts = [sup] { return sup->Restarts(); }};
}

// The account's own fixed errors, so that a build compares what the token source returns.
const base::Error& ErrNotSignedIn() { return mirel::ErrNoSession(); }

const base::Error& ErrSessionExpired() { return mirel::ErrSessionExpired(); }

RouteFlags Flags(const config::Settings& s, bool has_account) {
  RouteFlags f;
  for (const auto& p : config::Catalog()) {
    for (const auto& entry : s.ProviderList()) {
      if (entry.id != p.id) continue;
      for (const auto& k : entry.keys) f.own_keys = f.own_keys || !k.key.empty();
      break;  // the first entry with the id counts
    }
  }
  f.plan_routing = has_account && s.PlanRouting();
  return f;
}

base::OrderedJson ToJSON(const EngineInfo& i) {
  base::OrderedJson j = base::OrderedJson::object();
  base::JsonOut o(j);
  o.Always("has_key", i.HasKey);
  o.Always("configured", i.Configured);
  o.Always("producer_live", i.ProducerLive);
  o.OmitEmpty("producer_migrating", i.ProducerMigrating);
  o.OmitEmpty("producer_starting", i.ProducerStarting);
  o.OmitEmpty("opencode_path", i.OpenCodePath);
  o.Always("opencode_detected", i.OpenCodeDetected);
  o.OmitEmpty("code_lane_blocked_by_plan", i.CodeLaneBlockedByPlan);
  o.Always("git_available", i.GitAvailable);
  o.OmitEmpty("repo_dir", i.RepoDir);
  if (i.RepoDirSkipped) {
    j["repo_dir_skipped"] = {{"dir", i.RepoDirSkipped->dir}, {"reason", i.RepoDirSkipped->reason}};
  }
  o.Always("web_search", i.WebSearch);
  o.OmitEmpty("web_search_source", i.WebSearchSource);
  o.OmitEmpty("tavily_key_set", i.TavilyKeySet);
  if (!i.ChatModels.empty()) j["chat_models"] = i.ChatModels;
  o.OmitEmpty("chat_default", i.ChatDefault);
  if (!i.CodeModels.empty()) j["code_models"] = i.CodeModels;
  o.OmitEmpty("code_default", i.CodeDefault);
  if (!i.SubModels.empty()) j["sub_models"] = i.SubModels;
  o.Always("subsessions_available", i.SubsessionsAvailable);
  o.OmitEmpty("sandbox_unavailable", i.SandboxUnavailable);
  o.OmitEmpty("agent_unsandboxed", i.AgentUnsandboxed);
  o.OmitEmpty("task_hard_cap", i.TaskHardCap);
  return j;
}

namespace {

// The settings a build works from. Every build, the first and each rebuild from the stored file,
// lets the environment's DeepSeek key stand in for one the settings lack, and its DOVRIK_REPO for
// a work folder they lack.
config::Settings buildSettings(config::Settings s, const config::Config& cfg) {
  config::StandInEnvironmentKey(s, cfg.DeepSeekAPIKey());
  if (s.repo_dir.empty()) s.repo_dir = cfg.RepoDir;
  return config::NormalizeSettings(std::move(s));
}

// One engine build: the settings it reads, the facts it gathers for the page, and what its steps
// made so far. Run takes the steps in their fixed order.
class EngineBuild {
 public:
  EngineBuild(const Deps& d, const config::Settings& raw)
      : d_(d),
        s_(buildSettings(raw, d.cfg)),
        flags_(Flags(s_, d.tokens != nullptr)),
        load_(d.load_settings ? d.load_settings
                              : std::function<base::Result<config::Settings>()>(
                                    [] { return config::LoadSettings(); })) {
    info_.HasKey = flags_.own_keys;
    info_.Configured = flags_.model_route();
  }

  base::Result<Built> Run() {
    readPlan();
    if (auto st = openWorkFolder(); !st) return base::Fail(st.error());
    if (auto st = openCheckpoints(); !st) return base::Fail(st.error());
    if (flags_.plan_routing) log(std::string(kPlanRoutingLine));
    clearAgentKeys();
    startProducer();
    info_.SubsessionsAvailable = harness::CanStartSubagents(harness_.get());
    const redact::SecretsSource secrets = secretsSource();
    // Hard checks: every known secret is masked out of their output, which becomes entries and
    // prompts.
    std::vector<std::string> primary;
    if (!s_.deepseek_api_key.empty()) primary.push_back(s_.deepseek_api_key);
    auto checks = hardeval::NewRunner(repo_, kCheckTimeout, std::move(primary), secrets);
    if (agentbox::Available()) checks.SetBox(folderCodeBox());
    auto runner = std::make_shared<const hardeval::Runner>(std::move(checks));
    // The engine's live tool-output tracker masks the same secrets.
    auto eng = engine::Engine::New(engineOptions(secrets), harness_, runner, checkpointer_, repo_,
                                   d_.gate, d_.sink);
    // A reply's draft on disk becomes an entry should the process die: masked as entries are.
    if (d_.sink) {
      d_.sink->MaskKeptStreams([secrets] { return toollive::prepareSecrets(secrets()); });
    }
    eng->WithAssemble(assemble::New(*eng));
    routeModels(*eng);
    wireAccount(*eng);
    info_.TaskHardCap = d_.cfg.Loop.TaskHardCap;
    auto search = wireSearch(*eng, secrets);
    // Every log line from here on masks what the engine knows to be secret.
    logging::SetSecrets(secrets());
    log(fmt::format("engine ready: producer_live={} web_search={} chat_models={} repo={}",
                    info_.ProducerLive, info_.WebSearch, info_.ChatModels.size(), repo_));
    return Built{.engine = eng,
                 .cleanup = once(std::move(cleanup_)),
                 .info = std::move(info_),
                 .producer_live = live_,
                 .producer_migrating = migrationProbe(),
                 .producer_starting = starting_,
                 .search = std::move(search),
                 .checks = runner};
  }

 private:
  void log(const std::string& line) const {
    if (d_.log) {
      d_.log(line);
    } else {
      logging::Print(line);
    }
  }

  // The plan catalog, only under plan routing. Without it no plan prices may stay in force:
  // own-key use after a sign-out must not be priced at the plan's rates.
  void readPlan() {
    if (flags_.plan_routing) {
      plan_ = d_.tokens->Catalog(d_.ctx);
      config::SetPlanRates(planRateTable(plan_->models), plan_->peak_hours);
    } else {
      config::SetPlanRates({}, {});
    }
  }

  base::Status openWorkFolder() {
    config::OpenCodeConfigInput agent_in{
        .deepseek_base_url = d_.cfg.DeepSeekBaseURL,
        .evaluator_model = d_.cfg.EvaluatorModel,
        .producer_model_ref = d_.cfg.ProducerModelRef,
        .server_addr = d_.cfg.ServerAddr,
        .plan_code_models = plan_ ? plan_->CodeModelIDs() : std::vector<std::string>{},
        .code_token = base::CodeAPIToken(d_.launch_token),
        .config_home = agentConfigHome(),
        .provider_timeout_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(d_.cfg.Loop.AgentProviderTimeout)
                .count()};
    auto ws = workspace::OpenWorkspace(s_, agent_in);
    if (ws.error) return base::Fail(base::Wrapf(*ws.error, "workspace"));
    if (ws.skipped) {
      info_.RepoDirSkipped = ws.skipped;
      log(
          fmt::format("workspace: 저장된 작업 폴더를 쓸 수 없어 기본 폴더로 연다 — {}: {} "
                      "(저장값은 그대로 둔다 → {})",
                      ws.skipped->dir, ws.skipped->reason, ws.dir));
    }
    repo_ = ws.dir;
    info_.RepoDir = repo_;
    return base::Ok();
  }

  base::Status openCheckpoints() {
    auto ckpt = checkpoint::Checkpointer::New(d_.ctx, repo_);
    if (!ckpt) return base::Fail(ckpt.error());
    checkpointer_ = std::move(*ckpt);
    info_.GitAvailable = checkpoint::Checkpointer::Available(checkpointer_.get());
    if (!info_.GitAvailable) log(std::string(kNoGitLine));
    return base::Ok();
  }

  // The coding agent is given no key (its calls go through our relays): keys earlier versions
  // left in its auth.json are taken out.
  void clearAgentKeys() const {
    if (auto st = config::ClearOpenCodeAuth(s_); !st) {
      log(fmt::format("warning: opencode auth cleanup: {}", st.error().message()));
    }
  }

  // The coding agent when the settings reach a model for it and its program is there; the demo
  // producer otherwise.
  void startProducer() {
    bool want_agent = flags_.own_keys || (flags_.plan_routing && plan_->AllowsCode());
    if (!flags_.own_keys && flags_.plan_routing && !plan_->AllowsCode()) {
      info_.CodeLaneBlockedByPlan = true;
      log(std::string(kBlockedLine));
    }
    if (want_agent && spawnProducer()) return;
    harness_ = harness::NewDemoHarness(repo_);
  }

  // False when there is no agent program. An agent that could not be started leaves the code lane
  // without a producer: its tasks fail with a clear word rather than run on the demo producer,
  // which would write into the user's folder and report turns no agent did.
  bool spawnProducer() {
    auto where = d_.detect ? d_.detect() : config::DetectOpenCode();
    if (where.path.empty()) {
      log(fmt::format("opencode binary not found: using demo producer (찾아본 곳: {})",
                      joinComma(where.tried)));
      return false;
    }
    sidecar::SpawnOptions opts;
    opts.program = where.path;
    opts.work_folder = repo_;
    // The agent runs model-written commands: outside its sandbox only when the user said so, and
    // then never without the log and the window saying it.
    std::string_view shell = agentbox::kShellPath;
    if (auto box = agentbox::Available(); box) {
      opts.box = agentbox::ForWorkFolder(repo_, platform::UserConfigDir(), startFolder(),
                                         s_.agent_credentials_visible, agentConfigHome(),
                                         s_.agent_readable_folders);
      showBeside(*opts.box, where.path);
      opts.box->reachable_local = s_.agent_reachable_local;
      // The agent reaches Dovrik's relay on its own; its commands' proxy does not lead there.
      const std::string& addr = d_.cfg.ServerAddr;
      std::uint16_t own_port = 0;
      if (const auto colon = addr.rfind(':');
          colon != std::string::npos &&
          std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), own_port).ec ==
              std::errc() &&
          own_port != 0) {
        opts.box->refused_ports.push_back(own_port);
      }
    } else if (!s_.agent_without_sandbox) {
      info_.SandboxUnavailable = box.error().message();
      log(fmt::format("{} — {}", kSandboxRefusedLine, box.error().message()));
      ready_ = [](const base::Context&) -> base::Status {
        return base::Fail(model::RunError{.kind = model::RunErrSandboxUnavailable,
                                          .message = std::string(agentbox::kUnavailableText)}
                              .ToError());
      };
      return true;
    } else {
      info_.SandboxUnavailable = box.error().message();
      log(fmt::format("{} — {}", kUnsandboxedBuildLine, box.error().message()));
      opts.start_warning = std::string(kUnsandboxedStartLine);
      // The boxing shell exists only inside the sandbox: the agent keeps its own.
      shell = {};
    }
    opts.producer_model = config::OpenCodeModelRef(d_.cfg.ProducerModelRef);
    opts.extra_env = {
        config::OpenCodeConfigEnv(
            skills::openCodeSkillConfig(skills::DiscoverSkills(repo_, s_), repo_), shell),
        d_.cfg.SubBackground ? "OPENCODE_EXPERIMENTAL_BACKGROUND_SUBAGENTS=true"
                             : "OPENCODE_EXPERIMENTAL_BACKGROUND_SUBAGENTS=false"};
    for (auto& e : config::AgentEnv(agentConfigHome(), opts.box.has_value())) {
      opts.extra_env.push_back(std::move(e));
    }
    if (d_.log) opts.log = d_.log;
    // Nothing the build serves needs the agent: it comes up in the background, and code tasks
    // wait for it.
    opts.ready_limit = std::chrono::milliseconds::zero();
    auto started = d_.spawn ? d_.spawn(d_.ctx, opts) : SpawnAgent(d_.ctx, opts);
    if (!started) {
      log(std::string(kSpawnFailedLine) + started.error().message());
      // A sandbox that cannot be made is told with its cause: the user can act on it.
      std::string answer = started.error().message();
      if (!answer.starts_with(sidecar::kBoxFailedText)) answer = sidecar::kNotStartedText;
      ready_ = [answer](const base::Context&) -> base::Status {
        return base::Fail(base::Error(answer));
      };
      return true;
    }
    harness_ = started->harness;
    if (started->stop) cleanup_ = started->stop;
    live_ = started->live;
    starting_ = started->starting;
    waits_ = started->waits ? started->waits : started->starting;
    ready_ = started->ready;
    restarts_ = started->restarts;
    info_.ProducerLive = true;
    info_.AgentUnsandboxed = !opts.box.has_value();
    info_.ProducerStarting = starting_ && starting_();
    info_.OpenCodePath = where.path;
    return true;
  }

  // What the user set up to run beside the agent runs in its box: the folders of the local tool
  // servers' command lines and of what the agent's program (a wrapper script, say) runs are shown
  // there, unless they are folders the box keeps out of sight, which the log names.
  void showBeside(agentbox::Layout& box, const std::string& program) const {
    // The box runs the agent's program by its real path: a link's own folder (a build tree, for
    // one) need not be shown, nor walked for credential files at every start.
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(program, ec);
    std::vector<std::vector<std::string>> commands = {{ec ? program : real.string()}};
    for (const auto& m : s_.mcp_servers) {
      if (m.enabled && m.type != "remote" && !m.command.empty()) commands.push_back(m.command);
    }
    for (const auto& left : agentbox::ShowBeside(box, commands, workspace::ReadableFolderRefusal)) {
      log(fmt::format("{}{} — {}", kBesideLeftOutLine, left.folder, left.reason));
    }
  }

  // Boxes code of the work folder that Dovrik runs itself (the checks) as the agent's commands are:
  // the credential files are looked for again at each run, so one saved since is masked too. A
  // check runs after the turn without a question, so it gets a network of its own with nothing but
  // its loopback: no socket of the host, and no web.
  hardeval::Runner::Boxer folderCodeBox() const {
    return [repo = repo_, config_dir = platform::UserConfigDir(), start = startFolder(),
            visible = s_.agent_credentials_visible, readable = s_.agent_readable_folders](
               const std::vector<std::string>& argv, const std::string& dir) {
      auto layout =
          agentbox::ForWorkFolder(repo, config_dir, start, visible, agentConfigHome(), readable);
      return agentbox::FolderCodeArgv(layout, argv, dir);
    };
  }

  // The agent's configuration lives in Dovrik's folder, never in the work folder.
  static std::string agentConfigHome() {
    return config::AgentConfigHome(platform::UserConfigDir());
  }

  // The folder the program was started from, whose .env Dovrik reads.
  static std::string startFolder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
  }

  // The secrets every masker uses, read afresh on each call.
  redact::SecretsSource secretsSource() const {
    const std::string launch = d_.launch_token;
    const std::string env_key = d_.cfg.DeepSeekAPIKey();
    std::weak_ptr<harness::Harness> weak_hrn = harness_;
    return [launch, env_key, weak_hrn, load = load_] {
      std::vector<std::string> out{launch, base::CodeAPIToken(launch), env_key};
      if (auto h = weak_hrn.lock()) {
        if (auto* holder = harness::As<harness::SidecarSecretHolder>(h.get())) {
          out.push_back(holder->SidecarSecret());
        }
      }
      if (auto now = load()) {
        auto values = now->SecretValues();
        out.insert(out.end(), values.begin(), values.end());
      }
      return out;
    };
  }

  engine::Options engineOptions(const redact::SecretsSource& secrets) const {
    engine::Options opts;
    opts.Policy = d_.cfg.Loop;
    opts.Checks = d_.cfg.Checks;
    opts.Skills = [load = load_, repo = repo_] {
      std::vector<skills::Skill> out;
      auto now = load();
      if (!now) return out;
      std::set<std::string> seen;
      for (auto& sk : skills::DiscoverSkills(repo, *now)) {
        if (!sk.enabled || !seen.insert(sk.name).second) continue;
        out.push_back(std::move(sk));
      }
      return out;
    };
    opts.ManageSettings = true;
    opts.OnSettingsChanged = d_.on_settings_changed;
    opts.UserProfile = [load = load_]() -> std::pair<std::string, std::string> {
      auto now = load();
      if (!now) return {};
      return {now->user_callname, now->user_instructions};
    };
    opts.Rejects = d_.rejects;
    opts.TurnCaps = [load = load_]() -> std::pair<std::int64_t, double> {
      config::Settings now = load().value_or(config::Settings{});
      return {now.TurnMaxRequests(), now.TurnMaxCostUSD()};
    };
    opts.TaskCostCap = [load = load_] {
      return load().value_or(config::Settings{}).TaskMaxCostUSD();
    };
    opts.Preflight = [plan_only = flags_.plan_only(),
                      tokens = d_.tokens](const base::Context& ctx) -> base::Status {
      if (!plan_only || !tokens) return base::Ok();
      auto t = tokens->Token(ctx);
      if (t) return base::Ok();
      const base::Error& e = t.error();
      if (e.Is(ErrNotSignedIn()))
        return base::Fail(engine::NewLoginRequired(ErrNotSignedIn().message()));
      if (e.Is(ErrSessionExpired())) {
        return base::Fail(engine::NewLoginRequired(ErrSessionExpired().message()));
      }
      return base::Fail(base::Wrapf(e, "미렐 plan 을 쓸 수 없어요"));
    };
    opts.ContextLimit = [cfg = d_.cfg](const std::string& ref) { return cfg.ContextLimit(ref); };
    opts.Secrets = secrets;
    opts.Plans = d_.plans;
    opts.ProducerStarting = waits_;
    opts.ProducerReady = ready_;
    opts.ProducerRestarts = restarts_;
    return opts;
  }

  void routeModels(engine::Engine& eng) {
    Routing routing = RouteModels({.settings = &s_,
                                   .cfg = &d_.cfg,
                                   .plan = plan_ ? &*plan_ : nullptr,
                                   .discovery = d_.discovery.get(),
                                   .producer_live = info_.ProducerLive,
                                   .launch_token = d_.launch_token,
                                   .log = [this](std::string_view l) { log(std::string(l)); }});
    eng.WithChatModels(routing.registry);
    eng.WithCodeModels(routing.code_table, routing.code_default);
    if (info_.ProducerLive) {
      eng.WithSubAgents(routing.subs);
      eng.WithSubBackground(routing.sub_background);
    }
    info_.ChatModels = routing.registry->models();
    info_.ChatDefault = routing.registry->DefaultID();
    info_.CodeModels = routing.code_list;
    info_.CodeDefault = routing.code_default;
    info_.SubModels = routing.sub_models;
  }

  // Hosted rendering and the plan budget come with an account session.
  void wireAccount(engine::Engine& eng) const {
    if (auto r = std::dynamic_pointer_cast<engine::DocRenderer>(d_.tokens)) eng.WithDocRenderer(r);
    if (auto b = std::dynamic_pointer_cast<engine::PlanBudgetSource>(d_.tokens)) {
      eng.WithPlanBudgetSource(b);
    }
  }

  std::shared_ptr<const search::Client> wireSearch(engine::Engine& eng,
                                                   const redact::SecretsSource& secrets) {
    std::shared_ptr<const search::Client> own, planned;
    if (!s_.tavily_api_key.empty()) {
      own = std::make_shared<search::TavilyClient>(
          s_.tavily_api_key, std::string(search::kTavilyBaseURL), kSearchTimeout, secrets);
      info_.TavilyKeySet = true;
    }
    if (!s_.mirel_refresh_token.empty() && d_.tokens) {
      std::string base = d_.cfg.MirelBaseURL;
      while (!base.empty() && base.back() == '/') base.pop_back();
      planned = std::make_shared<search::PlanClient>(base, d_.tokens, kSearchTimeout, secrets);
    }
    search::Wired wired = search::Combine(planned, own, s_.source_priority);
    if (wired.client) {
      eng.WithSearch(std::make_shared<SearchAdapter>(wired.client));
      info_.WebSearch = true;
      info_.WebSearchSource = wired.source;
    }
    return wired.client;
  }

  // The agent may still be moving older data when the page asks.
  std::function<bool()> migrationProbe() const {
    if (!info_.ProducerLive) return nullptr;
    std::weak_ptr<harness::Harness> weak_hrn = harness_;
    return [weak_hrn] {
      auto h = weak_hrn.lock();
      auto* r = h ? harness::As<harness::MigrationReporter>(h.get()) : nullptr;
      return r != nullptr && !r->MigrationState().first;
    };
  }

  const Deps& d_;
  const config::Settings s_;
  const RouteFlags flags_;
  const std::function<base::Result<config::Settings>()> load_;
  EngineInfo info_;
  std::optional<PlanCatalog> plan_;
  std::string repo_;
  std::shared_ptr<checkpoint::Checkpointer> checkpointer_;
  std::shared_ptr<harness::Harness> harness_;
  std::function<void()> cleanup_ = [] {};
  std::function<bool()> live_;
  std::function<bool()> starting_;
  std::function<bool()> waits_;
  std::function<base::Status(const base::Context&)> ready_;
  std::function<int()> restarts_;
};

}  // namespace

base::Result<Built> buildEngine(const Deps& d, const config::Settings& raw) {
  if (!d.gate || !d.sink) return base::Fail(base::Error("engine: no decision gate or history"));
  return EngineBuild(d, raw).Run();
}

std::function<base::Result<server::BuildResult>(const config::Settings&)> MakeBuilder(Deps deps) {
  return [deps = std::move(deps)](const config::Settings& s) -> base::Result<server::BuildResult> {
    auto built = buildEngine(deps, s);
    if (!built) return base::Fail(built.error());
    return server::BuildResult{.engine = built->engine,
                               .cleanup = built->cleanup,
                               .info = ToJSON(built->info),
                               .producer_live = built->producer_live,
                               .producer_migrating = built->producer_migrating,
                               .producer_starting = built->producer_starting};
  };
}

}  // namespace dovrik::enginebuild
