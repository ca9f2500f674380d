// One started coding-agent process: its output copied to our standard error, killed when the
// given context ends, and safe to kill from one thread while another waits for its end.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "platform/process.h"

namespace dovrik::sidecar {

class AgentProcess {
 public:
  // Errors come from platform::Child::Start unchanged.
  static base::Result<std::shared_ptr<AgentProcess>> Start(const base::Context& ctx,
                                                           const platform::Command& cmd);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Kills the process and its group; nothing once it has ended.
  void Kill();
  // Holds a value after the process printed something (the copy to standard error saw output).
  const base::ChanPtr<bool>& Printed() const { return printed_; }
  // Fires once the process has ended and been reaped.
  const base::Event& Ended() const { return ended_; }
  // Whether the process has ended, reaped or not: true as soon as the system knows, before
  // Ended() fires.
  bool Exited() const;
  // Blocks until the end.
  platform::ExitStatus Wait();
  std::optional<platform::ExitStatus> Status() const;

 private:
  AgentProcess() = default;
  void watch();

  mutable std::mutex mu_;  // reaping happens only under it, so Kill never hits a reused pid
  std::unique_ptr<platform::Child> child_;
  pid_t pid_ = -1;
  std::optional<platform::ExitStatus> status_;
  base::Event ended_;
  base::ChanPtr<bool> printed_ = base::MakeChan<bool>(1);
  base::Context ctx_ = base::Context::Background();
  std::uint64_t ctx_watch_ = 0;
};

}  // namespace dovrik::sidecar
