#include "enginebuild/enginebuild.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agentbox/agentbox.h"
#include "agentbox/egress_proxy.h"
#include "base/apitoken.h"
#include "config/catalog.h"
#include "config/opencode_config.h"
#include "harness/demo.h"
#include "mirel/tokens.h"
#include "platform/userdir.h"
#include "server/engine_state.h"
#include "testkit/env.h"
#include "testkit/recording_sink.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

namespace dovrik::enginebuild {
namespace {

using ::testing::HasSubstr;

// Fails both kinds of decision, so a task that asked for a human answer would get an error instead
// of blocking the test.
class NoGate : public engine::HumanGate {
 public:
  base::Result<engine::GateAnswer> Decide(const base::Context&, const std::string&,
                                          const model::HumanReason&, std::int64_t) override {
    return base::Fail(base::Error("no gate in this test"));
  }
  base::Result<model::HumanChoice> DecidePermission(const base::Context&, const std::string&,
                                                    const model::PermissionRequest&) override {
    return base::Fail(base::Error("no gate in this test"));
  }
};

// The account session of a test: a fixed catalog and token answer.
class FakeTokens : public PlanTokens {
 public:
  // Both fields are read at call time, so a test that keeps its pointer can change the answer
  // between builds or before a preflight.
  PlanCatalog catalog;
  // Succeeds by default; assigning base::Fail(...) turns the session into one that cannot give a
  // token.
  base::Result<std::string> token = std::string("access");
  PlanCatalog Catalog(const base::Context&) override { return catalog; }
  base::Result<std::string> Token(const base::Context&) override { return token; }
};

// A demo harness standing in for the agent's client, still moving older data until told.
class MigratingHarness : public harness::DemoHarness,
                         public harness::MigrationReporter,
                         public harness::SubsessionControl {
 public:
  // The flag is shared with the test's Agents, so flipping it there changes what an already built
  // harness reports.
  MigratingHarness(std::filesystem::path dir, std::shared_ptr<std::atomic<bool>> done,
                   bool subagents)
      : DemoHarness(std::move(dir)), done_(std::move(done)), subagents_(subagents) {}
  // The first value is true once the move is finished. The status stays "running" in both cases,
  // so a reader has to go by the flag.
  std::pair<bool, harness::MigrationStatus> MigrationState() override {
    return {done_->load(), {.Status = "running"}};
  }
  // The answer is fixed when the producer is spawned; changing Agents::subagents later does not
  // reach a harness that exists.
  bool CanStartSubagents() const override { return subagents_; }
  base::Status SetSessionRules(const base::Context&, const std::string&,
                               const std::vector<harness::PermissionRule>&) override {
    return base::Ok();
  }
  void SetSubsessions(const std::string&, bool) override {}

 private:
  std::shared_ptr<std::atomic<bool>> done_;
  bool subagents_;
};

// Spawned agents of a test.
struct Agents {
  // Held by the fake spawn while it updates the count and the options and reads fail.
  std::mutex mu;
  // Counts attempts, including those that end in the error from fail.
  int spawned = 0;
  // What the build asked for, one entry per attempt, which lets a test check the program,
  // environment and box without starting a process.
  std::vector<sidecar::SpawnOptions> options;
  // Raised by each call of a producer's stop function; atomic because stop takes no lock.
  std::atomic<int> stops{0};
  std::atomic<bool> live{true};
  // True means no data move is pending, so a test has to store false to see the agent reported as
  // migrating.
  std::shared_ptr<std::atomic<bool>> migrated = std::make_shared<std::atomic<bool>>(true);
  // When set, the fake spawn returns this error after recording the attempt.
  std::optional<base::Error> fail;
  bool subagents = false;  // the agent can start sub-agents of its own
};

// The fixture owns what the fakes point at. The load_settings and log callbacks made by deps()
// capture the fixture itself, so an engine built from them must not outlive the test.
class EngineBuildTest : public ::testing::Test {
 protected:
  // The work folder has to exist before a build, since one that does not is skipped in favour of
  // the default folder.
  EngineBuildTest() {
    std::filesystem::create_directories(work_.path);
    settings_.repo_dir = work_.path.string();
  }

  // Makes a fresh sink and gate per call, while settings_, the log and agents_ come from the
  // fixture. Passing no tokens stands for a build without an account service; found = false stands
  // for a machine without the agent's program.
  Deps deps(std::shared_ptr<PlanTokens> tokens = nullptr, bool found = true) {
    Deps d;
    d.sink = std::make_shared<testkit::RecordingSink>();
    d.gate = std::make_shared<NoGate>();
    d.tokens = std::move(tokens);
    d.launch_token = "launch-token-of-the-test";
    d.detect = [found] {
      // The tried paths are filled in even when the program is found; they show up in the log line
      // of the fallback to the demo.
      config::OpenCodeLocation l{.tried = {"/nowhere/a", "/nowhere/b"}};
      if (found) l.path = "/opt/agent/opencode";
      return l;
    };
    // Captures the current agents_ pointer by value. A test that replaces agents_ for a new case
    // must do so before calling deps(), or the spawn would count into the old object.
    d.spawn = [a = agents_](const base::Context&,
                            const sidecar::SpawnOptions& o) -> base::Result<Producer> {
      std::lock_guard lock(a->mu);
      ++a->spawned;
      a->options.push_back(o);
      // Checked after the attempt is recorded, so a test can tell a failed start from one that was
      // not tried.
      if (a->fail) return base::Fail(*a->fail);
      return Producer{
          .harness = std::make_shared<MigratingHarness>(o.work_folder, a->migrated, a->subagents),
          .stop = [a] { ++a->stops; },
          .live = [a] { return a->live.load(); }};
    };
    // Reads settings_ at the time of the call, so a reload sees what the test has stored since
    // deps().
    d.load_settings = [this] { return base::Result<config::Settings>(settings_); };
    // Locked because the engine may log from a thread other than the test's.
    d.log = [this](std::string_view l) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(l);
    };
    return d;
  }

  // Returns a copy, so callers can search the lines without holding the lock while new ones
  // arrive.
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  // Matches a whole line exactly; use LoggedPrefix where the line ends in something that varies,
  // such as a process id.
  bool Logged(std::string_view line) {
    auto l = Log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  bool LoggedPrefix(std::string_view prefix) {
    for (const auto& l : Log()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

  testkit::TempConfigHome home_;
  testkit::TempDir work_;
  config::Settings settings_;
  std::shared_ptr<Agents> agents_ = std::make_shared<Agents>();
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// The key text is repeated as a literal in the tests that look for it in environments, files and
// output, so a change here has to be made there too.
config::ProviderConfig deepseekKey() {
  return {.id = "deepseek", .keys = {{.name = "main", .key = "sk-deepseek-own-key-123"}}};
}

// Covers how own keys, a stored session and the plan's lanes decide whether the agent runs. Own
// keys start it even when the plan excludes code; with the plan alone, a lane map that has no
// "code" entry counts as allowed, and only an explicit false blocks it.
TEST_F(EngineBuildTest, ProducerTable) {
  struct Case {
    std::string name;
    bool own_keys;
    bool signed_in;
    bool has_account;
    // Copied into the fake catalog when the row has an account; an empty map means the plan says
    // nothing about lanes.
    std::map<std::string, bool> lanes;
    bool agent;
    bool blocked;
    // True as soon as there is an own key or a usable account session, so the blocked row is still
    // configured.
    bool configured;
  };
  const Case cases[] = {
      {.name = "own keys", .own_keys = true, .agent = true, .configured = true},
      {.name = "own keys, plan without code",
       .own_keys = true,
       .signed_in = true,
       .has_account = true,
       .lanes = {{"code", false}},
       .agent = true,
       .configured = true},
      {.name = "plan allows code",
       .signed_in = true,
       .has_account = true,
       .lanes = {{"code", true}},
       .agent = true,
       .configured = true},
      {.name = "plan without a code entry",
       .signed_in = true,
       .has_account = true,
       .agent = true,
       .configured = true},
      {.name = "plan excludes code",
       .signed_in = true,
       .has_account = true,
       .lanes = {{"code", false}},
       .blocked = true,
       .configured = true},
      {.name = "no keys, signed out"},
      // This build has no account service: a stored session alone routes nothing.
      {.name = "signed in, no account service", .signed_in = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh counters for the row, set before deps() captures them.
    agents_ = std::make_shared<Agents>();
    log_.clear();
    settings_.providers =
        c.own_keys ? std::vector{deepseekKey()} : std::vector<config::ProviderConfig>{};
    settings_.mirel_refresh_token = c.signed_in ? "refresh-token-xyz" : "";
    // Stays null without an account, which is how deps() expresses a build that has no account
    // service.
    std::shared_ptr<FakeTokens> tokens;
    if (c.has_account) {
      tokens = std::make_shared<FakeTokens>();
      tokens->catalog.lanes = c.lanes;
    }
    auto built = buildEngine(deps(tokens), settings_);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    // Run before the checks so the stop count below is final. The info struct holds the values
    // from the build, so ProducerLive is still expected true for a row whose agent has just been
    // stopped.
    built->cleanup();
    EXPECT_EQ(agents_->spawned, c.agent ? 1 : 0);
    EXPECT_EQ(built->info.ProducerLive, c.agent);
    // The path is reported just when the agent runs, although detection finds the program in all
    // rows.
    EXPECT_EQ(built->info.OpenCodePath, c.agent ? "/opt/agent/opencode" : "");
    EXPECT_EQ(built->info.CodeLaneBlockedByPlan, c.blocked);
    EXPECT_EQ(built->info.Configured, c.configured);
    EXPECT_EQ(built->info.HasKey, c.own_keys);
    EXPECT_EQ(Logged(kBlockedLine), c.blocked);
    EXPECT_EQ(agents_->stops.load(), c.agent ? 1 : 0);
    // A session with the account service brings its web search.
    EXPECT_EQ(built->info.WebSearchSource, c.has_account ? "plan" : "");
    EXPECT_TRUE(Logged(
        fmt::format("engine ready: producer_live={} web_search={} chat_models={} "
                    "repo={}",
                    c.agent, c.has_account, built->info.ChatModels.size(), work_.path.string())));
    // Both keys are left out of the JSON instead of being written as false or empty, so their
    // presence is what is tested.
    auto json = ToJSON(built->info);
    EXPECT_EQ(json.contains("code_lane_blocked_by_plan"), c.blocked);
    EXPECT_EQ(json.contains("opencode_path"), c.agent);
  }
}

// Three producers are compared: the demo, an agent without the ability and an agent with it. Only
// the last may offer subsessions.
TEST_F(EngineBuildTest, SubsessionsAreAvailableOnlyWhenTheAgentCanStartSubagents) {
  struct Case {
    std::string name;
    bool own_keys = false;  // without a key the demo producer runs
    bool subagents = false;
    bool want = false;
  };
  const Case cases[] = {
      {.name = "demo producer"},
      {.name = "agent without sub-agents", .own_keys = true},
      {.name = "agent with sub-agents", .own_keys = true, .subagents = true, .want = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agents_ = std::make_shared<Agents>();
    // Set before the build, because the harness copies the flag when it is spawned.
    agents_->subagents = c.subagents;
    settings_.providers =
        c.own_keys ? std::vector{deepseekKey()} : std::vector<config::ProviderConfig>{};
    auto built = buildEngine(deps(), settings_);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    built->cleanup();
    // The fallback passed to value() is the opposite of what is wanted, so a key that is absent
    // from the JSON fails the check instead of passing by luck.
    EXPECT_EQ(ToJSON(built->info).value("subsessions_available", !c.want), c.want);
  }
}

// Separates two failures. A program that is not found leads to the demo producer without a spawn
// attempt; a program that is found but fails to start leads to no harness at all.
TEST_F(EngineBuildTest, OnlyAMissingAgentFallsBackToTheDemo) {
  settings_.providers = std::vector{deepseekKey()};
  {
    auto built = buildEngine(deps(nullptr, /*found=*/false), settings_);
    ASSERT_TRUE(built.has_value());
    EXPECT_FALSE(built->info.ProducerLive);
    EXPECT_EQ(agents_->spawned, 0);
    EXPECT_TRUE(
        Logged("opencode binary not found: using demo producer (찾아본 곳: /nowhere/a, "
               "/nowhere/b)"));
    EXPECT_FALSE(ToJSON(built->info).contains("opencode_path"));
    EXPECT_TRUE(built->info.SubModels.empty());
  }
  // An agent that is there but cannot be started gets no stand-in: its code tasks fail, saying
  // so, and nothing is written into the work folder.
  agents_->fail = base::Error("free port: listen tcp 127.0.0.1:0: no buffer space");
  auto built = buildEngine(deps(), settings_);
  ASSERT_TRUE(built.has_value());
  EXPECT_FALSE(built->info.ProducerLive);
  EXPECT_TRUE(
      Logged(std::string(kSpawnFailedLine) + "free port: listen tcp 127.0.0.1:0: no buffer space"));
  // A null harness shows that the demo was not put in as a substitute.
  EXPECT_EQ(built->engine->harness(), nullptr);
  // The build itself succeeds, so the start failure reaches the user here, as the error of the
  // code task.
  auto task = built->engine->RunTask(base::Context::Background(),
                                     {.instruction = "x", .mode = model::ModeAuto});
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().message(), sidecar::kNotStartedText);
  // The demo harness would write this file, so its absence shows that no demo run took place.
  EXPECT_FALSE(std::filesystem::exists(work_.path / harness::kDemoFile));
}

// A stand-in agent that serves only when the test lets it, as on a busy machine: the build does
// not wait for it and keeps it rather than falling back to the demo producer, the facts say it
// is starting, and a code task waits for it and then runs on it.
TEST_F(EngineBuildTest, ASlowAgentIsAwaitedAndNeverReplacedByTheDemo) {
  settings_.providers = std::vector{deepseekKey()};
  const auto go = home_.home() / "agent-may-serve";
  Deps d = deps();
  // Replaces the fixture's made-up path with a program that can really be run.
  d.detect = [] { return config::OpenCodeLocation{.path = DOVRIK_FAKE_AGENT}; };
  d.spawn = [go](const base::Context& ctx, const sidecar::SpawnOptions& o) {
    // The options arrive as const, so the extra variable and the removed box go into a copy.
    sidecar::SpawnOptions opts = o;
    opts.extra_env.push_back("FAKE_AGENT_SERVE_FILE=" + go.string());
    // The file the test lets it serve with lies outside the work folder, which the sandbox hides.
    opts.box.reset();
    return SpawnAgent(ctx, opts);
  };
  auto built = buildEngine(d, settings_);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // In the info struct, live and starting are both true: the agent was chosen as producer but does
  // not serve yet. The facts from EngineState below say producer_live is false at the same moment,
  // because they ask the callback.
  EXPECT_TRUE(built->info.ProducerLive);
  EXPECT_TRUE(built->info.ProducerStarting);
  EXPECT_EQ(dynamic_cast<harness::DemoHarness*>(built->engine->harness()), nullptr);
  // Both callbacks are used later on, and calling an empty std::function would throw.
  ASSERT_TRUE(built->producer_starting && built->producer_live);
  server::EngineState state;
  // The members are copied, not moved, since the test goes on using built->engine,
  // built->producer_live and built->cleanup.
  state.Install(server::BuildResult{.engine = built->engine,
                                    .cleanup = built->cleanup,
                                    .info = ToJSON(built->info),
                                    .producer_live = built->producer_live,
                                    .producer_migrating = built->producer_migrating,
                                    .producer_starting = built->producer_starting});
  auto facts = state.Info();
  EXPECT_EQ(facts["producer_live"], false);
  EXPECT_EQ(facts["producer_starting"], true);

  // The cast holds because deps() puts a RecordingSink there; replacing the sink in d would break
  // it.
  auto sink = std::static_pointer_cast<testkit::RecordingSink>(d.sink);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The task has to run on its own thread, as it blocks until the agent serves. The engine pointer
  // and the context are captured by value, so the thread has its own copies.
  std::thread run([&, eng = built->engine, c = ctx] {
    (void)eng->RunTask(c, {.id = "slow", .instruction = "x", .mode = model::ModeAuto});
  });
  // Looks for the marker entry that tells the user the task is waiting for the agent; entries that
  // do not decode as a marker are passed over.
  auto marked = [&] {
    for (const auto& e : sink->Entries()) {
      auto m = model::DecodePayload<model::MarkerPayload>(e);
      if (m && m->kind == "producer-starting") return true;
    }
    return false;
  };
  // Gives the session id of the task "slow", or an empty string while the task has none; the id
  // appearing is the sign that the task got through to the agent.
  auto session = [&] {
    for (const auto& t : sink->Tasks()) {
      if (t.id == "slow" && !t.session_id.empty()) return t.session_id;
    }
    return std::string();
  };
  // Has to come before the signal file is written, otherwise the agent could be up before the task
  // had any reason to report waiting.
  EXPECT_TRUE(testkit::WaitUntil(marked, std::chrono::seconds(60)));
  // The build went on while the agent was starting, and said so as a start, not a failure.
  EXPECT_TRUE(LoggedPrefix("harness: opencode를 뒤에서 띄우는 중 (pid "));
  EXPECT_FALSE(LoggedPrefix("harness: opencode가 아직 준비되지 않아"));
  // The agent comes up and the waiting task opens its session there.
  ASSERT_TRUE(testkit::WriteFile(go, "x"));
  // Generous limits for a busy machine; WaitUntil checks the condition repeatedly, so a quick
  // start does not use them up.
  EXPECT_TRUE(testkit::WaitUntil([&] { return built->producer_live(); }, std::chrono::minutes(2)));
  EXPECT_TRUE(testkit::WaitUntil([&] { return !session().empty(); }, std::chrono::minutes(1)));
  // The test needs the session opened, not the task finished. Cancelling lets RunTask return so
  // that the join does not wait for a full run.
  cancel();
  run.join();
  // Read again, since the earlier facts are a snapshot. producer_starting is now gone from the
  // JSON, not set to false.
  facts = state.Info();
  EXPECT_EQ(facts["producer_live"], true);
  EXPECT_FALSE(facts.contains("producer_starting"));
  EXPECT_FALSE(std::filesystem::exists(work_.path / harness::kDemoFile));
  built->cleanup();
}

// The local tool servers the user turned on run in the agent's box: the folders their command
// lines name are shown there, a folder of Dovrik's is not and the log says so; a server that is
// off or remote names nothing.
TEST_F(EngineBuildTest, TheAgentsBoxShowsWhatTheUsersToolServersRun) {
  if (auto st = agentbox::Available(); !st) {
    GTEST_SKIP() << "no sandbox here: " << st.error().message();
  }
  settings_.providers = std::vector{deepseekKey()};
  const auto tools = home_.home() / "tools";
  testkit::WriteFile(tools / "echo" / "server.mjs", "x");
  testkit::WriteFile(tools / "off" / "server.mjs", "x");
  // Lies in Dovrik's own folder, so the server that names it is switched on but its folder must
  // still stay out of the box.
  testkit::WriteFile(home_.dir() / "planted.mjs", "x");
  auto local = [](std::string name, std::vector<std::string> command, bool on) {
    return config::MCPServer{
        .name = std::move(name), .type = "local", .command = std::move(command), .enabled = on};
  };
  // One server for each outcome: shown, switched off, refused because of its folder, and remote
  // with no local command.
  settings_.mcp_servers = {
      local("echo", {"node", (tools / "echo" / "server.mjs").string()}, true),
      local("off", {"node", (tools / "off" / "server.mjs").string()}, false),
      local("planted", {"node", (home_.dir() / "planted.mjs").string()}, true),
      config::MCPServer{
          .name = "far", .type = "remote", .url = "https://example.com/mcp", .enabled = true}};
  auto built = buildEngine(deps(), settings_);
  ASSERT_TRUE(built.has_value());
  // Checked as an assertion because the next line indexes the first entry.
  ASSERT_EQ(agents_->options.size(), 1u);
  const auto& box = agents_->options[0].box;
  ASSERT_TRUE(box.has_value());
  std::vector<std::string> shown;
  for (const auto& f : box->beside) shown.push_back(f.at);
  // The folder of the script is shown, not the script itself: tools/echo/server.mjs gives
  // tools/echo. The bare command name "node" adds nothing.
  EXPECT_EQ(shown, std::vector<std::string>{(tools / "echo").string()});
  // The line must name the folder that was left out; on failure the whole log is printed to show
  // what was written instead.
  EXPECT_TRUE(LoggedPrefix(std::string(kBesideLeftOutLine) + home_.dir().string() + " — "))
      << fmt::format("{}", fmt::join(Log(), "\n"));
  built->cleanup();
}

// The agent's box as the product builds it: its commands' proxy refuses Dovrik's own port even
// when the user lists it, and reaches the services of the machine the user listed.
TEST_F(EngineBuildTest, TheAgentsBoxRefusesDovriksPortAndReachesWhatTheUserLists) {
  if (auto st = agentbox::Available(); !st) {
    GTEST_SKIP() << "no sandbox here: " << st.error().message();
  }
  settings_.providers = std::vector{deepseekKey()};
  // Lists one ordinary local service and, on purpose, the address the server itself is given
  // below.
  settings_.agent_reachable_local = {"localhost:5432", "127.0.0.1:43999"};
  Deps d = deps();
  d.cfg.ServerAddr = "127.0.0.1:43999";
  auto built = buildEngine(d, settings_);
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(agents_->options.size(), 1u);
  const auto& box = agents_->options[0].box;
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->reachable_local, settings_.agent_reachable_local);
  // Feeds the box's own fields into the function that judges destinations, so the test covers the
  // values the build produced and not a hand-made set.
  const agentbox::LocalReach reach{.refused_ports = box->refused_ports,
                                   .allowed = box->reachable_local};
  const std::vector<std::string> machine;
  // A non-empty result is the reason for a refusal, an empty one means the destination may be
  // reached. Port 43999 is in the user's list and still refused, so the refused ports outrank the
  // list.
  EXPECT_NE(agentbox::RefusedDestination("a", "127.0.0.1", 43999, reach, machine), "");
  // The entry "localhost:5432" also covers the name when it resolves to the IPv6 loopback address
  // ::1.
  EXPECT_EQ(agentbox::RefusedDestination("localhost", "::1", 5432, reach, machine), "");
  // Permission goes by port: 5433 on the same host is not listed and stays refused.
  EXPECT_NE(agentbox::RefusedDestination("localhost", "::1", 5433, reach, machine), "");
  built->cleanup();
}

TEST_F(EngineBuildTest, AgentStartsWithItsEnvironmentAndModel) {
  settings_.providers = std::vector{deepseekKey()};
  // Leaves a key in the agent's own key file before the build, so the test can check that the
  // build removes it.
  testkit::WriteFile(home_.home() / ".local/share/opencode/auth.json",
                     R"({"dovrik-deepseek":{"type":"api","key":"sk-deepseek-own-key-123"}})");
  Deps d = deps();
  // Shows up below as the variable ending in "=false", the first one expected after the
  // configuration.
  d.cfg.SubBackground = false;
  auto built = buildEngine(d, settings_);
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(agents_->options.size(), 1u);
  const auto& o = agents_->options[0];
  EXPECT_EQ(o.program, "/opt/agent/opencode");
  EXPECT_EQ(o.work_folder, work_.path.string());
  EXPECT_EQ(o.producer_model, "dovrik-deepseek/deepseek-flash");
  // Its configuration, then what keeps it to the configuration Dovrik gives it.
  const std::string config_home = config::AgentConfigHome(platform::UserConfigDir());
  // The expected order matters, as the vectors are compared element by element. AgentEnv is asked
  // with the same box state the spawn had, because its result depends on it.
  std::vector<std::string> want_env = {"OPENCODE_EXPERIMENTAL_BACKGROUND_SUBAGENTS=false"};
  for (auto& e : config::AgentEnv(config_home, o.box.has_value())) want_env.push_back(e);
  // One more than the expected list, for OPENCODE_CONFIG_CONTENT at index 0, which is checked by
  // its prefix instead of its full text.
  ASSERT_EQ(o.extra_env.size(), want_env.size() + 1);
  EXPECT_THAT(o.extra_env[0], ::testing::StartsWith("OPENCODE_CONFIG_CONTENT="));
  EXPECT_EQ(std::vector<std::string>(o.extra_env.begin() + 1, o.extra_env.end()), want_env);
  // The agent holds the key nowhere: not in its environment, its configuration or its key file,
  // where an earlier version had left it; and nothing of its configuration is in the work folder.
  for (const auto& e : o.extra_env) EXPECT_THAT(e, ::testing::Not(HasSubstr("sk-deepseek-own")));
  // The provider must be in the file while its key is not; checking both keeps an empty file from
  // passing.
  EXPECT_THAT(testkit::ReadFile(config::AgentConfigFile(config_home)),
              ::testing::HasSubstr("dovrik-deepseek"));
  EXPECT_THAT(testkit::ReadFile(config::AgentConfigFile(config_home)),
              ::testing::Not(HasSubstr("sk-deepseek-own-key-123")));
  EXPECT_FALSE(std::filesystem::exists(work_.path / "opencode.json"));
  EXPECT_THAT(testkit::ReadFile(home_.home() / ".local/share/opencode/auth.json"),
              ::testing::Not(HasSubstr("sk-deepseek-own-key-123")));
  built->cleanup();
}

// Every build, a rebuild from the stored file included, takes the environment's DeepSeek key when
// the settings have none; an own key stays first.
TEST_F(EngineBuildTest, EnvironmentKeyStandsInForAMissingDeepSeekKey) {
  // A provider other than DeepSeek, to show that having some key does not stop the environment's
  // DeepSeek key from being used.
  const config::ProviderConfig openai{.id = "openai",
                                      .keys = {{.name = "o", .key = "sk-openai-second-key"}}};
  struct Case {
    std::string name;
    // No value means that no list was stored, which is different from a stored list that lacks
    // DeepSeek or has it without keys.
    std::optional<std::vector<config::ProviderConfig>> providers;
    // Goes into deepseek_api_key, the single-key field next to the provider list.
    std::string legacy;
    // The key that should be in use for the row; the test looks for it in the agent's environment,
    // where it must not appear.
    std::string agent_key;
  };
  const Case cases[] = {
      {.name = "nothing stored", .agent_key = "sk-env-deepseek-key"},
      {.name = "a saved list without DeepSeek",
       .providers = std::vector{openai},
       .agent_key = "sk-env-deepseek-key"},
      {.name = "DeepSeek listed without keys",
       .providers = std::vector{config::ProviderConfig{.id = "deepseek"}},
       .agent_key = "sk-env-deepseek-key"},
      {.name = "an own key",
       .providers = std::vector{deepseekKey()},
       .agent_key = "sk-deepseek-own-key-123"},
      {.name = "an own key in the older field",
       .legacy = "sk-legacy-own-key-456",
       .agent_key = "sk-legacy-own-key-456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agents_ = std::make_shared<Agents>();
    settings_.providers = c.providers;
    settings_.deepseek_api_key = c.legacy;
    Deps d = deps();
    // Set on a fresh Deps for each row, as the environment's key would be; the stored settings
    // stay without it.
    d.cfg.SetDeepSeekAPIKey("sk-env-deepseek-key");
    auto built = buildEngine(d, settings_);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    built->cleanup();
    EXPECT_TRUE(built->info.HasKey);
    EXPECT_TRUE(built->info.Configured);
    EXPECT_TRUE(built->info.ProducerLive);
    ASSERT_EQ(agents_->options.size(), 1u);
    // The agent starts without the key, whichever it is: the relay adds it to the agent's calls.
    for (const auto& e : agents_->options[0].extra_env) {
      EXPECT_THAT(e, ::testing::Not(HasSubstr(c.agent_key)));
    }
  }
}

// Follows one build through EngineState. Liveness and migration come from callbacks at each Info()
// call, so changes to the agent show without a rebuild.
TEST_F(EngineBuildTest, CleanupStopsOnceAndLiveIsReadWhenAsked) {
  settings_.providers = std::vector{deepseekKey()};
  auto builder = MakeBuilder(deps());
  auto built = builder(settings_);
  ASSERT_TRUE(built.has_value());
  server::EngineState state;
  // The state takes over the result here, so built must not be used afterwards.
  state.Install(std::move(*built));
  EXPECT_TRUE(state.Info()["producer_live"].get<bool>());
  EXPECT_FALSE(state.Info().contains("producer_migrating"));
  // Migrating is the inverse of this flag: false means data is still being moved, and the key
  // appears in the facts.
  agents_->migrated->store(false);
  EXPECT_EQ(state.Info()["producer_migrating"], true);
  // The supervisor gave up after the build: the facts say so at once.
  agents_->live = false;
  EXPECT_FALSE(state.Info()["producer_live"].get<bool>());
  state.Close();
  // The second Close must find nothing left to stop; the count below would be 2 if cleanup ran
  // again.
  state.Close();
  EXPECT_EQ(agents_->stops.load(), 1);
}

// A stored folder that does not exist does not fail the build: the default folder below the home
// directory is opened, and the info keeps the stored path with the reason.
TEST_F(EngineBuildTest, SkippedWorkFolderOpensTheDefault) {
  // Named but not created, so the build finds it absent.
  settings_.repo_dir = (work_.path / "gone").string();
  auto built = buildEngine(deps(), settings_);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_TRUE(built->info.RepoDirSkipped.has_value());
  EXPECT_EQ(built->info.RepoDirSkipped->dir, settings_.repo_dir);
  EXPECT_EQ(built->info.RepoDirSkipped->reason, workspace::kReasonMissing);
  EXPECT_EQ(built->info.RepoDir, (home_.home() / "Dovrik" / "workspace").string());
  EXPECT_TRUE(LoggedPrefix("workspace: 저장된 작업 폴더를 쓸 수 없어 기본 폴더로 연다 — "));
  auto json = ToJSON(built->info);
  EXPECT_EQ(json["repo_dir_skipped"]["dir"], settings_.repo_dir);
}

// DOVRIK_REPO names the work folder of every build while the settings name none, not only the
// first: a save of anything else keeps the engine there.
TEST_F(EngineBuildTest, TheEnvironmentsFolderStandsInWhileTheSettingsNameNone) {
  auto from_env = work_.path / "from-env";
  auto chosen = work_.path / "chosen";
  std::filesystem::create_directories(from_env);
  std::filesystem::create_directories(chosen);
  Deps d = deps();
  d.cfg.RepoDir = from_env.string();
  // The order is the point: environment, then a chosen folder, then none again. The third build
  // must return to the environment's folder and not stay on the chosen one. The same Deps serves
  // all three.
  const struct {
    std::string stored;
    std::filesystem::path want;
  } cases[] = {{"", from_env}, {chosen.string(), chosen}, {"", from_env}};
  for (const auto& c : cases) {
    settings_.repo_dir = c.stored;
    auto built = buildEngine(d, settings_);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    EXPECT_EQ(built->info.RepoDir, c.want.string()) << c.stored;
    // Using the environment's folder is not a skip, as the settings named nothing that had to be
    // passed over.
    EXPECT_FALSE(built->info.RepoDirSkipped.has_value()) << c.stored;
    built->cleanup();
  }
}

TEST_F(EngineBuildTest, UnusableWorkFolderFailsTheBuild) {
  // HOME is a file: neither the chosen nor the default folder can be made.
  settings_.repo_dir = (work_.path / "gone").string();
  testkit::WriteFile(work_.path / "file", "x");
  // Points HOME at a regular file, which cannot hold the default folder, so the fallback fails as
  // well.
  testkit::ScopedEnv home("HOME", (work_.path / "file").string());
  auto built = buildEngine(deps(), settings_);
  ASSERT_FALSE(built.has_value());
  EXPECT_THAT(built.error().message(), ::testing::StartsWith("workspace: "));
  // The folder is settled before the agent is started, so a failed build leaves no process behind.
  EXPECT_EQ(agents_->spawned, 0);
}

// Plan prices apply while calls go through the plan. They are read through config::FindModel, so a
// build changes what the whole process sees, and a later build without a session has to put the
// provider's prices back.
TEST_F(EngineBuildTest, PlanRatesFollowPlanRouting) {
  auto tokens = std::make_shared<FakeTokens>();
  tokens->catalog.models = {{.id = "deepseek-flash",
                             .chat = true,
                             .code = true,
                             .rates = PlanRates{.input = 7, .output = 9}}};
  settings_.mirel_refresh_token = "refresh-token-xyz";
  ASSERT_TRUE(buildEngine(deps(tokens), settings_).has_value());
  EXPECT_DOUBLE_EQ(config::FindModel("deepseek-flash")->InputUSDPerM, 7);
  // Signed out: own-key use is priced at the provider's prices again.
  settings_.mirel_refresh_token.clear();
  // The tokens object is still passed in; clearing the stored session alone is enough to end plan
  // routing.
  ASSERT_TRUE(buildEngine(deps(tokens), settings_).has_value());
  EXPECT_DOUBLE_EQ(config::FindModel("deepseek-flash")->InputUSDPerM, 0.3);
}

// With no own key, the preflight asks for a plan token before a task. Session errors become
// LoginRequired with a reason the user can act on; other errors keep their text behind a general
// message.
TEST_F(EngineBuildTest, PreflightUnderPlanOnly) {
  auto tokens = std::make_shared<FakeTokens>();
  settings_.mirel_refresh_token = "refresh-token-xyz";
  struct Case {
    std::optional<base::Error> err;
    std::string want;  // "" passes
    bool login;
  };
  const Case cases[] = {
      {.want = ""},
      {.err = mirel::ErrNoSession(), .want = "미렐 계정으로 로그인하지 않았어요", .login = true},
      {.err = base::Wrapf(mirel::ErrSessionExpired(), "token"),
       .want = "미렐 세션이 만료됐어요 — 다시 로그인해 주세요",
       .login = true},
      {.err = base::Error("service down"), .want = "미렐 plan 을 쓸 수 없어요: service down"},
  };
  for (const auto& c : cases) {
    // The fake returns this when the preflight asks, so it decides the outcome of the call below.
    tokens->token = c.err ? base::Result<std::string>(base::Fail(*c.err)) : std::string("t");
    auto built = buildEngine(deps(tokens), settings_);
    ASSERT_TRUE(built.has_value());
    auto st = built->engine->options().Preflight(base::Context::Background());
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value());
      continue;
    }
    ASSERT_FALSE(st.has_value());
    if (c.login) {
      // As finds the typed error, which is how a caller tells a request to log in from a plain
      // failure.
      const auto* lr = st.error().As<engine::LoginRequired>();
      ASSERT_NE(lr, nullptr) << st.error().message();
      EXPECT_EQ(lr->Reason, c.want);
    } else {
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // With an own key the preflight never asks.
  settings_.providers = std::vector{deepseekKey()};
  // A token request would now fail, so a passing preflight shows that the own key is enough.
  tokens->token = base::Fail(mirel::ErrNoSession());
  auto built = buildEngine(deps(tokens), settings_);
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(built->engine->options().Preflight(base::Context::Background()).has_value());
}

// Secrets() must list what is in use and also what is merely configured: the environment's key is
// expected even though an own DeepSeek key takes its place.
TEST_F(EngineBuildTest, SecretsCoverEveryKeyAndToken) {
  settings_.providers = std::vector{
      deepseekKey(), config::ProviderConfig{
                         .id = "openai", .keys = {{.name = "o", .key = "sk-openai-second-key"}}}};
  settings_.tavily_api_key = "tvly-search-key-123";
  Deps d = deps();
  d.cfg.SetDeepSeekAPIKey("sk-env-deepseek-key");
  auto built = buildEngine(d, settings_);
  ASSERT_TRUE(built.has_value());
  auto secrets = built->engine->options().Secrets();
  for (std::string want :
       {std::string("launch-token-of-the-test"), base::CodeAPIToken("launch-token-of-the-test"),
        std::string("sk-env-deepseek-key"), std::string("sk-deepseek-own-key-123"),
        std::string("sk-openai-second-key"), std::string("tvly-search-key-123")}) {
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), want), secrets.end()) << want;
  }
  EXPECT_TRUE(built->info.TavilyKeySet);
  EXPECT_TRUE(built->info.WebSearch);
  // The user's own search key makes the source "byok"; with the account service in the producer
  // table it was "plan".
  EXPECT_EQ(built->info.WebSearchSource, "byok");
}

TEST_F(EngineBuildTest, CheckOutputMasksEverySecret) {
  settings_.providers = std::vector{
      deepseekKey(), config::ProviderConfig{
                         .id = "openai", .keys = {{.name = "o", .key = "sk-openai-second-key"}}}};
  Deps d = deps();
  // The command prints three secrets and exits with 1, so the masking is tested on the output of a
  // failing check.
  d.cfg.Checks = {{.Name = "test",
                   .Cmd = "echo sk-openai-second-key launch-token-of-the-test "
                          "sk-deepseek-own-key-123; exit 1"}};
  auto built = buildEngine(d, settings_);
  ASSERT_TRUE(built.has_value());
  // The check output becomes entries and prompts: no key and no token may reach it.
  auto r = built->checks->Run(base::Context::Background(), d.cfg.Checks, {});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->checks.size(), 1u);
  EXPECT_THAT(r->checks[0].output, ::testing::Not(HasSubstr("sk-openai-second-key")));
  EXPECT_THAT(r->checks[0].output, ::testing::Not(HasSubstr("launch-token-of-the-test")));
  // Shows that the output was kept and masked; the negative checks above would also pass on empty
  // output.
  EXPECT_THAT(r->checks[0].output, HasSubstr("(redacted)"));
}

// What the history keeps of a streaming reply becomes an entry after a crash: masked as entries.
TEST_F(EngineBuildTest, KeptStreamsMaskEverySecret) {
  settings_.providers = std::vector{deepseekKey()};
  Deps d = deps();
  auto built = buildEngine(d, settings_);
  ASSERT_TRUE(built.has_value());
  // The build connects its masking to this sink, so asking the sink what it would keep tests that
  // connection.
  auto sink = std::static_pointer_cast<testkit::RecordingSink>(d.sink);
  const std::string kept =
      sink->KeptAs("key sk-deepseek-own-key-123 and token launch-token-of-the-test, done");
  EXPECT_THAT(kept, ::testing::Not(HasSubstr("sk-deepseek-own-key-123")));
  EXPECT_THAT(kept, ::testing::Not(HasSubstr("launch-token-of-the-test")));
  // The text after the secrets must survive, so masking by dropping the whole text would fail.
  EXPECT_THAT(kept, HasSubstr(", done"));
}

// Fixes both the order of the keys and which ones appear. The three booleans has_key, configured
// and producer_live are written although they are false, while unset values such as the agent's
// path are left out.
TEST(EngineInfoJSON, KeysInOrderAndOmitted) {
  EngineInfo i{.GitAvailable = true, .RepoDir = "/w", .ChatDefault = "m", .TaskHardCap = 30};
  auto j = ToJSON(i);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"has_key", "configured", "producer_live", "opencode_detected",
                                      "git_available", "repo_dir", "web_search", "chat_default",
                                      "subsessions_available", "task_hard_cap"}));
}

}  // namespace
}  // namespace dovrik::enginebuild
