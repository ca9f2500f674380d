#include "enginebuild/enginebuild.h"

#include <atomic>
#include <set>

#include <fmt/format.h>

#include "base/apitoken.h"
#include "base/json.h"
#include "checkpoint/checkpoint.h"
#include "config/catalog.h"
#include "hardeval/hardeval.h"
#include "harness/demo.h"
#include "logging/log.h"
#include "skills/places.h"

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

base::Result<Producer> spawnAgent(const base::Context& ctx, const sidecar::SpawnOptions& opts) {
  auto spawned = sidecar::spawnOpenCode(ctx, opts);
  if (!spawned) return base::Fail(spawned.error());
  auto sup = spawned->supervisor;
  return Producer{
      .harness = spawned->client, .stop = spawned->stop, .live = [sup] { return sup->Live(); }};
}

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

const base::Error& ErrNotSignedIn() {
  static const base::Error e = base::Error::Sentinel("미렐 계정으로 로그인하지 않았어요");
  return e;
}

const base::Error& ErrSessionExpired() {
  static const base::Error e =
      base::Error::Sentinel("미렐 세션이 만료됐어요 — 다시 로그인해 주세요");
  return e;
}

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
  o.OmitEmpty("task_hard_cap", i.TaskHardCap);
  return j;
}

base::Result<Built> buildEngine(const Deps& d, const config::Settings& raw) {
  auto log = [&d](const std::string& line) {
    if (d.log) {
      d.log(line);
    } else {
      logging::Print(line);
    }
  };
  auto load =
      d.load_settings
          ? d.load_settings
          : std::function<base::Result<config::Settings>()>([] { return config::LoadSettings(); });
  if (!d.gate || !d.sink) return base::Fail(base::Error("engine: no decision gate or history"));

  // 1. Route flags.
  const config::Settings s = config::NormalizeSettings(raw);
  const RouteFlags flags = Flags(s, d.tokens != nullptr);
  EngineInfo info;
  info.HasKey = flags.own_keys;
  info.Configured = flags.model_route();

  // 2. The plan catalog, only under plan routing. Without it no plan prices may stay in force:
  // own-key use after a sign-out must not be priced at the plan's rates.
  std::optional<PlanCatalog> plan;
  if (flags.plan_routing) {
    plan = d.tokens->Catalog(d.ctx);
    config::SetPlanRates(planRateTable(plan->models), plan->peak_hours);
  } else {
    config::SetPlanRates({}, {});
  }
  const std::vector<std::string> plan_code =
      plan ? plan->CodeModelIDs() : std::vector<std::string>{};

  // 3. The work folder.
  config::OpenCodeConfigInput agent_in{.deepseek_base_url = d.cfg.DeepSeekBaseURL,
                                       .evaluator_model = d.cfg.EvaluatorModel,
                                       .producer_model_ref = d.cfg.ProducerModelRef,
                                       .server_addr = d.cfg.ServerAddr,
                                       .plan_code_models = plan_code,
                                       .code_token = base::CodeAPIToken(d.launch_token)};
  auto ws = workspace::OpenWorkspace(s, agent_in);
  if (ws.error) return base::Fail(base::Wrapf(*ws.error, "workspace"));
  if (ws.skipped) {
    info.RepoDirSkipped = ws.skipped;
    log(fmt::format(
        "workspace: 저장된 작업 폴더를 쓸 수 없어 기본 폴더로 연다 — {}: {} (저장값은 그대로 둔다 "
        "→ {})",
        ws.skipped->dir, ws.skipped->reason, ws.dir));
  }
  const std::string repo = ws.dir;
  info.RepoDir = repo;

  // 4. Checkpoints.
  auto ckpt = checkpoint::Checkpointer::New(d.ctx, repo);
  if (!ckpt) return base::Fail(ckpt.error());
  info.GitAvailable = checkpoint::Checkpointer::Available(ckpt->get());
  if (!info.GitAvailable) log(std::string(kNoGitLine));

  // 5.
  if (flags.plan_routing) log(std::string(kPlanRoutingLine));

  // 6. The coding agent's keys; a provider whose key was removed leaves none behind.
  std::vector<std::string> keyless;
  for (const auto& p : config::Catalog()) {
    std::string key = s.PrimaryKey(p.id);
    if (key.empty()) {
      keyless.push_back(p.id);
      continue;
    }
    if (auto st = config::WriteOpenCodeAuth(p.id, key); !st) {
      log(fmt::format("warning: opencode auth setup ({}): {}", p.id, st.error().message()));
    }
  }
  if (auto st = config::PruneOpenCodeAuth(keyless); !st) {
    log(fmt::format("warning: opencode auth setup (prune): {}", st.error().message()));
  }

  // 7. The producer.
  bool want_agent = flags.own_keys || (flags.plan_routing && plan->AllowsCode());
  if (!flags.own_keys && flags.plan_routing && !plan->AllowsCode()) {
    info.CodeLaneBlockedByPlan = true;
    log(std::string(kBlockedLine));
  }
  std::shared_ptr<harness::Harness> hrn;
  std::function<void()> cleanup = [] {};
  std::function<bool()> live;
  if (want_agent) {
    auto where = d.detect ? d.detect() : config::DetectOpenCode();
    if (where.path.empty()) {
      log(fmt::format("opencode binary not found: using demo producer (찾아본 곳: {})",
                      joinComma(where.tried)));
    } else {
      sidecar::SpawnOptions opts;
      opts.program = where.path;
      opts.work_folder = repo;
      opts.producer_model = config::OpenCodeModelRef(d.cfg.ProducerModelRef);
      opts.extra_env = {config::OpenCodeConfigEnv(
                            skills::openCodeSkillConfig(skills::DiscoverSkills(repo, s), repo)),
                        d.cfg.SubBackground ? "OPENCODE_EXPERIMENTAL_BACKGROUND_SUBAGENTS=true"
                                            : "OPENCODE_EXPERIMENTAL_BACKGROUND_SUBAGENTS=false"};
      // The provider keys opencode.json names but does not hold.
      for (auto& e : config::OpenCodeKeyEnv(s, d.cfg.ServerAddr)) opts.extra_env.push_back(e);
      if (d.log) opts.log = d.log;
      auto started = d.spawn ? d.spawn(d.ctx, opts) : spawnAgent(d.ctx, opts);
      if (!started) {
        log(fmt::format("warning: opencode spawn failed, using demo producer: {}",
                        started.error().message()));
      } else {
        hrn = started->harness;
        cleanup = started->stop ? started->stop : [] {};
        live = started->live;
        info.ProducerLive = true;
        info.OpenCodePath = where.path;
      }
    }
  }
  if (!hrn) hrn = harness::NewDemoHarness(repo);
  cleanup = once(std::move(cleanup));

  // The secrets every masker uses, read afresh on each call.
  const std::string launch = d.launch_token;
  const std::string env_key = d.cfg.DeepSeekAPIKey();
  std::weak_ptr<harness::Harness> weak_hrn = hrn;
  redact::SecretsSource secrets = [launch, env_key, weak_hrn, load] {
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

  // 8. Hard checks: every known secret is masked out of their output, which becomes entries and
  // prompts.
  std::vector<std::string> primary;
  if (!s.deepseek_api_key.empty()) primary.push_back(s.deepseek_api_key);
  auto runner = std::make_shared<const hardeval::Runner>(
      hardeval::NewRunner(repo, kCheckTimeout, std::move(primary), secrets));

  // 9. Options.
  engine::Options opts;
  opts.Policy = d.cfg.Loop;
  opts.Checks = d.cfg.Checks;
  opts.Skills = [load, repo] {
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
  opts.OnSettingsChanged = d.on_settings_changed;
  opts.UserProfile = [load]() -> std::pair<std::string, std::string> {
    auto now = load();
    if (!now) return {};
    return {now->user_callname, now->user_instructions};
  };
  opts.AuthRejected = d.rejects.auth;
  opts.PlanRejected = d.rejects.plan;
  opts.ModelRejected = d.rejects.model;
  const bool plan_only = flags.plan_only();
  std::shared_ptr<PlanTokens> tokens = d.tokens;
  opts.Preflight = [plan_only, tokens](const base::Context& ctx) -> base::Status {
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
  const config::Config cfg = d.cfg;
  opts.ContextLimit = [cfg](const std::string& ref) { return cfg.ContextLimit(ref); };
  opts.Secrets = secrets;

  // 10. The engine; its live tool-output tracker masks the same secrets.
  auto eng = engine::Engine::New(std::move(opts), hrn, runner, *ckpt, repo, d.gate, d.sink);

  // 11. Models.
  Routing routing = RouteModels({.settings = &s,
                                 .cfg = &d.cfg,
                                 .plan = plan ? &*plan : nullptr,
                                 .discovery = d.discovery.get(),
                                 .producer_live = info.ProducerLive,
                                 .launch_token = d.launch_token,
                                 .log = [&log](std::string_view l) { log(std::string(l)); }});
  eng->WithChatModels(routing.registry);
  eng->WithCodeModels(routing.code_table, routing.code_default);
  if (info.ProducerLive) {
    eng->WithSubAgents(routing.subs);
    eng->WithSubBackground(routing.sub_background);
  }
  info.ChatModels = routing.registry->models();
  info.ChatDefault = routing.registry->DefaultID();
  info.CodeModels = routing.code_list;
  info.CodeDefault = routing.code_default;
  info.SubModels = routing.sub_models;

  // 12. Hosted rendering and the plan budget come with an account session.
  if (auto r = std::dynamic_pointer_cast<engine::DocRenderer>(d.tokens)) eng->WithDocRenderer(r);
  if (auto b = std::dynamic_pointer_cast<engine::PlanBudgetSource>(d.tokens)) {
    eng->WithPlanBudgetSource(b);
  }

  // 13.
  info.TaskHardCap = d.cfg.Loop.TaskHardCap;

  // 14. Web search.
  std::shared_ptr<const search::Client> own, planned;
  if (!s.tavily_api_key.empty()) {
    own = std::make_shared<search::TavilyClient>(
        s.tavily_api_key, std::string(search::kTavilyBaseURL), kSearchTimeout, secrets);
    info.TavilyKeySet = true;
  }
  if (!s.mirel_refresh_token.empty() && d.tokens) {
    std::string base = d.cfg.MirelBaseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    planned = std::make_shared<search::PlanClient>(base, d.tokens, kSearchTimeout, secrets);
  }
  search::Wired wired = search::Combine(planned, own, s.source_priority);
  if (wired.client) {
    eng->WithSearch(std::make_shared<SearchAdapter>(wired.client));
    info.WebSearch = true;
    info.WebSearchSource = wired.source;
  }

  // Every log line from here on masks what the engine knows to be secret.
  logging::SetSecrets(secrets());

  // The agent may still be moving older data when the page asks.
  std::function<bool()> migrating;
  if (info.ProducerLive) {
    migrating = [weak_hrn] {
      auto h = weak_hrn.lock();
      auto* r = h ? harness::As<harness::MigrationReporter>(h.get()) : nullptr;
      return r != nullptr && !r->MigrationState().first;
    };
  }

  // 15.
  log(fmt::format("engine ready: producer_live={} web_search={} chat_models={} repo={}",
                  info.ProducerLive, info.WebSearch, info.ChatModels.size(), repo));
  return Built{.engine = eng,
               .cleanup = cleanup,
               .info = std::move(info),
               .producer_live = live,
               .producer_migrating = migrating,
               .search = wired.client,
               .checks = runner};
}

std::function<base::Result<server::BuildResult>(const config::Settings&)> MakeBuilder(Deps deps) {
  return [deps = std::move(deps)](const config::Settings& s) -> base::Result<server::BuildResult> {
    auto built = buildEngine(deps, s);
    if (!built) return base::Fail(built.error());
    return server::BuildResult{.engine = built->engine,
                               .cleanup = built->cleanup,
                               .info = ToJSON(built->info),
                               .producer_live = built->producer_live,
                               .producer_migrating = built->producer_migrating};
  };
}

}  // namespace dovrik::enginebuild
