/*
 * Decides which client answers for each model and which models the code agent may use. RouteModels
 * runs one ModelRouter, which first gathers the plan's models and a client per provider with keys,
 * then routes catalog models, discovered models and models known just to the plan. Chat models go
 * into a registry with their client; code models go into a table of agent references and a list.
 * The steps share the set of routed ids, so an earlier step's choice stands. At the end come the
 * demo model, the default code model and the sub-agents.
 */
#include "enginebuild/routing.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/localapi.h"
#include "base/utf8.h"
#include "chat/anthropic.h"
#include "chat/openai.h"
#include "config/opencode_config.h"
#include "config/reasoning.h"
#include "config/settings_request.h"

namespace dovrik::enginebuild {

namespace {

// The first entry with the id wins, so a second entry for the same provider is not looked at; null
// when there is none.
const config::ProviderConfig* firstEntry(const config::Settings& s, std::string_view id) {
  for (const auto& p : s.ProviderList()) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// The log callback is optional, and calling an empty std::function would throw.
void logLine(const RoutingInput& in, const std::string& line) {
  if (in.log) in.log(line);
}

// Builds the name the agent knows a model by: "deepseek" and "deepseek-flash" give
// "dovrik-deepseek/deepseek-flash".
std::string agentRef(std::string_view provider, std::string_view model) {
  return config::OpenCodeProviderID(provider) + "/" + std::string(model);
}

std::shared_ptr<const chat::Client> planClient(const RoutingInput& in) {
  // Copied so that the callback below does not depend on the routing input, which may be gone when
  // the client is used.
  std::string token = in.launch_token;
  chat::HTTPOptions http;
  http.prepare = [token](httpclient::Request& req) {
    // Removes the header under any ASCII casing before adding it again, so the request carries one
    // value and it is the launch token.
    std::erase_if(req.headers, [](const auto& h) {
      return base::EqualFoldASCII(h.first, base::kAPITokenHeader);
    });
    req.headers.emplace_back(std::string(base::kAPITokenHeader), token);
  };
  auto made = chat::NewDeepSeekClientWithHTTP(
      std::string(kPlanPlaceholderKey),
      fmt::format("http://{}{}{}", in.cfg->ServerAddr, "/plan/", "chat"), std::move(http));
  if (!made) return nullptr;
  return *made;
}

}  // namespace

config::RateTable toRateTable(const PlanRates& r) {
  config::RateTable t;
  t.Input = r.input;
  t.CacheHit = r.cache_hit;
  t.Output = r.output;
  // The price table keeps one level of off-peak rates; deeper levels have nothing to fill.
  if (r.offpeak)
    t.Offpeak = config::Rates{r.offpeak->input, r.offpeak->cache_hit, r.offpeak->output};
  return t;
}

std::map<std::string, config::RateTable> planRateTable(const std::vector<PlanModel>& models) {
  std::map<std::string, config::RateTable> out;
  for (const auto& m : models) {
    // Models without rates are left out, so absence from the table means the plan gave no price,
    // not a price of zero.
    if (m.rates) out[m.id] = toRateTable(*m.rates);
  }
  return out;
}

std::string DisplayName(std::string_view model_id) {
  if (model_id == "deepseek-flash" || model_id == "deepseek-v4-flash") return "DeepSeek V4.1 Flash";
  if (model_id == "deepseek-v4-pro") return "DeepSeek V4 Pro";
  // An id without a special name is shown as it is.
  return std::string(model_id);
}

// Makes one client per key and joins them if there are several. Null means the provider has no
// entry or that no client could be made, and the router then treats it as having no own key.
std::shared_ptr<const chat::Client> providerClient(const config::CatalogProvider& p,
                                                   const config::Settings& s,
                                                   const config::Config& cfg) {
  const config::ProviderConfig* entry = firstEntry(s, p.id);
  if (entry == nullptr) return nullptr;
  // Only DeepSeek's address can be changed through the configuration; the other providers use the
  // one from the catalog.
  std::string base = p.id == "deepseek" ? cfg.DeepSeekBaseURL : p.ChatBaseURL;
  std::vector<std::shared_ptr<const chat::Client>> clients;
  for (const auto& k : entry->keys) {
    if (p.id == "anthropic") {
      // A key that gives no client is skipped, so one bad key does not take the provider's other
      // keys out of use.
      if (auto c = chat::NewAnthropicClient(k.key, base)) clients.push_back(*c);
    } else {
      if (auto c = chat::NewDeepSeekClientWithHTTP(k.key, base)) clients.push_back(*c);
    }
  }
  if (clients.empty()) return nullptr;
  if (clients.size() == 1) return clients.front();
  // The clients keep the order in which the user's keys are listed.
  return std::make_shared<chat::Failover>(std::move(clients));
}

namespace {

// One routing pass: what it reads, the clients it made, and what it has routed so far. Each step
// adds to the result; the order of the steps decides which route a model gets.
class ModelRouter {
 public:
  explicit ModelRouter(const RoutingInput& in) : in_(in), s_(*in.settings), cfg_(*in.cfg) {
    out_.registry = std::make_shared<chat::Registry>();
  }

  // Callable on a temporary alone, because the result is moved out and the router is spent
  // afterwards. Catalog routing has to come before the two later model steps, which skip what it
  // routed, and the demo check must see the finished registry.
  Routing Route() && {
    readPlanModels();
    makeProviderClients();
    routeCatalogModels();
    routeDiscoveredModels();
    routePlanOnlyModels();
    addDemoModel();
    chooseCodeDefault();
    addSubAgents();
    return std::move(out_);
  }

 private:
  std::int64_t contextLimit(const std::string& id) const { return cfg_.ContextLimit(id); }

  // Plan models by id; a later duplicate replaces the earlier one.
  void readPlanModels() {
    if (in_.plan == nullptr) return;
    for (const auto& m : in_.plan->models) plan_models_[m.id] = m;
    std::string joined;
    for (const auto& [id, m] : plan_models_) joined += (joined.empty() ? "" : ", ") + id;
    logLine(in_, fmt::format("plan 모델 {}개: {}", plan_models_.size(), joined));
    // No client is made for an empty plan, so a set plan_client_ tells the later steps that there
    // are plan models to route.
    if (!plan_models_.empty()) plan_client_ = planClient(in_);
  }

  void makeProviderClients() {
    for (const auto& p : config::Catalog()) {
      if (auto c = providerClient(p, s_, cfg_)) clients_[p.id] = c;
    }
  }

  // The catalog's switched-on models: through the plan where it has them (unless the user put
  // own keys first), else through the user's key.
  void routeCatalogModels() {
    for (const auto& p : config::Catalog()) {
      auto own = clients_.find(p.id);
      bool has_own = own != clients_.end();
      for (const auto& m : p.models) {
        auto sw = s_.enabled_models.find(m.id);
        // The user's switch overrides the catalog in both directions; default_on counts just where
        // the user has set nothing.
        bool enabled = sw != s_.enabled_models.end() ? sw->second : m.default_on;
        if (!enabled) continue;
        std::string route;
        std::shared_ptr<const chat::Client> client;
        // With a model in both places, the plan is used unless source_priority is "byok". Without
        // own keys the plan is used whatever the priority says.
        if (plan_models_.contains(m.id) && plan_client_ &&
            (!has_own || s_.source_priority != "byok")) {
          route = "plan";
          client = plan_client_;
        } else if (has_own) {
          route = "byok";
          client = own->second;
        } else {
          continue;
        }
        // Marked even if the model has neither lane, which keeps the plan-only step from adding it
        // again.
        routed_.insert(m.id);
        chat::ModelInfo info{.id = m.id,
                             .label = m.label,
                             .vision = m.vision,
                             .audio = m.audio,
                             .video = m.video,
                             .context_window = contextLimit(m.id),
                             .source = route,
                             .provider = p.id};
        if (m.chat) {
          chat::ModelInfo ci = info;
          // Chat and code get separate copies, since the reasoning options depend on the lane.
          ci.reasoning = config::ReasoningFor(m.id, "chat");
          out_.registry->Register(std::move(ci), client);
        }
        if (m.code) {
          out_.code_table[m.id] = agentRef(p.id, m.id);
          chat::ModelInfo ci = info;
          ci.reasoning = config::ReasoningFor(m.id, "code");
          out_.code_list.push_back(std::move(ci));
        }
      }
    }
  }

  // Models the user's keys listed beyond the catalog, once switched on; chat only.
  void routeDiscoveredModels() {
    if (in_.discovery == nullptr) return;
    // Providers with a primary key; only what their keys listed is considered below.
    discovery::Keyed keyed;
    for (const auto& p : config::Catalog()) {
      if (!s_.PrimaryKey(p.id).empty()) keyed.insert(p.id);
    }
    for (const auto& o : discovery::Offered(in_.discovery->Snapshot(), keyed)) {
      const std::string& id = o.model.ID;
      auto sw = s_.enabled_models.find(id);
      // Unlike catalog models these have no default, so one the user has not switched on stays
      // off.
      if (sw == s_.enabled_models.end() || !sw->second) continue;
      // A model the plan also has is left to the plan-only step, which gives it the plan's client.
      if (routed_.contains(id) || plan_models_.contains(id)) continue;
      auto c = clients_.find(o.Provider);
      if (c == clients_.end()) continue;
      std::int64_t window = contextLimit(id);
      // The limit from the configuration goes first; zero there means unknown, and the size the
      // provider reported is used.
      if (window == 0) window = o.model.ContextWindow;
      chat::ModelInfo info{.id = id,
                           .label = o.model.Label.empty() ? id : o.model.Label,
                           .vision = o.model.Vision,
                           .audio = o.model.Audio,
                           .video = o.model.Video,
                           .context_window = window,
                           .source = "byok",
                           .provider = o.Provider,
                           .unverified = true};
      // Marked as routed only if the registry accepted it.
      if (out_.registry->Register(std::move(info), c->second)) routed_.insert(id);
    }
  }

  // Plan models the catalog routing did not reach, whatever their switch says.
  void routePlanOnlyModels() {
    if (!plan_client_) return;
    for (const auto& [id, pm] : plan_models_) {
      // Also met by catalog models that were switched off: they are not in the set, so the plan
      // routes them here.
      if (routed_.contains(id)) continue;
      chat::ModelInfo info{.id = id,
                           .label = pm.label,
                           .vision = pm.vision,
                           .context_window = contextLimit(id),
                           .source = "plan"};
      if (pm.chat) {
        chat::ModelInfo ci = info;
        ci.reasoning = config::ReasoningFor(id, "chat");
        out_.registry->Register(std::move(ci), plan_client_);
      }
      if (pm.code) {
        const config::CatalogProvider* owner = catalogOwner(id);
        // The agent's reference needs a provider id, and the plan does not supply one. A model the
        // catalog lacks is logged and left out of the code lane, but its chat registration above
        // stays.
        if (owner == nullptr) {
          logLine(in_,
                  fmt::format("plan 모델 {}: 카탈로그에 프로바이더가 없어 code 레인 미노출", id));
          continue;
        }
        out_.code_table[id] = agentRef(owner->id, id);
        chat::ModelInfo ci = info;
        ci.reasoning = config::ReasoningFor(id, "code");
        out_.code_list.push_back(std::move(ci));
      }
    }
  }

  static const config::CatalogProvider* catalogOwner(const std::string& model_id) {
    for (const auto& p : config::Catalog()) {
      if (std::any_of(p.models.begin(), p.models.end(),
                      [&](const config::CatalogModel& m) { return m.id == model_id; })) {
        return &p;
      }
    }
    return nullptr;
  }

  // Nothing reachable: the demo model answers so the chat lane still works.
  void addDemoModel() {
    // Looks at chat models alone, so the demo is added even if some code models were routed.
    if (!out_.registry->models().empty()) return;
    out_.registry->Register(
        chat::ModelInfo{.id = cfg_.ProducerModel,
                        .label = DisplayName(cfg_.ProducerModel) + std::string(kDemoSuffix),
                        .source = "demo"},
        std::make_shared<chat::DemoClient>(config::UnopenedSecretsText(s_)));
  }

  // Prefers the configured producer model if it was routed for code, then the first code model in
  // routing order. With no code models the configured id is returned although nothing routes it,
  // so the default is not empty unless the configuration is.
  void chooseCodeDefault() {
    if (out_.code_table.contains(cfg_.ProducerModel)) {
      out_.code_default = cfg_.ProducerModel;
    } else if (!out_.code_list.empty()) {
      out_.code_default = out_.code_list.front().id;
    } else {
      out_.code_default = cfg_.ProducerModel;
    }
  }

  void addSubAgents() {
    // Sub-agents run inside a live agent, so without one the lists stay empty and sub_background
    // is not set here.
    if (!in_.producer_live) return;
    std::vector<std::string> plan_code =
        in_.plan != nullptr ? in_.plan->CodeModelIDs() : std::vector<std::string>{};
    for (const auto& a : config::SubAgents(cfg_.ServerAddr, plan_code, s_)) {
      out_.subs.push_back({.Name = a.Name, .ModelID = a.ModelID, .Label = a.Label});
      auto known = std::find_if(out_.code_list.begin(), out_.code_list.end(),
                                [&](const chat::ModelInfo& m) { return m.id == a.ModelID; });
      // Reuses the full description if the model is in the code list; otherwise the entry has just
      // an id and a label.
      out_.sub_models.push_back(known != out_.code_list.end()
                                    ? *known
                                    : chat::ModelInfo{.id = a.ModelID, .label = a.Label});
    }
    out_.sub_background = true;
  }

  // These references are not copies: the input and the settings and configuration it points to
  // must outlive the router.
  const RoutingInput& in_;
  const config::Settings& s_;
  const config::Config& cfg_;
  // Sorted by id, which sets the order of the plan-only models in the registry and the code list.
  std::map<std::string, PlanModel> plan_models_;
  std::shared_ptr<const chat::Client> plan_client_;
  std::map<std::string, std::shared_ptr<const chat::Client>> clients_;
  // Ids that already have a route; later steps check it so that a model is not registered twice.
  std::set<std::string> routed_;
  Routing out_;
};

}  // namespace

Routing RouteModels(const RoutingInput& in) { return ModelRouter(in).Route(); }

}  // namespace dovrik::enginebuild
