#include "platform/proctree.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "logging/log.h"

namespace dovrik::platform {

namespace {

// Our children as the kernel lists them, one list per thread (an orphan is adopted by one of
// our threads); nullopt when the kernel keeps no such lists.
std::optional<std::vector<pid_t>> listedChildren() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return std::nullopt;
  std::vector<pid_t> out;
  bool listed = false;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto text =
        base::ReadFileLimited(std::string("/proc/self/task/") + e->d_name + "/children", 1u << 20);
    if (!text) continue;
    listed = true;
    for (const char* p = text->c_str(); *p != '\0';) {
      char* end = nullptr;
      long pid = std::strtol(p, &end, 10);
      if (end == p) break;
      if (pid > 0) out.push_back(static_cast<pid_t>(pid));
      p = end;
    }
  }
  ::closedir(tasks);
  if (!listed) return std::nullopt;
  return out;
}

struct ProcStat {
  char state = 0;
  long ppid = 0;
  long pgrp = 0;
  // Clock ticks on the processor: its own and those of its children it has reaped.
  unsigned long long ticks = 0;
};

std::optional<ProcStat> procStat(pid_t pid) {
  auto line = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!line) return std::nullopt;
  // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime ...; comm may hold spaces and parentheses.
  std::size_t close = line->rfind(')');
  if (close == std::string::npos || close + 2 >= line->size()) return std::nullopt;
  ProcStat st;
  unsigned long long utime = 0, stime = 0;
  long long cutime = 0, cstime = 0;
  int got = std::sscanf(line->c_str() + close + 2,
                        "%c %ld %ld %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld", &st.state,
                        &st.ppid, &st.pgrp, &utime, &stime, &cutime, &cstime);
  if (got < 3) return std::nullopt;
  if (got == 7) {
    st.ticks = utime + stime + static_cast<unsigned long long>(std::max(0LL, cutime)) +
               static_cast<unsigned long long>(std::max(0LL, cstime));
  }
  return st;
}

// The pid's state and group; nullopt when it cannot be read.
std::optional<std::pair<char, long>> stateOf(pid_t pid) {
  if (auto st = procStat(pid)) return std::pair{st->state, st->pgrp};
  return std::nullopt;
}

}  // namespace

// An orphan adopted here is our child, so only our children are looked at, never every process
// on the machine. The process layer starts each of its own children as the leader of a new group
// and reaps them itself; reaping only non-leaders never takes an exit status it is waiting for.
int ReapOrphans() {
  int reaped = 0;
  if (auto children = listedChildren()) {
    for (pid_t pid : *children) {
      auto st = stateOf(pid);
      if (st && st->first == 'Z' && st->second != pid && ::waitpid(pid, nullptr, WNOHANG) == pid) {
        ++reaped;
      }
    }
    return reaped;
  }
  // Without the lists the kernel names one ended child at a time; a leader's end hides the rest
  // until the process layer reaps it, and a later round gets past it.
  for (;;) {
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    if (::waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid == 0) break;
    const pid_t pid = si.si_pid;
    auto st = stateOf(pid);
    if (!st || st->second == pid || ::waitpid(pid, nullptr, WNOHANG) != pid) break;
    ++reaped;
  }
  return reaped;
}

std::vector<pid_t> OwnProcesses() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    if (pid == self) continue;
    struct stat st;
    if (::fstatat(::dirfd(proc), e->d_name, &st, 0) != 0 || st.st_uid != me) continue;
    out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

void superviseSelf() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    logging::Printf("proctree: job 생성 실패 — 강제 종료 시 자식이 남을 수 있다: {}",
                    std::strerror(errno));
    return;
  }
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      ReapOrphans();
    }
  }).detach();
}

void KillDescendants() {
  const pid_t self = ::getpid();
  const long own_group = ::getpgrp();
  std::vector<std::pair<pid_t, ProcStat>> all;
  for (pid_t pid : OwnProcesses()) {
    if (auto st = procStat(pid)) all.emplace_back(pid, *st);
  }
  // Descendants: the children of self, then theirs, until no new one is found.
  std::vector<pid_t> below = {self};
  for (std::size_t i = 0; i < below.size(); ++i) {
    for (const auto& [pid, st] : all) {
      if (st.ppid == below[i] && std::find(below.begin(), below.end(), pid) == below.end())
        below.push_back(pid);
    }
  }
  for (std::size_t i = 1; i < below.size(); ++i) {
    const pid_t pid = below[i];
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.first == pid; });
    if (it != all.end() && it->second.pgrp > 1 && it->second.pgrp != own_group)
      ::kill(static_cast<pid_t>(-it->second.pgrp), SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

std::optional<std::chrono::milliseconds> TreeCPUTime(pid_t root) {
  auto top = procStat(root);
  if (!top) return std::nullopt;
  std::vector<std::pair<pid_t, ProcStat>> all;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
      if (pid == root) continue;
      if (auto st = procStat(pid)) all.emplace_back(pid, *st);
    }
    ::closedir(proc);
  }
  // The tree's members, found by following parent links down from the root.
  std::vector<pid_t> members = {root};
  unsigned long long ticks = top->ticks;
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (const auto& [pid, st] : all) {
      if (st.ppid == members[i]) {
        members.push_back(pid);
        ticks += st.ticks;
      }
    }
  }
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  return std::chrono::milliseconds(
      static_cast<long long>(ticks * 1000 / static_cast<unsigned long long>(hz)));
}

}  // namespace dovrik::platform
