// The coding agent as a supervised local server: started on a free loopback port with a fresh
// password, awaited until it serves, restarted a bounded number of times when it ends on its own,
// and stopped by the engine build's cleanup.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "harness/opencode/opencode.h"
#include "platform/process.h"
#include "sidecar/process.h"

namespace dovrik::sidecar {

inline constexpr int kMaxRestarts = 5;
inline constexpr auto kReadyLimit = std::chrono::seconds(20);
// How long a start is awaited in the background before it counts as failed, until the agent has
// served once: a busy machine can take well over kReadyLimit to bring it up.
inline constexpr auto kSlowReadyLimit = std::chrono::minutes(2);
// A code task's answer when the agent could not be brought up at all.
inline constexpr std::string_view kNotStartedText =
    "코딩 에이전트(OpenCode)를 시작하지 못했어요 — 설정을 한 번 저장하거나 앱을 다시 시작하면 "
    "다시 시도해요";

struct SpawnOptions {
  std::string program;         // the agent program's path
  std::string work_folder;     // its working folder
  std::string producer_model;  // "provider/model"; empty or without "/" sets nothing
  // Further "NAME=value" entries after the scrubbed environment; empty ones are skipped.
  std::vector<std::string> extra_env;

  // For tests: the base environment (default: the orchestrator's, scrubbed of secrets), the unit
  // of the restart delays (2, 4, 8, 16, 16 units), the readiness limit and the log.
  std::optional<std::vector<std::string>> base_env;
  std::chrono::milliseconds delay_unit = std::chrono::seconds(1);
  std::chrono::milliseconds ready_limit = kReadyLimit;
  std::chrono::milliseconds slow_ready_limit = kSlowReadyLimit;
  std::function<void(std::string_view)> log;
  // Tests only: called on the supervisor's thread with a restarted process's id, after it started
  // and before it may become the current one.
  std::function<void(pid_t)> restart_started_for_tests;
};

// One start of the agent and its restarts.
class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  // Sets the stopped flag and kills the current process; returns without waiting for its end.
  void Stop();
  // False once the supervisor has given up after its restarts: the agent is gone for good.
  bool Live() const;
  // Whether an agent process has served since the start (it may be restarting now).
  bool Served() const;
  // Waits until an agent process has served: no error then; the context's error when ctx ends
  // first; kNotStartedText once the supervisor ended without one (given up or stopped), or gave
  // up later.
  base::Status AwaitServing(const base::Context& ctx) const;
  // The current process id (the last one that served).
  pid_t Pid() const;
  int Restarts() const;
  // Fires when the supervisor thread has ended (stopped, interrupted or given up).
  const base::Event& Ended() const { return ended_; }

  struct Setup;
  explicit Supervisor(std::shared_ptr<Setup> setup);
  // Starts the supervising thread over the process that just became ready.
  void Begin(std::shared_ptr<AgentProcess> first);
  // Starts the supervising thread over a first start that did not serve in time: the process
  // that is still coming up (none when it could not be started, why saying so) is awaited up
  // to the slow limit, then restarted by the usual rules.
  void BeginStarting(std::shared_ptr<AgentProcess> slow, std::string why);

 private:
  void run(std::shared_ptr<AgentProcess> proc);
  void runStarting(std::shared_ptr<AgentProcess> slow, std::string why);
  // Restarts after an end (end_text as the log shows it) until a process serves; none when the
  // supervisor gave up or was stopped.
  std::shared_ptr<AgentProcess> restart(const std::string& end_text);
  void served(const std::shared_ptr<AgentProcess>& proc);
  bool stopping() const;
  void log(std::string line) const;

  std::shared_ptr<Setup> setup_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  bool dead_ = false;
  bool served_ = false;
  int restarts_ = 0;
  std::shared_ptr<AgentProcess> current_;
  base::Event served_event_;
  base::Event ended_;
};

struct Spawned {
  std::shared_ptr<harness::opencode::OpenCode2Client> client;
  std::shared_ptr<Supervisor> supervisor;
  std::function<void()> stop;  // the build's cleanup
};

base::Result<int> pickFreePort();
// 24 random bytes as 48 lowercase hexadecimal characters.
base::Result<std::string> newSidecarPassword();

// The agent's environment: base, then the non-empty extra entries, then the password under both
// names the agents read; of two entries naming one variable (without regard to case) the later
// one stays, in its place.
std::vector<std::string> agentEnviron(const std::vector<std::string>& base,
                                      const std::vector<std::string>& extra,
                                      const std::string& password);

// Waits until the agent serves: no error once it does; the context's error when ctx ended first;
// otherwise "timeout after <limit>: <cause>". A process that ends meanwhile ends the wait at once.
base::Status waitForOpenCode(const base::Context& ctx, harness::opencode::OpenCode2Client& client,
                             std::chrono::milliseconds limit, const AgentProcess* process);

// Starts the agent and its supervisor. An agent that does not serve within the readiness limit,
// or cannot be started, is brought up in the background (Supervisor::Served tells when it is);
// errors are only "free port: …", "sidecar password: …", the client's construction error and the
// context's own when ctx ended during the wait.
base::Result<Spawned> spawnOpenCode(const base::Context& ctx, SpawnOptions opts);

}  // namespace dovrik::sidecar
