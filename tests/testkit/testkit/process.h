// For tests of code that starts processes: whether a process the test cannot wait for has ended.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>

#include "testkit/wait.h"

namespace dovrik::testkit {

// True while pid exists and is not a zombie waiting for whoever adopted it.
inline bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return !(close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z');
}

// True once pid is gone. Waits long, so a kill delivered late on a loaded machine does not fail a
// test.
inline bool Dead(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return WaitUntil([&] { return !Alive(pid); }, limit, std::chrono::milliseconds(20));
}

}  // namespace dovrik::testkit
