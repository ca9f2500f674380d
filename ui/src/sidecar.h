// The orchestrator child: started beside the shell, its output echoed to our standard error, killed
// when the page installs an update, asked to stop when the shell exits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrik::ui {

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
};

// "[orchestrator] <line>\n": trailing CR/LF removed, bytes that are not UTF-8 shown as U+FFFD.
std::string EchoLine(std::string_view raw);
std::string StreamErrorLine(std::string_view error);
// "[orchestrator] exited with code 0\n", or "[orchestrator] ended by signal 9\n".
std::string ExitLine(const ExitStatus& status);

// Where the orchestrator sits for a shell running from `exe`: beside it, or beside the folder
// above when the shell runs from a folder named "deps".
std::string OrchestratorPathFor(std::string_view exe);
// The same for the running executable.
base::Result<std::string> OrchestratorPath();

// Receives each finished echo line (thread-safe; called from reader threads).
using EchoSink = std::function<void(const std::string&)>;
// Writes each line to standard error in one write.
EchoSink StderrSink();
// The address in an orchestrator's line saying its address is held by another program ("listen
// tcp 127.0.0.1:43117: bind: address already in use"); empty for any other line.
std::string TakenAddressIn(std::string_view line);
// Why the orchestrator ended, from its cause line (base::kCauseLinePrefix), at most
// kMaxCauseBytes and cut at a character; empty for any other line.
inline constexpr std::size_t kMaxCauseBytes = 2000;
std::string FailureCauseIn(std::string_view line);
// Told once the child's end has been collected and its exit line echoed (called from a waiter
// thread).
using ExitFn = std::function<void(const ExitStatus&)>;

// One started child. It runs with no arguments, the inherited environment and working folder,
// three pipes, in our process group, and is killed by the kernel if the shell dies first.
// Destroying the handle closes its standard input but does not kill it.
class Child {
 public:
  static base::Result<std::unique_ptr<Child>> Start(const std::string& path, EchoSink sink,
                                                    ExitFn on_exit = nullptr);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const;
  // Writes all of `bytes` to the child's standard input.
  base::Status Write(std::string_view bytes);
  // SIGKILL unless the child has already been reaped; errors are ignored.
  void Kill();
  // SIGTERM, so that the child ends in order; SIGKILL when it has not ended within `grace`.
  // Returns once its end has been collected (or a short while after the kill).
  void Stop(std::chrono::milliseconds grace);
  // Waits until the child's exit has been collected and echoed; false when the time ran out.
  bool WaitReaped(std::chrono::milliseconds timeout);
  // True once the child's exit has been collected.
  bool Reaped() const;

  struct State;

 private:
  explicit Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Sends sig unless the child has already been reaped (its pid may be another's by then).
  void Signal(int sig);
  std::shared_ptr<State> state_;
};

// The shell's one record of its child: whoever takes the handle out (the stop command, the exit,
// or the shell noticing that the child ended on its own) ends it; the others find it empty. A
// child that ends while its handle is still here ended without being asked.
class SidecarState {
 public:
  void Put(std::unique_ptr<Child> child);
  // Takes the handle out and kills the child; null when there was none.
  std::unique_ptr<Child> TakeAndKill();
  // Takes the handle out; null when there was none.
  std::unique_ptr<Child> Take();
  // Takes the handle out when its child has ended; null when there is none or it still runs.
  std::unique_ptr<Child> TakeIfEnded();

 private:
  std::mutex mu_;
  std::unique_ptr<Child> child_;
};

}  // namespace dovrik::ui
