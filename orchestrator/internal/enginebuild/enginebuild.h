// The engine build: one copy of the settings in, a ready task engine out, with what it started
// (the coding agent or nothing) and the facts the page shows about it. Each build starts from
// nothing and shares only the process-wide objects in Deps.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "chat/chat.h"
#include "config/config.h"
#include "config/opencode_config.h"
#include "config/settings.h"
#include "discovery/store.h"
#include "engine/engine.h"
#include "engine_api/sink.h"
#include "enginebuild/routing.h"
#include "hardeval/hardeval.h"
#include "harness/harness.h"
#include "model/rejects.h"
#include "search/search.h"
#include "server/engine_state.h"
#include "sidecar/sidecar.h"
#include "workspace/workspace.h"

namespace dovrik::mirel {
class TokenSource;
}

namespace dovrik::enginebuild {

// The account session as an engine build sees it; the build also wires in engine::DocRenderer
// and engine::PlanBudgetSource when the value offers them (AccountTokens does). Without one, plan
// routing stays off and a signed-in user without own keys is treated as signed out.
class PlanTokens : public search::TokenSource {
 public:
  // Never fails: the service's answer, else its cached copy, else an empty catalog.
  virtual PlanCatalog Catalog(const base::Context& ctx) = 0;
};

// The account's token source with everything a build asks of it: tokens, the plan catalog,
// hosted documents (while a session exists) and the plan budget.
std::shared_ptr<PlanTokens> AccountTokens(std::shared_ptr<mirel::TokenSource> source);

// The two fixed errors of the account session that mean a new sign-in is needed.
const base::Error& ErrNotSignedIn();
const base::Error& ErrSessionExpired();

// A started coding agent as the build keeps it.
struct Producer {
  std::shared_ptr<harness::Harness> harness;
  std::function<void()> stop;
  // Whether the agent serves: false while it is still coming up, and once it is gone for good
  // (its supervisor gave up).
  std::function<bool()> live;
  // True while the agent is still coming up after a slow or failed first start.
  std::function<bool()> starting;
  // True when a code task would wait for the agent now: it is coming up or restarting, or given
  // up and started again by that wait. None: the same as starting.
  std::function<bool()> waits;
  // Waits until the agent serves; an error for the user once it cannot.
  std::function<base::Status(const base::Context&)> ready;
  // How many times the supervisor started the agent again since its start; none: never.
  std::function<int()> restarts;
};

// Starts the coding agent (the default start of a build).
base::Result<Producer> SpawnAgent(const base::Context& ctx, const sidecar::SpawnOptions& opts);

// Everything made once per process that every build receives, and the places a test replaces.
struct Deps {
  base::Context ctx = base::Context::Background();
  config::Config cfg;
  std::shared_ptr<engine_api::Sink> sink;  // the history store
  std::shared_ptr<engine::HumanGate> gate;
  std::shared_ptr<PlanTokens> tokens;  // the account; none turns plan routing off
  std::shared_ptr<discovery::Store> discovery;
  model::RejectChannels rejects;
  std::function<void(const std::string&)> on_settings_changed;
  std::string launch_token;
  // The work plans every build's engine reads and changes; none: no plan guard.
  std::shared_ptr<engine::PlanBook> plans;

  // Where the coding agent is; default config::DetectOpenCode.
  std::function<config::OpenCodeLocation()> detect;
  // Starts the coding agent; default SpawnAgent.
  std::function<base::Result<Producer>(const base::Context&, const sidecar::SpawnOptions&)> spawn;
  // The settings as they are now (for the functions the engine calls during runs); default
  // config::LoadSettings.
  std::function<base::Result<config::Settings>()> load_settings;
  // Default logging::Print.
  std::function<void(std::string_view)> log;
};

// What the settings ask of routing.
struct RouteFlags {
  bool own_keys = false;
  bool plan_routing = false;
  bool model_route() const { return own_keys || plan_routing; }
  bool plan_only() const { return plan_routing && !own_keys; }
};
// has_account: an account token source exists.
RouteFlags Flags(const config::Settings& normalised, bool has_account);

// The engine facts the page shows.
struct EngineInfo {
  bool HasKey = false;
  bool Configured = false;
  bool ProducerLive = false;
  bool ProducerMigrating = false;
  bool ProducerStarting = false;
  std::string OpenCodePath;
  bool OpenCodeDetected = false;
  bool CodeLaneBlockedByPlan = false;
  bool GitAvailable = false;
  std::string RepoDir;
  std::optional<workspace::SkippedWorkspace> RepoDirSkipped;
  bool WebSearch = false;
  std::string WebSearchSource;
  bool TavilyKeySet = false;
  std::vector<chat::ModelInfo> ChatModels;
  std::string ChatDefault;
  std::vector<chat::ModelInfo> CodeModels;
  std::string CodeDefault;
  std::vector<chat::ModelInfo> SubModels;
  bool SubsessionsAvailable = false;  // the agent can start sub-agents
  // Why the agent's sandbox cannot be made here; empty when it can (or no agent is started).
  std::string SandboxUnavailable;
  bool AgentUnsandboxed = false;  // the agent runs without its sandbox, as the user allowed
  std::int64_t TaskHardCap = 0;
};
base::OrderedJson ToJSON(const EngineInfo& info);

// One finished build.
struct Built {
  std::shared_ptr<engine::Engine> engine;
  std::function<void()> cleanup;  // runs what it stops once, however often it is called
  EngineInfo info;
  std::function<bool()> producer_live;  // the agent's state now; null for the demo producer
  std::function<bool()> producer_migrating;
  std::function<bool()> producer_starting;
  std::shared_ptr<const search::Client> search;
  std::shared_ptr<const hardeval::Runner> checks;  // the engine's check runner
};

// `buildEngine`. Errors: "workspace: …" and the checkpointer's own; every later step degrades.
base::Result<Built> buildEngine(const Deps& deps, const config::Settings& settings);

// The builder the server holds: buildEngine bound to deps, with the facts as JSON.
std::function<base::Result<server::BuildResult>(const config::Settings&)> MakeBuilder(Deps deps);

// Log lines of a build.
// Code tasks wait for an agent that is still coming up, and fail without one; only when there is
// no agent program or no model route for the code lane does the demo producer take them.
inline constexpr std::string_view kSpawnFailedLine =
    "warning: opencode spawn failed — code 태스크는 다음 빌드까지 실패한다: ";
inline constexpr std::string_view kBlockedLine =
    "code 레인: 현재 요금제에 포함되지 않아 생산자를 띄우지 않는다(데모)";
inline constexpr std::string_view kNoGitLine =
    "git 없음: 체크포인트·diff·롤백을 건너뛴다 — 회귀 가드도 함께 끈다(태스크마다 재판정)";
// The sandbox cannot be made: the agent is not started, or started without it when the user has
// allowed that (the second line is logged again at every start of the agent).
inline constexpr std::string_view kSandboxRefusedLine =
    "harness: 코딩 에이전트 샌드박스를 만들 수 없어 에이전트를 띄우지 않는다 (설정 > 일반에서 "
    "샌드박스 없이 실행을 허용하면 띄운다)";
// A folder that a local tool server's command line or the agent's program names and the agent's
// box keeps out of sight: the line goes on with the folder and why.
inline constexpr std::string_view kBesideLeftOutLine =
    "harness: 에이전트 샌드박스 안에서 보이지 않는 폴더: ";
inline constexpr std::string_view kUnsandboxedBuildLine =
    "harness: 경고 — 코딩 에이전트 샌드박스를 만들 수 없어, 사용자가 허용한 대로 샌드박스 없이 "
    "띄운다";
inline constexpr std::string_view kUnsandboxedStartLine =
    "harness: 경고 — 코딩 에이전트가 샌드박스 없이 돈다: 그 명령이 사용자의 키와 파일을 읽을 수 "
    "있다";
inline constexpr std::string_view kPlanRoutingLine =
    "plan 라우팅: 모델 호출을 미렐 중계로 보냄 (잔액 소진·장애 시 BYOK 폴백)";
inline constexpr std::chrono::seconds kCheckTimeout{300};
inline constexpr std::chrono::seconds kSearchTimeout{20};

}  // namespace dovrik::enginebuild
