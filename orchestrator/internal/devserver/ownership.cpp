#include "devserver/ownership.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "base/id.h"
#include "base/owned_fd.h"
#include "base/utf8.h"
#include "platform/proctree.h"

namespace dovrik::devserver {

namespace {

// An environment block larger than this is not one we made; its owner is left alone.
constexpr std::size_t kMaxEnviron = 4u << 20;
// Each round kills what it proved; a tree that keeps forking faster than this is cut off anyway
// by the group kill its server's stop also sends.
constexpr int kMaxRounds = 20;

struct StatLine {
  pid_t pgrp = 0;
  std::uint64_t start_time = 0;
};

std::optional<StatLine> readStat(pid_t pid) {
  auto text = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> f;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (!rest.empty()) {
    auto b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    auto e = rest.find(' ');
    f.push_back(rest.substr(0, e));
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e);
  }
  // f[0] is the state (field 3), so field n is f[n - 3].
  if (f.size() < 20) return std::nullopt;
  StatLine s;
  s.pgrp = static_cast<pid_t>(std::strtol(std::string(f[2]).c_str(), nullptr, 10));
  s.start_time = std::strtoull(std::string(f[19]).c_str(), nullptr, 10);
  return s;
}

bool carries(pid_t pid, std::string_view entry) {
  std::string path = "/proc/" + std::to_string(pid) + "/environ";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  base::OwnedFd owned(fd);
  auto r = base::ReadBounded(fd, kMaxEnviron, path);
  if (!r || r->more) return false;
  std::string_view env = r->bytes;
  while (!env.empty()) {
    auto nul = env.find('\0');
    if (env.substr(0, nul) == entry) return true;
    if (nul == std::string_view::npos) break;
    env.remove_prefix(nul + 1);
  }
  return false;
}

// Kills pid only if, seen through a handle that cannot move to another process, it is proven
// ours; true when it was signalled.
bool killIfOurs(pid_t pid, const Mark& m, const std::string& entry) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  base::OwnedFd owned(pidfd);
  auto st = readStat(pid);
  if (!st) return false;
  bool started_ok =
      pid == m.leader ? st->start_time == m.start_time : st->start_time >= m.start_time;
  if (!started_ok || !carries(pid, entry)) return false;
  if (pidfd >= 0) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
  }
  return ::kill(pid, SIGKILL) == 0;
}

}  // namespace

std::string NewMarker() { return base::RandomHex(16); }

std::optional<std::uint64_t> ProcessStartTime(pid_t pid) {
  auto s = readStat(pid);
  if (!s) return std::nullopt;
  return s->start_time;
}

std::string BootID() {
  auto id = base::ReadFileLimited("/proc/sys/kernel/random/boot_id", 256);
  return id ? std::string(base::TrimSpace(*id)) : std::string();
}

int KillMarked(const Mark& m) {
  if (m.marker.empty() || m.leader <= 0 || m.boot_id.empty() || m.boot_id != BootID()) return 0;
  const std::string entry = std::string(kMarkerVar) + "=" + m.marker;
  int killed = 0;
  for (int round = 0; round < kMaxRounds; ++round) {
    int now = 0;
    for (pid_t pid : platform::OwnProcesses()) {
      if (pid > 1 && killIfOurs(pid, m, entry)) ++now;
    }
    killed += now;
    if (now == 0) break;
  }
  return killed;
}

}  // namespace dovrik::devserver
