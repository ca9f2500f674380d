#include "sidecar/sidecar.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "base/gotext.h"
#include "base/id.h"
#include "base/utf8.h"
#include "logging/log.h"
#include "platform/environ.h"

namespace dovrik::sidecar {

using harness::opencode::OpenCode2Client;
using namespace std::chrono_literals;

struct Supervisor::Setup {
  base::Context ctx = base::Context::Background();
  platform::Command cmd;
  std::shared_ptr<OpenCode2Client> client;
  std::chrono::milliseconds delay_unit{1000};
  std::chrono::milliseconds ready_limit{kReadyLimit};
  std::chrono::milliseconds slow_ready_limit{kSlowReadyLimit};
  std::function<void(std::string_view)> log;
  std::function<void(pid_t)> restart_started_for_tests;
  base::CancelFunc end_watch;  // ends the migration watch with the supervisor
  // Called once, with the process id, when an agent process serves for the first time.
  std::function<void(pid_t)> on_served;
};

namespace {

void Log(const std::function<void(std::string_view)>& log, std::string_view line) {
  if (log) {
    log(line);
  } else {
    logging::Print(line);
  }
}

// How an end prints in the log: an exit with code 0 is no error at all.
std::string EndText(const platform::ExitStatus& s) {
  if (s.Success()) return "<nil>";
  return s.String();
}

std::string EnvName(std::string_view entry) {
  return base::ToUpperASCII(entry.substr(0, entry.find('=')));
}

}  // namespace

base::Result<int> pickFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("listen: {}", std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  std::string err;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    err = std::strerror(errno);
  } else {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  if (port == 0) return base::Fail(base::Errorf("listen tcp 127.0.0.1:0: {}", err));
  return port;
}

base::Result<std::string> newSidecarPassword() { return base::RandomHex(24); }

std::vector<std::string> agentEnviron(const std::vector<std::string>& base,
                                      const std::vector<std::string>& extra,
                                      const std::string& password) {
  std::vector<std::string> all = base;
  for (const auto& e : extra) {
    if (!e.empty()) all.push_back(e);
  }
  // The shipped agent reads its password only under the second name; without it it would serve
  // anyone.
  all.push_back("OPENCODE_PASSWORD=" + password);
  all.push_back("OPENCODE_SERVER_PASSWORD=" + password);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::string name = EnvName(all[i]);
    bool later = false;
    for (std::size_t j = i + 1; j < all.size() && !later; ++j) later = EnvName(all[j]) == name;
    if (!later) out.push_back(all[i]);
  }
  return out;
}

base::Status waitForOpenCode(const base::Context& ctx, OpenCode2Client& client,
                             std::chrono::milliseconds limit, const AgentProcess* process) {
  auto [wait_ctx, cancel] = base::WithCancel(ctx);
  std::uint64_t watch = 0;
  if (process != nullptr) watch = process->Ended().AddWatcher(cancel);
  auto st = client.WaitServing(wait_ctx, limit, process != nullptr ? process->Printed() : nullptr);
  if (process != nullptr) process->Ended().RemoveWatcher(watch);
  cancel();
  if (st) return base::Ok();
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (process != nullptr && process->Ended().Fired()) {
    auto status = process->Status();
    return base::Fail(base::Errorf("ended before serving ({})",
                                   status ? EndText(*status) : std::string("unknown")));
  }
  return base::Fail(base::Wrapf(st.error(), "timeout after {}", base::FormatDuration(limit)));
}

// ---- supervisor ----

Supervisor::Supervisor(std::shared_ptr<Setup> setup) : setup_(std::move(setup)) {}

void Supervisor::log(std::string line) const { Log(setup_->log, line); }

bool Supervisor::stopping() const {
  std::lock_guard lock(mu_);
  return stopped_ || setup_->ctx.Cancelled();
}

void Supervisor::Stop() {
  std::shared_ptr<AgentProcess> p;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    p = current_;
  }
  if (p) p->Kill();
}

bool Supervisor::Live() const {
  std::lock_guard lock(mu_);
  return !dead_;
}

pid_t Supervisor::Pid() const {
  std::lock_guard lock(mu_);
  return current_ ? current_->pid() : -1;
}

int Supervisor::Restarts() const {
  std::lock_guard lock(mu_);
  return restarts_;
}

bool Supervisor::Served() const {
  std::lock_guard lock(mu_);
  return served_;
}

base::Status Supervisor::AwaitServing(const base::Context& ctx) const {
  base::Select().On(served_event_, [] {}).On(ended_, [] {}).On(ctx.Done(), [] {}).Wait();
  {
    std::lock_guard lock(mu_);
    if (served_ && !dead_) return base::Ok();
    if (served_ || ended_.Fired()) return base::Fail(base::Error(std::string(kNotStartedText)));
  }
  return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
}

void Supervisor::served(const std::shared_ptr<AgentProcess>& proc) {
  {
    std::lock_guard lock(mu_);
    if (std::exchange(served_, true)) return;
  }
  if (setup_->on_served) setup_->on_served(proc->pid());
  served_event_.Fire();
}

void Supervisor::Begin(std::shared_ptr<AgentProcess> first) {
  {
    std::lock_guard lock(mu_);
    current_ = first;
  }
  served(first);
  std::thread([self = shared_from_this(), first] { self->run(first); }).detach();
}

void Supervisor::BeginStarting(std::shared_ptr<AgentProcess> slow, std::string why) {
  {
    std::lock_guard lock(mu_);
    current_ = slow;
  }
  std::thread([self = shared_from_this(), slow, why = std::move(why)] {
    self->runStarting(slow, why);
  }).detach();
}

void Supervisor::runStarting(std::shared_ptr<AgentProcess> slow, std::string why) {
  const Setup& s = *setup_;
  std::shared_ptr<AgentProcess> proc;
  if (slow) {
    auto ready = waitForOpenCode(s.ctx, *s.client, s.slow_ready_limit, slow.get());
    if (ready) {
      log(fmt::format("harness: opencode 늦게 준비됨 (pid {})", slow->pid()));
      served(slow);
      proc = slow;
    } else {
      slow->Kill();
      platform::ExitStatus end = slow->Wait();
      if (!stopping()) {
        log(fmt::format("harness: opencode가 끝내 준비되지 않음: {}", ready.error().message()));
        proc = restart(EndText(end));
      }
    }
  } else if (!stopping()) {
    proc = restart(why);
  }
  run(proc);
}

void Supervisor::run(std::shared_ptr<AgentProcess> proc) {
  while (proc) {
    platform::ExitStatus end = proc->Wait();
    if (stopping()) break;
    proc = restart(EndText(end));
  }
  if (setup_->end_watch) setup_->end_watch();
  ended_.Fire();
}

std::shared_ptr<AgentProcess> Supervisor::restart(const std::string& end) {
  const Setup& s = *setup_;
  for (;;) {
    int attempt;
    {
      std::lock_guard lock(mu_);
      attempt = restarts_ + 1;
    }
    if (attempt > kMaxRestarts) {
      log(fmt::format(
          "harness: opencode 재기동 한도({}회) 초과 — 설정 저장 또는 앱 재시작으로 복구하세요 "
          "(마지막 종료: {})",
          kMaxRestarts, end));
      std::lock_guard lock(mu_);
      dead_ = true;
      return nullptr;
    }
    auto delay = s.delay_unit * (1 << std::min(attempt, 4));
    log(fmt::format("harness: opencode 비정상 종료({}) — {} 후 재기동 ({}/{})", end,
                    base::FormatDuration(delay), attempt, kMaxRestarts));
    std::this_thread::sleep_for(delay);
    {
      std::lock_guard lock(mu_);
      ++restarts_;
    }
    if (stopping()) return nullptr;
    auto started = AgentProcess::Start(s.ctx, s.cmd);
    if (!started) {
      log(fmt::format("harness: opencode 재기동 실패: {}", started.error().message()));
      continue;
    }
    auto next = *started;
    if (s.restart_started_for_tests) s.restart_started_for_tests(next->pid());
    {
      // Current at once, so a stop from here on ends it.
      std::unique_lock lock(mu_);
      if (stopped_ || s.ctx.Cancelled()) {
        lock.unlock();
        next->Kill();
        next->Wait();
        return nullptr;
      }
      current_ = next;
    }
    // Until the agent has served once, the machine may simply be slow to bring it up.
    auto ready = waitForOpenCode(s.ctx, *s.client, Served() ? s.ready_limit : s.slow_ready_limit,
                                 next.get());
    if (!ready) {
      next->Kill();
      next->Wait();
      if (stopping()) return nullptr;
      log(fmt::format("harness: 재기동한 opencode가 준비되지 않음: {}", ready.error().message()));
      continue;
    }
    log(fmt::format("harness: opencode 재기동 완료 (pid {})", next->pid()));
    served(next);
    return next;
  }
}

// ---- spawning ----

base::Result<Spawned> spawnOpenCode(const base::Context& ctx, SpawnOptions opts) {
  auto port = pickFreePort();
  if (!port) return base::Fail(base::Wrapf(port.error(), "free port"));
  auto password = newSidecarPassword();
  if (!password) return base::Fail(base::Wrapf(password.error(), "sidecar password"));
  auto made = harness::opencode::NewOpenCode2Client(fmt::format("http://127.0.0.1:{}", *port),
                                                    *password, opts.work_folder);
  if (!made) return base::Fail(made.error());
  std::shared_ptr<OpenCode2Client> client = std::move(*made);

  auto setup = std::make_shared<Supervisor::Setup>();
  setup->ctx = ctx;
  setup->client = client;
  setup->delay_unit = opts.delay_unit;
  setup->ready_limit = opts.ready_limit;
  setup->log = opts.log;
  setup->restart_started_for_tests = opts.restart_started_for_tests;
  setup->slow_ready_limit = opts.slow_ready_limit;
  setup->cmd.argv = {opts.program,          "serve",      "--port",
                     std::to_string(*port), "--hostname", "127.0.0.1"};
  setup->cmd.env = agentEnviron(opts.base_env ? *opts.base_env : platform::ScrubbedEnviron(),
                                opts.extra_env, *password);
  setup->cmd.dir = opts.work_folder;
  setup->cmd.output = platform::Output::kMerged;
  client->SetModel(opts.producer_model);

  // The migration watch asks the agent every 250 ms until it answers; once the agent is stopped
  // or given up for good, nobody is left to answer.
  auto [watch_ctx, end_watch] = base::WithCancel(ctx);
  setup->end_watch = end_watch;
  auto last = std::make_shared<std::string>();
  auto last_mu = std::make_shared<std::mutex>();
  setup->on_served = [client, watch_ctx, log = opts.log, program = opts.program,
                      model = opts.producer_model, last, last_mu](pid_t pid) {
    client->StartMigrationWatch(
        watch_ctx, [log, last, last_mu](const harness::MigrationStatus& ms) {
          {
            std::lock_guard lock(*last_mu);
            if (*last == ms.Status) return;
            *last = ms.Status;
          }
          Log(log, fmt::format("harness: opencode 옛 대화 옮기는 중 ({})", ms.Status));
        });
    Log(log, fmt::format("harness: spawned {} serve (pid {}, producer {})", program, pid, model));
  };
  auto sup = std::make_shared<Supervisor>(setup);

  // A slow or failing first start is no reason to give up on the agent: it goes on in the
  // background under the restart rules, and the engine waits for it.
  auto started = AgentProcess::Start(ctx, setup->cmd);
  std::shared_ptr<AgentProcess> proc = started ? *started : nullptr;
  base::Status ready = started ? waitForOpenCode(ctx, *client, opts.ready_limit, proc.get())
                               : base::Status(base::Fail(base::Wrapf(started.error(), "start")));
  if (ready) {
    sup->Begin(proc);
  } else if (auto err = ctx.Err()) {
    if (proc) {
      proc->Kill();
      proc->Wait();
    }
    end_watch();
    return base::Fail(*err);
  } else {
    Log(opts.log, fmt::format("harness: opencode가 아직 준비되지 않아 뒤에서 계속 띄운다: {}",
                              ready.error().message()));
    sup->BeginStarting(proc, ready.error().message());
  }
  Spawned out;
  out.client = client;
  out.supervisor = sup;
  out.stop = [sup, setup, client] {
    sup->Stop();
    if (setup->end_watch) setup->end_watch();
    client->StopMigrationWatch();
    client->StopBackground();
  };
  return out;
}

}  // namespace dovrik::sidecar
