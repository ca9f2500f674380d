#include "sidecar/sidecar.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "platform/proctree.h"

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
  std::chrono::milliseconds start_hard_limit{kStartHardLimit};
  std::function<void(std::string_view)> log;
  std::function<void(pid_t)> restart_started_for_tests;
  base::CancelFunc end_watch;  // ends the migration watch of the current start
  // Called with the process id when an agent process serves for the first time in a start.
  std::function<void(pid_t)> on_served;
  // Logged whenever an agent process serves, restarts included (SpawnOptions::start_warning).
  std::string start_warning;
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

base::Result<PortHold> PortHold::Take() {
  base::OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return base::Fail(base::Errorf("socket: {}", std::strerror(errno)));
  const int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return base::Fail(base::Errorf("bind tcp 127.0.0.1:0: {}", std::strerror(errno)));
  }
  return PortHold{.fd = std::move(fd), .port = ntohs(a.sin_port)};
}

agentbox::Layout AgentBoxFor(agentbox::Layout box, int port) {
  // The agent's server is the agent's: its commands' proxy does not lead there.
  box.refused_ports.push_back(static_cast<std::uint16_t>(port));
  return box;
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
                             std::chrono::milliseconds limit, const AgentProcess* process,
                             std::chrono::milliseconds stall) {
  auto [wait_ctx, cancel] = base::WithCancel(ctx);
  std::uint64_t watch = 0;
  if (process != nullptr) {
    watch = process->Ended().AddWatcher(cancel);
    client.SetProgressProbe([pid = process->pid()] { return platform::TreeCPUTime(pid); });
  }
  // A process that is getting on uses the processor; one that has used none for the stall limit
  // is hung, and waiting longer for it would only hold up its restart.
  std::atomic<bool> stalled{false};
  base::Event waited;
  std::thread watcher;
  if (process != nullptr && stall > 0ms) {
    watcher = std::thread([&, pid = process->pid(), cancel_wait = cancel] {
      auto last = platform::TreeCPUTime(pid);
      auto since = std::chrono::steady_clock::now();
      const auto poll = std::clamp(stall / 8, 10ms, 1000ms);
      while (!waited.WaitFor(poll)) {
        auto now = platform::TreeCPUTime(pid);
        if (!now) return;  // gone: the end of the process ends the wait
        if (!last || *now != *last) {
          last = now;
          since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= stall) {
          stalled = true;
          cancel_wait();
          return;
        }
      }
    });
  }
  auto st = client.WaitServing(wait_ctx, limit, process != nullptr ? process->Printed() : nullptr);
  waited.Fire();
  if (watcher.joinable()) watcher.join();
  if (process != nullptr) process->Ended().RemoveWatcher(watch);
  cancel();
  if (st) return base::Ok();
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (process != nullptr && process->Ended().Fired()) {
    auto status = process->Status();
    return base::Fail(base::Errorf("ended before serving ({})",
                                   status ? EndText(*status) : std::string("unknown")));
  }
  if (stalled) {
    return base::Fail(
        base::Errorf("no progress for {} before serving", base::FormatDuration(stall)));
  }
  return base::Fail(base::Wrapf(st.error(), "timeout after {}", base::FormatDuration(limit)));
}

// ---- supervisor ----

std::string NotRespondingText(std::chrono::milliseconds waited) {
  return fmt::format("코딩 에이전트(OpenCode)를 시작하지 못했어요 — {}초 안에 응답하지 않았어요",
                     std::chrono::duration_cast<std::chrono::seconds>(waited).count());
}

std::string BoxFailedText(std::string_view cause) {
  return fmt::format(
      "{} — {} — 이 폴더의 .opencode 나 링크, 설정 폴더(XDG_CONFIG_HOME 등)가 문제라면 고친 뒤 "
      "코드 작업을 다시 보내 주세요",
      kBoxFailedText, base::TrimSpace(cause));
}

namespace {

// Makes the agent's box once around a program that does nothing: a box that cannot be made for
// this folder and session would otherwise fail every start of the agent alike, its cause only on
// our standard error.
base::Status TryBox(const base::Context& ctx, const agentbox::Layout& box,
                    const std::vector<std::string>& env) {
  platform::Command probe{.argv = agentbox::AgentArgv(box, {"/bin/true"}),
                          .env = env,
                          .dir = box.work_folder,
                          .output = platform::Output::kMerged};
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(60));
  auto ran = platform::Run(probe_ctx, probe, 4096);
  cancel();
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (!ran) return base::Fail(base::Error(BoxFailedText(ran.error().message())));
  if (!ran->status.Success()) {
    std::string out(base::TrimSpace(ran->out));
    return base::Fail(base::Error(BoxFailedText(out.empty() ? ran->status.String() : out)));
  }
  return base::Ok();
}

}  // namespace

Supervisor::Supervisor(std::shared_ptr<Setup> setup) : setup_(std::move(setup)) {
  down_since_ = start_at_ = Clock::now();
}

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
    cv_.notify_all();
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

// The supervisor notices an end only once the process is reaped; asking the system closes the
// moment in which a crashed agent would still count as serving.
bool Supervisor::servingLocked() const { return up_ && current_ && !current_->Exited(); }

bool Supervisor::Serving() const {
  std::lock_guard lock(mu_);
  return servingLocked();
}

bool Supervisor::Waits() const {
  std::lock_guard lock(mu_);
  return !stopped_ && !ended_.Fired() && !servingLocked();
}

base::Status Supervisor::AwaitServing(const base::Context& ctx) {
  const auto began = Clock::now();
  // The supervisor gives up on a start that is not getting on; while it is, the wait goes on to
  // the start's hard bound.
  const auto wait_limit = std::max(setup_->slow_ready_limit, setup_->start_hard_limit);
  const auto until = began + wait_limit;
  // Registered before the lock: a context that has ended already runs it at once.
  std::uint64_t watch = ctx.Done().AddWatcher([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  struct Unwatch {
    const base::Context& ctx;
    std::uint64_t id;
    ~Unwatch() { ctx.Done().RemoveWatcher(id); }
  } unwatch{ctx, watch};
  std::unique_lock lock(mu_);
  if (dead_ && !stopped_ && !ended_.Fired() && !setup_->ctx.Cancelled() && !ctx.Cancelled()) {
    // Given up earlier: whoever needs the agent now is the user trying again.
    dead_ = false;
    again_ = true;
    served_ = false;
    restarts_ = 0;
    ++start_no_;
    start_at_ = down_since_ = began;
    cv_.notify_all();
  }
  const std::uint64_t mine = start_no_;
  for (;;) {
    if (servingLocked()) return base::Ok();
    if (stopped_ || ended_.Fired()) return base::Fail(base::Error(std::string(kNotStartedText)));
    if (dead_ && start_no_ == mine) return base::Fail(base::Error(gave_up_));
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto now = Clock::now();
    if (now >= until) {
      return base::Fail(base::Error(NotRespondingText(wait_limit)));
    }
    // A process that ended unnoticed is seen again within a moment.
    cv_.wait_until(lock, std::min(until, now + 100ms));
  }
}

void Supervisor::served(const std::shared_ptr<AgentProcess>& proc, bool first_of_start) {
  // The migration watch and the start line go first, so that a waiter finds them in place.
  if (first_of_start && setup_->on_served) setup_->on_served(proc->pid());
  if (!setup_->start_warning.empty()) log(setup_->start_warning);
  std::lock_guard lock(mu_);
  served_ = true;
  up_ = true;
  cv_.notify_all();
}

void Supervisor::giveUp(std::optional<std::chrono::milliseconds> budget) {
  {
    std::lock_guard lock(mu_);
    dead_ = true;
    up_ = false;
    auto waited =
        budget ? *budget
               : std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - down_since_);
    gave_up_ = NotRespondingText(waited);
    cv_.notify_all();
  }
  // Nobody is left to answer the migration watch until a new start serves.
  if (setup_->end_watch) setup_->end_watch();
}

void Supervisor::Begin(std::shared_ptr<AgentProcess> first) {
  {
    std::lock_guard lock(mu_);
    current_ = first;
  }
  served(first, true);
  launch(first, false, "");
}

void Supervisor::BeginStarting(std::shared_ptr<AgentProcess> slow, std::string why,
                               Clock::time_point began) {
  {
    std::lock_guard lock(mu_);
    current_ = slow;
    start_at_ = down_since_ = began;
  }
  launch(slow, true, std::move(why));
}

void Supervisor::launch(std::shared_ptr<AgentProcess> proc, bool starting, std::string why) {
  std::thread([self = shared_from_this(), proc, starting, why = std::move(why)] {
    self->main(proc, starting, why);
  }).detach();
}

void Supervisor::main(std::shared_ptr<AgentProcess> proc, bool starting, std::string why) {
  std::weak_ptr<Supervisor> weak = weak_from_this();
  std::uint64_t watch = setup_->ctx.Done().AddWatcher([weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      self->cv_.notify_all();
    }
  });
  for (;;) {
    if (starting) proc = bringUp(std::move(proc), why);
    while (proc) {
      platform::ExitStatus end = proc->Wait();
      {
        std::lock_guard lock(mu_);
        up_ = false;
        down_since_ = Clock::now();
        cv_.notify_all();
      }
      if (stopping()) break;
      // The restarts after an end get the budget of a start: on a busy machine one may well
      // take as long as the first start did.
      proc = restart(EndText(end), Clock::now() + setup_->slow_ready_limit, false);
    }
    // Given up (or stopped): nothing runs until a wait asks for the agent again.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return again_ || stopped_ || setup_->ctx.Cancelled(); });
    if (!again_ || stopped_ || setup_->ctx.Cancelled()) break;
    again_ = false;
    lock.unlock();
    log("harness: opencode를 다시 띄운다 — 멈춘 뒤 처음 맡은 code 태스크");
    starting = true;
    proc = nullptr;
    why = "";
  }
  setup_->ctx.Done().RemoveWatcher(watch);
  if (setup_->end_watch) setup_->end_watch();
  ended_.Fire();
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

Supervisor::Clock::time_point Supervisor::hardBound(Clock::time_point deadline) const {
  const Setup& s = *setup_;
  return deadline - s.slow_ready_limit + std::max(s.slow_ready_limit, s.start_hard_limit);
}

std::shared_ptr<AgentProcess> Supervisor::bringUp(std::shared_ptr<AgentProcess> slow,
                                                  const std::string& why) {
  const Setup& s = *setup_;
  Clock::time_point deadline;
  {
    std::lock_guard lock(mu_);
    deadline = start_at_ + s.slow_ready_limit;
  }
  std::string end = why;
  if (slow) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(hardBound(deadline) - Clock::now());
    auto ready = waitForOpenCode(s.ctx, *s.client, std::max(left, 0ms), slow.get(), s.ready_limit);
    if (ready) {
      if (!why.empty()) log(fmt::format("harness: opencode 늦게 준비됨 (pid {})", slow->pid()));
      served(slow, true);
      return slow;
    }
    slow->Kill();
    end = EndText(slow->Wait());
    if (stopping()) return nullptr;
    log(fmt::format("harness: opencode가 끝내 준비되지 않음: {}", ready.error().message()));
  } else if (end.empty()) {
    // Begun again after a give-up: the first attempt comes at once.
    auto started = AgentProcess::Start(s.ctx, s.cmd);
    if (started) {
      {
        std::unique_lock lock(mu_);
        if (stopped_ || s.ctx.Cancelled()) {
          lock.unlock();
          (*started)->Kill();
          (*started)->Wait();
          return nullptr;
        }
        current_ = *started;
      }
      return bringUp(*started, "");
    }
    end = fmt::format("start: {}", started.error().message());
  }
  if (stopping()) return nullptr;
  return restart(end, deadline, true);
}

std::shared_ptr<AgentProcess> Supervisor::restart(const std::string& end,
                                                  Clock::time_point deadline, bool first_of_start) {
  const Setup& s = *setup_;
  auto spent = [&] { return Clock::now() >= deadline; };
  auto out_of_budget = [&] {
    // An attempt that was getting on may have been waited for past the budget.
    const auto waited =
        s.slow_ready_limit + std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               Clock::now() - deadline));
    log(fmt::format(
        "harness: opencode가 {} 안에 준비되지 않아 띄우기를 멈춘다 — 다음 code 태스크가 다시 "
        "띄운다 (마지막 종료: {})",
        base::FormatDuration(s.slow_ready_limit), end));
    giveUp(waited);
    return nullptr;
  };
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
      giveUp(std::nullopt);
      return nullptr;
    }
    if (spent()) return out_of_budget();
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(s.delay_unit *
                                                                       (1 << std::min(attempt, 4)));
    delay = std::min(
        delay, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    log(fmt::format("harness: opencode 비정상 종료({}) — {} 후 재기동 ({}/{})", end,
                    base::FormatDuration(delay), attempt, kMaxRestarts));
    std::this_thread::sleep_for(delay);
    {
      std::lock_guard lock(mu_);
      ++restarts_;
    }
    if (stopping()) return nullptr;
    if (spent()) return out_of_budget();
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
    // As long as the agent is getting on, up to the start's hard bound: a slow machine's start is
    // not cut short by the budget, a hung one is by the stall limit.
    auto limit = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   hardBound(deadline) - Clock::now()));
    auto ready = waitForOpenCode(s.ctx, *s.client, limit, next.get(), s.ready_limit);
    if (!ready) {
      next->Kill();
      next->Wait();
      if (stopping()) return nullptr;
      log(fmt::format("harness: 재기동한 opencode가 준비되지 않음: {}", ready.error().message()));
      continue;
    }
    log(fmt::format("harness: opencode 재기동 완료 (pid {})", next->pid()));
    served(next, first_of_start);
    return next;
  }
}

// ---- spawning ----

base::Result<Spawned> spawnOpenCode(const base::Context& ctx, SpawnOptions opts) {
  auto held = PortHold::Take();
  if (!held) return base::Fail(base::Wrapf(held.error(), "free port"));
  auto hold = std::make_shared<PortHold>(std::move(*held));
  const int port = hold->port;
  auto password = newSidecarPassword();
  if (!password) return base::Fail(base::Wrapf(password.error(), "sidecar password"));
  auto made = harness::opencode::NewOpenCode2Client(fmt::format("http://127.0.0.1:{}", port),
                                                    *password, opts.work_folder);
  if (!made) return base::Fail(made.error());
  std::shared_ptr<OpenCode2Client> client = std::move(*made);

  auto setup = std::make_shared<Supervisor::Setup>();
  setup->ctx = ctx;
  setup->client = client;
  setup->delay_unit = opts.delay_unit;
  // A build that does not wait for the first start still gives each later restart its limit.
  setup->ready_limit = opts.ready_limit > std::chrono::milliseconds::zero()
                           ? opts.ready_limit
                           : std::chrono::milliseconds(kReadyLimit);
  setup->log = opts.log;
  setup->start_warning = opts.start_warning;
  setup->restart_started_for_tests = opts.restart_started_for_tests;
  setup->slow_ready_limit = opts.slow_ready_limit;
  setup->start_hard_limit = opts.start_hard_limit;
  setup->cmd.argv = {opts.program,         "serve",      "--port",
                     std::to_string(port), "--hostname", "127.0.0.1"};
  std::shared_ptr<agentbox::Layout> box;
  if (opts.box) {
    box = std::make_shared<agentbox::Layout>(AgentBoxFor(*opts.box, port));
    if (auto st = agentbox::PrepareShell(*box); !st) {
      return base::Fail(base::Wrapf(st.error(), "agent sandbox"));
    }
    setup->cmd.argv = agentbox::AgentArgv(*box, setup->cmd.argv);
  }
  setup->cmd.env = agentEnviron(opts.base_env ? *opts.base_env : platform::ScrubbedEnviron(),
                                opts.extra_env, *password);
  if (box) {
    if (auto st = TryBox(ctx, *box, setup->cmd.env.value_or(std::vector<std::string>{})); !st) {
      agentbox::RemoveShell(*box);
      return base::Fail(st.error());
    }
  }
  setup->cmd.dir = opts.work_folder;
  setup->cmd.output = platform::Output::kMerged;
  client->SetModel(opts.producer_model);

  // The migration watch asks the agent every 250 ms until it answers; once the agent is stopped
  // or given up, nobody is left to answer. Each start that serves watches anew.
  struct Watch {
    std::mutex mu;
    base::CancelFunc cancel;
    std::string last;
  };
  auto watch = std::make_shared<Watch>();
  setup->end_watch = [watch] {
    base::CancelFunc cancel;
    {
      std::lock_guard lock(watch->mu);
      cancel = std::exchange(watch->cancel, nullptr);
    }
    if (cancel) cancel();
  };
  setup->on_served = [client, ctx, watch, log = opts.log, program = opts.program,
                      model = opts.producer_model](pid_t pid) {
    auto [watch_ctx, cancel] = base::WithCancel(ctx);
    base::CancelFunc earlier;
    {
      std::lock_guard lock(watch->mu);
      earlier = std::exchange(watch->cancel, cancel);
    }
    if (earlier) earlier();
    client->StartMigrationWatch(watch_ctx, [log, watch](const harness::MigrationStatus& ms) {
      {
        std::lock_guard lock(watch->mu);
        if (watch->last == ms.Status) return;
        watch->last = ms.Status;
      }
      Log(log, fmt::format("harness: opencode 옛 대화 옮기는 중 ({})", ms.Status));
    });
    Log(log, fmt::format("harness: spawned {} serve (pid {}, producer {})", program, pid, model));
  };
  auto sup = std::make_shared<Supervisor>(setup);

  // A slow or failing first start is no reason to give up on the agent: it goes on in the
  // background under the restart rules, and the engine waits for it.
  const auto began = std::chrono::steady_clock::now();
  auto started = AgentProcess::Start(ctx, setup->cmd);
  std::shared_ptr<AgentProcess> proc = started ? *started : nullptr;
  if (proc && opts.ready_limit <= std::chrono::milliseconds::zero()) {
    Log(opts.log, fmt::format("harness: opencode를 뒤에서 띄우는 중 (pid {})", proc->pid()));
    sup->BeginStarting(proc, "", began);
  } else {
    base::Status ready = started ? waitForOpenCode(ctx, *client, opts.ready_limit, proc.get())
                                 : base::Status(base::Fail(base::Wrapf(started.error(), "start")));
    if (ready) {
      sup->Begin(proc);
    } else if (auto err = ctx.Err()) {
      if (proc) {
        proc->Kill();
        proc->Wait();
      }
      if (box) agentbox::RemoveShell(*box);
      return base::Fail(*err);
    } else {
      Log(opts.log, fmt::format("harness: opencode가 아직 준비되지 않아 뒤에서 계속 띄운다: {}",
                                ready.error().message()));
      sup->BeginStarting(proc, ready.error().message(), began);
    }
  }
  Spawned out;
  out.client = client;
  out.supervisor = sup;
  out.stop = [sup, setup, client, box, hold]() mutable {
    sup->Stop();
    hold.reset();
    // The agent is being killed: nothing it runs may start another command.
    if (box) agentbox::RemoveShell(*box);
    if (setup->end_watch) setup->end_watch();
    client->StopMigrationWatch();
    client->StopBackground();
  };
  return out;
}

}  // namespace dovrik::sidecar
