// The orchestrator process: start-up in its fixed order, the launch-token handshake with the
// desktop shell, serving the local API, and the orderly way out on an interrupt or terminate
// signal. Nothing is ever written to standard output while serving; every line goes to the log.
#include <openssl/crypto.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agentbox/agentbox.h"
#include "agentbox/server_network.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/gotext.h"
#include "base/localapi.h"
#include "base/thread_start.h"
#include "base/utf8.h"
#include "config/config.h"
#include "config/installkey.h"
#include "config/opencode_config.h"
#include "config/settings.h"
#include "devserver/devserver.h"
#include "discovery/refresh.h"
#include "discovery/store.h"
#include "enginebuild/enginebuild.h"
#include "gate/gate.h"
#include "history/store.h"
#include "logging/log.h"
#include "mirel/auth.h"
#include "mirel/tokens.h"
#include "model/rejects.h"
#include "platform/folder_lock.h"
#include "platform/launchtoken.h"
#include "platform/memory_return.h"
#include "platform/opener.h"
#include "platform/proctree.h"
#include "platform/signals.h"
#include "platform/thread_stacks.h"
#include "platform/userdir.h"
#include "platform/way_out.h"
#include "server/listen.h"
#include "server/report.h"
#include "server/server.h"
#include "server/workplan.h"
#include "skills/places.h"
#include "workplan/store.h"

namespace dovrik::orchestrator {

namespace {

// The whole way out, from the first terminate signal (or the end of serving) to the process's end,
// may take this long; then the process ends anyway, its children with it. The window that asked it
// to end waits for it.
constexpr auto kExitLimit = std::chrono::seconds(6);
// When the way out has not ended by then, what each thread is doing goes to the log and the
// process ends within the limit all the same.
constexpr auto kExitOverdue = std::chrono::milliseconds(5000);
constexpr auto kStacksWait = std::chrono::milliseconds(300);

[[noreturn]] void endNow() {
  platform::KillDescendants();
  std::_Exit(0);
}

void endOverdue() {
  // What holds the way out may hold the log as well (a full pipe to the window, a disk that does
  // not answer): the end comes at the limit whether the lines below were written or not.
  if (auto guard = base::StartThread([] {
        std::this_thread::sleep_for(kExitLimit - kExitOverdue);
        endNow();
      })) {
    guard->detach();
  }
  std::string stacks = platform::AllThreadStacks(kStacksWait);
  logging::Printf(
      "orchestrator: 종료가 {}초 안에 끝나지 않아 그대로 끝낸다 — 스레드마다 멈춘 곳:\n{}",
      std::chrono::duration_cast<std::chrono::seconds>(kExitOverdue).count(), stacks);
  endNow();
}

// `closeLogAfter`. The window reads the cause from this line and shows it.
void closeLogAfter(const std::function<base::Status()>& close, const base::Status& result) {
  if (!result) logging::Printf("{}{}", base::kCauseLinePrefix, result.error().message());
  if (close) (void)close();
}

// 1. Logging; gives the user's configuration folder ("" when there is none).
std::string startLogging(std::function<base::Status()>& closeLog) {
  std::string configDir = platform::UserConfigDir();
  if (auto installed = logging::Install(configDir)) {
    closeLog = installed->close;
    logging::Printf("logging: {}", installed->path);
  } else {
    logging::Printf("logging: 파일 기록 없음(stderr 만) — {}", installed.error().message());
  }
  return configDir;
}

// 3. The process context.
// Until serving starts, a signal ends the process at once: start-up steps (a long history, a
// slow disk) do not watch the context, and nothing they leave half done is unsafe to drop.
std::shared_ptr<platform::SignalContext> watchSignals(platform::WayOut& exits) {
  auto signals = std::make_shared<platform::SignalContext>(
      [] {
        // Asked to end (the window closed) is no failure; the coding agent may already be
        // starting, and what it started must not outlive us.
        logging::Printf("orchestrator: 시작 도중 종료 신호를 받아 곧바로 끝낸다");
        platform::KillDescendants();
        std::_Exit(0);
      },
      // The bound starts with the signal: serving's end and what run() releases on its way back
      // can take long too.
      [&exits] { exits.Begin(); });
  exits.Add("signals", [signals] { signals->Release(); });
  return signals;
}

// Whole-file writes cut short by an earlier end of the process leave their temporaries.
void sweepTemps(const std::string& configDir) {
  if (configDir.empty()) return;
  if (int n = base::SweepAtomicTemps(configDir); n > 0) {
    logging::Printf("config: 끝나지 못한 임시 파일 {}개를 지웠다", n);
  }
}

// 4-6. The working folder, the environment configuration and the secret store.
base::Result<config::Config> loadConfig(const std::string& configDir) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return base::Fail(base::Errorf("getwd: {}", ec.message()));
  auto cfg = config::Load(cwd.string());
  if (!cfg) return base::Fail(base::Wrapf(cfg.error(), "load config"));
  logging::Printf("config: {}", cfg->String());
  logging::Printf("config sources: cwd={}/.env, user={}/.env, settings={}", cwd.string(), configDir,
                  config::SettingsPath());
  // Opened here once for the process; its failure is logged by the opener.
  logging::Printf("secrets: 자격증명 보호 = {}", config::SecretsKind());
  return cfg;
}

// 8. The launch token (the code-lane token is derived from it where it is checked or handed out).
std::string readLaunchToken() {
  std::string token = platform::readAPIToken();
  if (token.empty()) {
    logging::Printf("auth: no local API token — {}",
                    "requests will be rejected unless this is a dev build");
  }
  return token;
}

// 9. History store. A folder that cannot be used (a file in its place, a drive not mounted, no
// permission) is left as it is and new work is refused until the user mends it: a store in memory
// would take work a restart then loses, with the old conversations out of sight.
// A data folder that could not be locked (lock_trouble: what the user is told) is not opened: the
// program serves what needs no history, and says why.
std::shared_ptr<history::Store> openHistory(platform::WayOut& exits, const std::string& configDir,
                                            const std::string& lock_trouble) {
  if (!lock_trouble.empty()) {
    std::filesystem::path dir = std::filesystem::path(configDir) / "history";
    logging::Printf("history: {}", lock_trouble);
    return history::Store::NewUnopenedStore(dir, "data folder not locked", lock_trouble);
  }
  if (!configDir.empty()) {
    std::filesystem::path dir = std::filesystem::path(configDir) / "history";
    if (auto persistent = history::Store::NewPersistentStore(dir)) {
      std::shared_ptr<history::Store> store = *persistent;
      logging::Printf("history: persisting to {}", dir.string());
      exits.Add("history", [store] { (void)store->Close(); });
      return store;
    } else {
      logging::Printf("history: 기록 폴더 {}를 열 수 없어 새 작업을 받지 않는다: {}", dir.string(),
                      persistent.error().message());
      return history::Store::NewUnopenedStore(dir, persistent.error().message());
    }
  }
  logging::Printf("history: 설정 폴더가 없어 기록할 곳이 없다 — 새 작업을 받지 않는다");
  return history::Store::NewUnopenedStore("history", "no configuration folder (HOME unset)");
}

// The Google client of this installation: the environment's, else the file installed beside the
// program. Google's own addresses change only for tests.
mirel::AuthOptions accountAuth(const config::Config& cfg,
                               std::shared_ptr<mirel::TokenSource> tokens) {
  mirel::AuthOptions o{.base_url = cfg.MirelBaseURL,
                       .client_id = cfg.GoogleClientID(),
                       .client_secret = cfg.GoogleClientSecret(),
                       .tokens = std::move(tokens)};
  if (o.client_id.empty() || o.client_secret.empty()) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      mirel::InstalledClient installed = mirel::LoadInstalledClient(exe.parent_path().string());
      if (o.client_id.empty()) o.client_id = installed.client_id;
      if (o.client_secret.empty()) o.client_secret = installed.client_secret;
    }
  }
  if (const char* v = std::getenv("DOVRIK_TEST_GOOGLE_AUTH_URL"); v && *v) o.google_auth_url = v;
  if (const char* v = std::getenv("DOVRIK_TEST_GOOGLE_TOKEN_URL"); v && *v) o.google_token_url = v;
  logging::Printf("auth: 구글 로그인 {}",
                  o.client_id.empty() || o.client_secret.empty() ? "설정 없음" : "설정됨");
  return o;
}

// 14. The skill library folder, and the skills once kept in the settings moved into it.
void prepareSkills(const std::string& configDir) {
  if (!configDir.empty()) {
    std::error_code ec;
    std::filesystem::path skills = std::filesystem::path(configDir) / "skills";
    std::filesystem::create_directories(skills, ec);
    if (ec) {
      logging::Printf("skills: 보관함 폴더를 만들지 못했다({}): {}", skills.string(), ec.message());
    }
  }
  if (auto moved = skills::MigrateLegacySkills(); !moved) {
    logging::Printf("skills: 옛 스킬 옮기기 실패 — 다음 기동에 다시 시도한다: {}",
                    moved.error().message());
  } else if (*moved > 0) {
    logging::Printf("skills: 설정 안의 옛 스킬 {}건을 보관함으로 옮겼다 ({})", *moved,
                    skills::SkillsDir());
  }
}

// 15-16. The settings the first build starts from; what could be read is used even when reading
// failed.
// Dev servers run the work folder's code in the sandbox the agent's commands run in, with the
// credential files looked for again at each start, and a network of their own: the web through the
// commands' proxy rules, their port reached from the machine's loopback through Dovrik, nothing
// else of the machine (Dovrik's own port, own_port, least of all). Where no sandbox can be made
// they run as the agent does (which the user then allowed), on the machine's network.
// The port of a host:port address; 0 when there is none.
std::uint16_t portOf(const std::string& addr) {
  std::uint16_t port = 0;
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos ||
      std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), port).ec != std::errc()) {
    return 0;
  }
  return port;
}

std::function<base::Result<devserver::BoxedServer>(
    const std::string&, const std::vector<std::string>&, const std::string&, std::int64_t)>
folderCodeBox(const std::string& configDir, std::uint16_t own_port) {
  return [configDir, own_port](const std::string& work_folder, const std::vector<std::string>& argv,
                               const std::string& dir,
                               std::int64_t port) -> base::Result<devserver::BoxedServer> {
    if (!agentbox::Available()) return devserver::BoxedServer{.argv = argv};
    if (port <= 0 || port > 65535)
      return base::Fail(base::Errorf("포트 {}가 올바르지 않아요", port));
    auto settings = config::LoadSettings();
    const bool visible = settings && settings->agent_credentials_visible;
    std::error_code ec;
    const auto start = std::filesystem::current_path(ec);
    auto layout = agentbox::ForWorkFolder(
        work_folder, configDir, ec ? "" : start.string(), visible,
        config::AgentConfigHome(configDir),
        settings ? settings->agent_readable_folders : std::vector<std::string>{});
    if (own_port != 0) layout.refused_ports.push_back(own_port);
    if (settings) layout.reachable_local = settings->agent_reachable_local;
    auto network = agentbox::ServerNetwork::Start(layout, static_cast<std::uint16_t>(port));
    if (!network) return base::Fail(network.error());
    std::shared_ptr<agentbox::ServerNetwork> net = std::move(*network);
    return devserver::BoxedServer{
        .argv = agentbox::ServerArgv(layout, argv, dir, net->folder(), net->port()),
        .port_open =
            [weak = std::weak_ptr(net)] {
              auto n = weak.lock();
              return n && n->PortOpen();
            },
        .network = net};
  };
}

config::Settings startSettings(const config::Config& cfg) {
  config::Settings settings;
  if (auto st = config::LoadSettings(settings); !st) {
    logging::Printf("warning: {}", st.error().message());
  }
  // This copy only feeds profile sync and the first build (which also lets DOVRIK_REPO stand in
  // for a work folder the settings lack); nothing writes it back.
  config::StandInEnvironmentKey(settings, cfg.DeepSeekAPIKey());
  return settings;
}

base::Status run(platform::WayOut& exits, std::function<base::Status()>& closeLog) {
  std::string configDir = startLogging(closeLog);

  // 1b. The data folder is this process's alone until it ends (past the way out's last writes to
  // the history), before anything in it is touched.
  // A lock file that cannot be used (not another server holding it) keeps the history closed and
  // what earlier runs left in the folder as it is: the window still comes up and says why.
  static std::unique_ptr<platform::FolderLock> folder_lock;
  std::string lock_trouble;
  if (!configDir.empty()) {
    auto locked = platform::LockDataFolder(configDir);
    if (locked) {
      folder_lock = std::move(*locked);
    } else if (locked.error().As<platform::LockFileUnusable>() != nullptr) {
      lock_trouble = locked.error().message();
    } else {
      return base::Fail(locked.error());
    }
  }

  // 2. Children never outlive us.
  platform::superviseSelf();

  auto signals = watchSignals(exits);
  const base::Context& ctx = signals->ctx();
  // Temporaries in a folder this process does not hold may be another's writes under way.
  if (lock_trouble.empty()) sweepTemps(configDir);

  auto cfg = loadConfig(configDir);
  if (!cfg) return base::Fail(cfg.error());

  // 7. Loopback only.
  if (auto st = server::requireLoopback("DOVRIK_ADDR", cfg->ServerAddr); !st) return st;

  std::string token = readLaunchToken();
  std::shared_ptr<history::Store> store = openHistory(exits, configDir, lock_trouble);

  // 10. Decision gate: one for the process, shared by every engine build.
  auto decisionGate = std::make_shared<gate::RestGate>();

  // 11. Model discovery, with what the last run found.
  auto disc = std::make_shared<discovery::Store>(configDir);
  disc->Load();

  // 12. The account's token source, one for the process, whether or not anybody is signed in.
  auto account = std::make_shared<mirel::TokenSource>(
      mirel::TokenSourceOptions{.base_url = cfg->MirelBaseURL, .config_dir = configDir});
  auto auth = std::make_shared<mirel::Auth>(accountAuth(*cfg, account));

  // 13. Reject channels; the engine builder binds them with the rest. Engines report settings
  // changes through the notifier, which reaches the server once it exists.
  model::RejectChannels rejects = model::RejectChannels::Make();
  // The process's one work-plan store: the plan route, the agent's plan tools and every engine
  // build's plan book share it, so claims and counters outlive rebuilds.
  std::shared_ptr<workplan::Store> workplans = workplan::New();
  auto notifier = std::make_shared<server::ChangeNotifier>();
  server::Builder builder = enginebuild::MakeBuilder(
      {.ctx = ctx,
       .cfg = *cfg,
       .sink = store,
       .gate = decisionGate,
       .tokens = enginebuild::AccountTokens(account),
       .discovery = disc,
       .rejects = rejects,
       .on_settings_changed = [notifier](const std::string& reason) { notifier->fire(reason); },
       .launch_token = token,
       .plans = server::NewPlanBook(workplans, store)});

  prepareSkills(configDir);
  config::Settings settings = startSettings(*cfg);

  // 17. The account's call name and instructions win over the local copy.
  if (auto synced = mirel::SyncProfile(ctx, account.get(), settings); synced) {
    settings = std::move(*synced);
    logging::Printf("프로필 동기화: 호칭 {}자, 지침 {}자", base::RuneCount(settings.user_callname),
                    base::RuneCount(settings.user_instructions));
  } else {
    logging::Printf("프로필 동기화 건너뜀(로컬 값 사용): {}", synced.error().message());
  }

  // 18-19. The server, wired as it is made, and the first engine build.
  auto devservers = std::make_shared<devserver::Manager>(devserver::ManagerOptions{
      .state_dir = configDir, .box = folderCodeBox(configDir, portOf(cfg->ServerAddr))});
  server::AccountSources relays = server::AccountRelaySources(account);
  auto srv = server::Server::NewWithBuilder(
      {.store = store,
       .gate = decisionGate,
       .builder = builder,
       .settings = settings,
       .token = token,
       .rejects = rejects,
       .open_url = platform::openBrowser,
       .open_file = platform::openFile,
       .reveal_path = platform::revealFile,
       .report_sender = [sender = server::AccountReportSender(account)] { return sender; },
       .mirel_base_url = cfg->MirelBaseURL,
       .fetch_version = mirel::FetchVersionInfo,
       .auth = auth,
       .account = account,
       .discovery = disc,
       .discovery_base_url = discovery::ProviderBaseURL(cfg->DeepSeekBaseURL),
       .devservers = devservers,
       .tokens = relays.tokens,
       .subscriptions = relays.subscriptions,
       // The relays read the keys as every engine build does: the environment's DeepSeek key
       // stands in for one the settings lack.
       .load_settings = [env_key = cfg->DeepSeekAPIKey()]() -> base::Result<config::Settings> {
         auto s = config::LoadSettings();
         if (s) config::StandInEnvironmentKey(*s, env_key);
         return s;
       },
       .environment_key = !cfg->DeepSeekAPIKey().empty()});
  if (!srv) return base::Fail(srv.error());
  std::shared_ptr<server::Server> s = *srv;
  s->UseWorkplans(workplans);
  // Runs the end cut short write their end (a stop marker) while the history still takes it; a
  // run that does not end within the way out's limit is ended at the next start instead.
  exits.Add("engine", [s] {
    s->Runs().Shutdown();
    s->Close();
  });
  // Dev servers an earlier run left behind end before anyone can ask for their ports again (not
  // from a folder another process may hold).
  if (lock_trouble.empty()) devservers->ReapOrphans();
  notifier->set([weak = std::weak_ptr<server::Server>(s)](const std::string& reason) {
    if (auto live = weak.lock()) live->Runs().ScheduleReconfigure(reason);
  });
  auth->OnSessionChange([weak = std::weak_ptr<server::Server>(s)] {
    if (auto live = weak.lock()) live->Runs().onSessionChanged();
  });
  // Memory a run or a long replay left free goes back to the system once it settled, between runs
  // too; the idle timer waits for a quiet moment.
  auto memory = std::make_shared<platform::MemoryReturnThread>(
      platform::MemoryReturn::Options{.busy = [weak = std::weak_ptr<server::Server>(s)] {
        auto live = weak.lock();
        return live && !live->Runs().Running().empty();
      }});
  exits.Add("memory return", [memory]() mutable { memory.reset(); });

  // 20. Model lists that are stale or failed are checked again beside serving; the process
  // context ends the checks on the way out.
  auto refresh = std::make_shared<std::jthread>([s, &ctx] { s->RefreshStaleDiscovery(ctx); });
  exits.Add("model lists", [refresh] { refresh->join(); });

  // 21. The listener; failing to bind is what stops a second instance.
  auto listener = server::listenLocal(cfg->ServerAddr);
  if (!listener) {
    return base::Fail(base::Wrapf(
        listener.error(), "{} 바인드 실패 — 도브릭이 이미 실행 중인지 확인할 것", cfg->ServerAddr));
  }
  std::shared_ptr<server::Listener> l = std::move(*listener);

  // 22. Serve until the process context ends.
  signals->Serving();
  logging::Printf("listening on {}", l->Addr());
  return s->Serve(ctx, l);
}

constexpr std::string_view kUsage =
    "usage: orchestrator [--version | --help]\n"
    "\n"
    "Dovrik's local server. The desktop app starts it and hands it the launch token on standard\n"
    "input; it then serves on DOVRIK_ADDR (default 127.0.0.1:43117) until it is terminated.\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n";

// The server takes no arguments: anything it does not know would otherwise be ignored, and a
// mistyped option would start a server nobody asked for.
std::optional<int> answerArguments(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  std::string_view arg = argv[1];
  if (argc == 2 && arg == "--version") {
    std::printf("orchestrator %s\n", config::BuildVersion().c_str());
    return 0;
  }
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(std::string(kUsage).c_str(), stdout);
    return 0;
  }
  bool known = arg == "--version" || arg == "--help" || arg == "-h";
  std::string unknown = known ? argv[2] : argv[1];
  std::fprintf(stderr, "orchestrator: unknown argument %s\n\n%s", unknown.c_str(),
               std::string(kUsage).c_str());
  return 2;
}

}  // namespace

}  // namespace dovrik::orchestrator

int main(int argc, char** argv) {
  using namespace dovrik;
  if (auto code = orchestrator::answerArguments(argc, argv)) return *code;
  platform::TuneAllocator();
  // Threads still answering a request or draining a queue may be inside OpenSSL as the process
  // ends; the library's own exit handler would free its state under them (their per-thread state
  // then leaks, or is freed twice). The process's end hands everything back anyway.
  ::OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // Before any thread exists, so that only the watcher takes the signals.
  platform::BlockTerminationSignals();

  base::Status result;
  {
    std::function<base::Status()> closeLog;
    {
      platform::WayOut exits(orchestrator::kExitOverdue, orchestrator::endOverdue);
      result = orchestrator::run(exits, closeLog);
      exits.Begin();
      exits.RunAll();
    }
    orchestrator::closeLogAfter(closeLog, result);
  }
  int code = result ? 0 : 1;
  // Requests still being answered end with the process; do not wait on them past a moment.
  if (!server::WaitConnections(std::chrono::milliseconds(300))) std::_Exit(code);
  return code;
}
