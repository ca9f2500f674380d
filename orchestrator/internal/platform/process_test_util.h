// For tests of code that starts processes: whether a process the test cannot wait for has ended.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace dovrik::platform::testing {

// True once pid is gone or only a zombie waiting for whoever adopted it. Polls for a long time so
// that a loaded machine delivering a kill late does not fail a test.
inline bool Dead(pid_t pid) {
  using Clock = std::chrono::steady_clock;
  for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
  }
  return false;
}

}  // namespace dovrik::platform::testing
