// The coding agent as a supervised local server: started on a free loopback port with a fresh
// password, awaited until it serves, restarted a bounded number of times when it ends on its own,
// and stopped by the engine build's cleanup.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentbox/agentbox.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/owned_fd.h"
#include "harness/opencode/opencode.h"
#include "platform/process.h"
#include "sidecar/process.h"

namespace dovrik::sidecar {

inline constexpr int kMaxRestarts = 5;
// How long spawnOpenCode waits for the first start before leaving it to the background, and how
// long a starting agent may go without using the processor before it counts as hung.
inline constexpr auto kReadyLimit = std::chrono::seconds(20);
// One budget for each start of the agent until it serves: the first attempt, its restarts and the
// delays between them together; restarts after an end get one of their own. Within it an agent
// that is getting on is waited for: a busy machine can take well over kReadyLimit to bring it up.
// An agent that never serves must not keep a code task waiting for longer than this.
inline constexpr auto kSlowReadyLimit = std::chrono::minutes(2);
// An attempt that is still getting on when that budget is spent (its processes use the processor:
// one standing still for kReadyLimit is hung and started again) is waited for up to this bound
// from the start: on a loaded machine the first start alone may take minutes.
inline constexpr auto kStartHardLimit = std::chrono::minutes(10);
// A code task's answer when the agent could not be brought up at all.
inline constexpr std::string_view kNotStartedText =
    "코딩 에이전트(OpenCode)를 시작하지 못했어요 — 설정을 한 번 저장하거나 앱을 다시 시작하면 "
    "다시 시도해요";
// A code task's answer when the agent's sandbox could not be made for its work folder and
// session: BoxFailedText(cause) begins with this.
inline constexpr std::string_view kBoxFailedText =
    "코딩 에이전트를 가둘 샌드박스를 이 작업 폴더에서 만들지 못해 에이전트를 띄우지 않았어요";
// kBoxFailedText, the sandbox's own words (cause) and what the user can do.
std::string BoxFailedText(std::string_view cause);
// A code task's answer when the agent was given `waited` to serve and did not.
std::string NotRespondingText(std::chrono::milliseconds waited);

struct SpawnOptions {
  std::string program;         // the agent program's path
  std::string work_folder;     // its working folder
  std::string producer_model;  // "provider/model"; empty or without "/" sets nothing
  // Further "NAME=value" entries after the scrubbed environment; empty ones are skipped.
  std::vector<std::string> extra_env;
  // The sandbox the agent and its commands run in; none runs it as a plain child (tests' stand-in
  // agents, and a machine where the user chose so).
  std::optional<agentbox::Layout> box;
  // Logged again at every start of the agent that serves, restarts included: what holds for as
  // long as it runs (that it runs without its sandbox). Empty: nothing.
  std::string start_warning;

  // How long spawnOpenCode itself waits for the first start to serve (0: not at all, the start
  // goes on in the background at once), and how long a starting process may go without using
  // the processor before it is killed and started again (kReadyLimit when 0).
  std::chrono::milliseconds ready_limit = kReadyLimit;

  // For tests: the base environment (default: the orchestrator's, scrubbed of secrets), the unit
  // of the restart delays (2, 4, 8, 16, 16 units), the start budget and the log.
  std::optional<std::vector<std::string>> base_env;
  std::chrono::milliseconds delay_unit = std::chrono::seconds(1);
  std::chrono::milliseconds slow_ready_limit = kSlowReadyLimit;
  std::chrono::milliseconds start_hard_limit = kStartHardLimit;
  std::function<void(std::string_view)> log;
  // Tests only: called on the supervisor's thread with a restarted process's id, after it started
  // and before it may become the current one.
  std::function<void(pid_t)> restart_started_for_tests;
};

// One start of the agent and its restarts. A start that gave up is begun again by the next wait
// for the agent (a code task sent again), with a fresh budget and restart count.
class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  // Sets the stopped flag and kills the current process; returns without waiting for its end.
  void Stop();
  // False while the supervisor has given up after its restarts or its start budget, until a wait
  // begins a new start.
  bool Live() const;
  // Whether an agent process has served since the start (it may be restarting now).
  bool Served() const;
  // Whether the current process serves now: it has served and has not ended.
  bool Serving() const;
  // Whether a wait for the agent would wait now: it is starting, restarting or given up (the wait
  // starts it again); false once it serves or the supervisor is stopped.
  bool Waits() const;
  // Waits until the current process serves: no error then. A supervisor that gave up starts again
  // first. Otherwise NotRespondingText once the start gives up or the wait itself has lasted the
  // start's hard bound; kNotStartedText once the supervisor is stopped; the context's error when
  // ctx ends first.
  base::Status AwaitServing(const base::Context& ctx);
  // The current process id (the last one that served).
  pid_t Pid() const;
  int Restarts() const;
  // Fires when the supervisor has ended for good (stopped or interrupted) and its thread with it.
  const base::Event& Ended() const { return ended_; }

  struct Setup;
  explicit Supervisor(std::shared_ptr<Setup> setup);
  // Starts the supervising thread over the process that just became ready.
  void Begin(std::shared_ptr<AgentProcess> first);
  // Starts the supervising thread over a first start that has not served yet: the process that
  // is still coming up (none when it could not be started, why saying so) is awaited within the
  // start budget, counted from `began`, then restarted by the usual rules within what is left.
  // An empty why: the start went to the background by choice, not after a failed wait.
  void BeginStarting(std::shared_ptr<AgentProcess> slow, std::string why,
                     std::chrono::steady_clock::time_point began);

 private:
  using Clock = std::chrono::steady_clock;
  void launch(std::shared_ptr<AgentProcess> proc, bool starting, std::string why);
  void main(std::shared_ptr<AgentProcess> proc, bool starting, std::string why);
  // The start until its first serve, within the budget; none when it gave up or was stopped.
  std::shared_ptr<AgentProcess> bringUp(std::shared_ptr<AgentProcess> slow, const std::string& why);
  // Restarts after an end (end_text as the log shows it) until a process serves; none when the
  // supervisor gave up or was stopped. The restarts begin within the deadline; one that is getting
  // on is waited for up to the hard bound.
  std::shared_ptr<AgentProcess> restart(const std::string& end_text, Clock::time_point deadline,
                                        bool first_of_start);
  // The hard bound of the start whose budget ends at deadline.
  Clock::time_point hardBound(Clock::time_point deadline) const;
  void served(const std::shared_ptr<AgentProcess>& proc, bool first_of_start);
  void giveUp(std::optional<std::chrono::milliseconds> budget);
  bool servingLocked() const;
  bool stopping() const;
  void log(std::string line) const;

  std::shared_ptr<Setup> setup_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // any change of the fields below
  bool stopped_ = false;
  bool dead_ = false;    // given up; no process runs
  bool again_ = false;   // a wait asked for a new start after a give-up
  bool served_ = false;  // a process has served in this start
  bool up_ = false;      // the current process has served (it may have ended since)
  int restarts_ = 0;
  std::uint64_t start_no_ = 0;    // starts begun again after a give-up
  Clock::time_point down_since_;  // since when no process serves
  Clock::time_point start_at_;    // when this start began
  std::string gave_up_;           // the waiters' answer once this start gave up
  std::shared_ptr<AgentProcess> current_;
  base::Event ended_;
};

struct Spawned {
  std::shared_ptr<harness::opencode::OpenCode2Client> client;
  std::shared_ptr<Supervisor> supervisor;
  std::function<void()> stop;  // the build's cleanup
};

base::Result<int> pickFreePort();

// A loopback port kept for the agent while it lives: bound with SO_REUSEADDR but never listening.
// The agent's server, which sets SO_REUSEADDR as servers do, binds and listens on it as usual,
// while the kernel hands it to no other program's port-0 bind or outgoing connection, between
// the pick and the agent's listening and between its restarts. A port merely picked and let go
// could be taken by another agent meanwhile, whose password then refuses every one of ours.
struct PortHold {
  static base::Result<PortHold> Take();
  base::OwnedFd fd;
  int port = 0;
};

// The box the agent serving on port is started in: the user's box with that port refused too.
agentbox::Layout AgentBoxFor(agentbox::Layout box, int port);

// 24 random bytes as 48 lowercase hexadecimal characters.
base::Result<std::string> newSidecarPassword();

// The agent's environment: base, then the non-empty extra entries, then the password under both
// names the agents read; of two entries naming one variable (without regard to case) the later
// one stays, in its place.
std::vector<std::string> agentEnviron(const std::vector<std::string>& base,
                                      const std::vector<std::string>& extra,
                                      const std::string& password);

// Waits until the agent serves: no error once it does; the context's error when ctx ended first;
// otherwise "timeout after <limit>: <cause>". A process that ends meanwhile ends the wait at once;
// with a stall limit, so does a process (with what it started) that used no processor time for
// that long ("no progress for <stall> before serving").
base::Status waitForOpenCode(const base::Context& ctx, harness::opencode::OpenCode2Client& client,
                             std::chrono::milliseconds limit, const AgentProcess* process,
                             std::chrono::milliseconds stall = std::chrono::milliseconds::zero());

// Starts the agent and its supervisor. An agent that does not serve within the readiness limit
// (at once with a limit of 0), or cannot be started, is brought up in the background
// (Supervisor::Served tells when it is);
// errors are only "free port: …", "sidecar password: …", the client's construction error,
// BoxFailedText when the agent's sandbox cannot be made (tried once before the agent starts) and
// the context's own when ctx ended during the wait.
base::Result<Spawned> spawnOpenCode(const base::Context& ctx, SpawnOptions opts);

}  // namespace dovrik::sidecar
