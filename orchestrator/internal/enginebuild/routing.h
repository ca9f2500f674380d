// How each model of an engine build is reached: through a client holding the user's own key for
// its provider ("byok") or through the account plan by way of our own plan relay ("plan"); the
// chat registry, the code lane's model table and default, the coding agent's sub-agents, and the
// lists the page shows. No network call happens here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat.h"
#include "config/catalog.h"
#include "config/config.h"
#include "config/settings.h"
#include "discovery/store.h"
#include "engine/engine.h"
#include "mirel/records.h"

namespace dovrik::enginebuild {

// The plan's catalog as the account service lists it.
using mirel::PlanCatalog;
using mirel::PlanModel;
using mirel::PlanRates;

// `planRateTable` / `toRateTable`.
std::map<std::string, config::RateTable> planRateTable(const std::vector<PlanModel>& models);
config::RateTable toRateTable(const PlanRates& r);

// "DeepSeek V4.1 Flash" for the flash ids, "DeepSeek V4 Pro" for the pro id, else the id itself.
std::string DisplayName(std::string_view model_id);

inline constexpr std::string_view kPlanPlaceholderKey = "zgeenm-ttmy";
inline constexpr std::string_view kDemoSuffix = " (demo)";

struct RoutingInput {
  const config::Settings* settings = nullptr;  // normalised
  const config::Config* cfg = nullptr;
  // Set only under plan routing.
  const PlanCatalog* plan = nullptr;
  // Null: no discovered models.
  const discovery::Store* discovery = nullptr;
  bool producer_live = false;
  // Set on every call of the plan client to our own relay.
  std::string launch_token;
  std::function<void(std::string_view)> log;
};

struct Routing {
  std::shared_ptr<chat::Registry> registry;
  // Model id → the coding agent's name for it ("dovrik-<provider>/<model>").
  std::map<std::string, std::string> code_table;
  std::vector<chat::ModelInfo> code_list;
  std::string code_default;
  std::vector<engine::SubAgent> subs;
  std::vector<chat::ModelInfo> sub_models;
  // The engine's background sub-agent mode.
  bool sub_background = false;
};

Routing RouteModels(const RoutingInput& in);

// The provider's client over its keys in order (a failover for two or more); null when no key
// gives a client. Keys that are refused are skipped without a word.
std::shared_ptr<const chat::Client> providerClient(const config::CatalogProvider& p,
                                                   const config::Settings& s,
                                                   const config::Config& cfg);

}  // namespace dovrik::enginebuild
