#include "platform/proctree.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "logging/log.h"

namespace dovrik::platform {

namespace {

// An orphan reparented here is a zombie that is not a process-group leader: the process layer
// starts each of its own children as the leader of a new group and reaps them itself, so reaping
// only non-leaders never takes an exit status the process layer is waiting for.
void reapOrphans(pid_t self) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(line.c_str() + close + 2, "%c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    long pid = std::strtol(e->d_name, nullptr, 10);
    if (state != 'Z' || ppid != self || pgrp == pid) continue;
    ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
  }
  ::closedir(proc);
}

}  // namespace

void superviseSelf() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    logging::Printf("proctree: job 생성 실패 — 강제 종료 시 자식이 남을 수 있다: {}",
                    std::strerror(errno));
    return;
  }
  pid_t self = ::getpid();
  std::thread([self] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      reapOrphans(self);
    }
  }).detach();
}

}  // namespace dovrik::platform
