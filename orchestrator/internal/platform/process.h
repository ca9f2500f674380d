// Child processes. Every program the orchestrator starts (git, check shells, the coding agent, dev
// servers) goes through here, so that none of them outlives us or leaves helpers behind:
//
//  - a program is started from an argument vector, never through a shell; callers that really
//    mean to run a shell command line (checks, dev servers) say so with ShellArgv;
//  - standard input is /dev/null unless the caller asks for a pipe;
//  - each child leads a process group of its own and gets SIGKILL when the orchestrator dies;
//  - stopping a child stops its whole group, so grandchildren that still hold an output pipe end
//    with it and readers never hang on them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace dovrik::platform {

enum class Output {
  kMerged,    // standard output and standard error share one pipe, in arrival order
  kSeparate,  // one pipe each
  kDiscard,   // both go to /dev/null
};

struct Command {
  // argv[0] names the program: a path when it holds a '/', else a name looked up on the
  // orchestrator's own PATH (not the one in env), skipping relative PATH entries.
  std::vector<std::string> argv;
  // "NAME=value" entries; nullopt passes the orchestrator's own environment.
  std::optional<std::vector<std::string>> env;
  // Working folder; empty keeps the orchestrator's.
  std::string dir;
  Output output = Output::kMerged;
  // A writable pipe on the child's standard input instead of /dev/null.
  bool stdin_pipe = false;
  // Every process the program starts ends with it, wherever it moved (another group or session,
  // a dropped variable): the child is then a keeper that runs the program below itself, adopts
  // its orphans, and kills all that is left when the program ends, when the child gets SIGTERM,
  // or when the orchestrator dies.
  bool keep_descendants = false;
  // The program and all it starts cannot connect to the abstract unix sockets of the session (the
  // display's, the session bus's), where the kernel can tell them apart (Linux 6.12 and later);
  // elsewhere this changes nothing. For the work folder's code that must share the machine's
  // network.
  bool scope_abstract_sockets = false;
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  int code = -1;   // 0..255 when it exited
  int signal = 0;  // the killing signal, 0 when it exited
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 1" or "signal: killed".
  std::string String() const;
};

// The program's full path: argv[0] as it is when it holds a '/', else the first executable regular
// file of that name in PATH. Errors: "exec: %q: executable file not found in $PATH".
base::Result<std::string> LookPath(std::string_view name);

// The argument vector that runs one command line with the system shell ("/bin/sh -c line").
std::vector<std::string> ShellArgv(std::string_view line);

struct RunResult;

// One started child. Destroying a Child that has not been waited for kills its group and reaps it.
class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Errors: "start %s: %s" with the program and the reason (not found, not executable, bad dir).
  static base::Result<std::unique_ptr<Child>> Start(const Command& cmd);

  pid_t pid() const { return pid_; }
  // Pipe ends the caller may read (or write, for stdin); -1 when the stream is not piped. The Child
  // owns them; Close* hands back nothing and may be called at any time.
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  int stdin_fd() const { return in_fd_; }
  void CloseStdin();

  // Sends sig to every process of the child's group; quiet once the group is gone.
  void SignalGroup(int sig);
  void Kill() { SignalGroup(SIGKILL); }

  // Waits until the child exits or timeout passes (nullopt: no limit). On exit the rest of its
  // group is killed and the child is reaped; the answer is then the exit status, and stays so on
  // later calls. nullopt when the time ran out.
  std::optional<ExitStatus> Wait(std::optional<std::chrono::steady_clock::duration> timeout);
  bool Exited() const { return status_.has_value(); }

 private:
  friend base::Result<RunResult> Run(const base::Context&, const Command&, std::size_t);
  Child() = default;
  // Non-blocking: true once the leader has exited (without reaping it).
  bool leaderExited();
  void reap();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  std::optional<ExitStatus> status_;
};

struct RunResult {
  ExitStatus status;
  std::string out;  // with Output::kMerged everything is here
  std::string err;
  bool out_truncated = false;  // more than max_output bytes came; the rest was read and dropped
  bool err_truncated = false;
  bool killed = false;  // ended by the context
};

// Starts the command, collects its output until the child exits, and returns how it ended. The end
// of ctx kills the whole group. When the child exits, what is left of its group is killed too, and
// the pipes are read until they close (at most a short grace for a process that left the group).
// Errors only when the program cannot be started.
base::Result<RunResult> Run(const base::Context& ctx, const Command& cmd,
                            std::size_t max_output = 8u << 20);

}  // namespace dovrik::platform
