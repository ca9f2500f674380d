#include "platform/thread_stacks.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace dovrik::platform {
namespace {

constexpr int kMaxFrames = 48;
constexpr int kMaxThreads = 512;

struct Slot {
  std::atomic<pid_t> tid{0};  // 0: free; set once the frames are in
  void* frames[kMaxFrames];
  int depth = 0;
};

std::array<Slot, kMaxThreads> g_slots;
std::atomic<int> g_next{0};

int StackSignal() { return SIGRTMIN + 3; }

// Runs on the interrupted thread: its stack goes into a slot of its own. backtrace was called once
// before any signal was sent, so it allocates nothing here.
void RecordStack(int) {
  int saved = errno;
  int i = g_next.fetch_add(1);
  if (i < kMaxThreads) {
    Slot& s = g_slots[static_cast<std::size_t>(i)];
    s.depth = ::backtrace(s.frames, kMaxFrames);
    s.tid.store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_release);
  }
  errno = saved;
}

std::vector<pid_t> Threads() {
  std::vector<pid_t> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') {
        out.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
      }
    }
    ::closedir(d);
  }
  return out;
}

std::string ThreadName(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  std::getline(in, name);
  return name;
}

// A frame as whoever reads the log can follow it: the function's name as written in the source
// (demangled) and the offset into it, with the file it lies in; where no symbol names it (a
// function local to its file), the file and the offset into it, which addr2line turns into a line.
std::string DescribeFrame(void* frame) {
  Dl_info info{};
  if (::dladdr(frame, &info) == 0 || info.dli_fname == nullptr) {
    return fmt::format("{}", fmt::ptr(frame));
  }
  const char* file = std::strrchr(info.dli_fname, '/');
  file = file != nullptr ? file + 1 : info.dli_fname;
  const auto at = reinterpret_cast<std::uintptr_t>(frame);
  if (info.dli_sname == nullptr || info.dli_saddr == nullptr) {
    return fmt::format("{}(+{:#x}) [{}]", file,
                       at - reinterpret_cast<std::uintptr_t>(info.dli_fbase), fmt::ptr(frame));
  }
  int status = -1;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  return fmt::format("{}+{:#x} ({})", name, at - reinterpret_cast<std::uintptr_t>(info.dli_saddr),
                     file);
}

void AppendFrames(std::string& out, void* const* frames, int depth) {
  for (int i = 0; i < depth; ++i) out += fmt::format("  #{} {}\n", i, DescribeFrame(frames[i]));
}

}  // namespace

std::string AllThreadStacks(std::chrono::milliseconds wait) {
  // One dump at a time: the slots are shared.
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  for (auto& s : g_slots) s.tid.store(0);
  g_next.store(0);

  void* own[kMaxFrames];
  int own_depth = ::backtrace(own, kMaxFrames);
  struct sigaction sa {};
  sa.sa_handler = RecordStack;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  // Left in place afterwards: a late answer must find the handler, not the signal's default end.
  ::sigaction(StackSignal(), &sa, nullptr);

  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  const pid_t pid = ::getpid();
  std::vector<pid_t> others;
  for (pid_t tid : Threads()) {
    if (tid != self && ::syscall(SYS_tgkill, pid, tid, StackSignal()) == 0) others.push_back(tid);
  }
  auto until = std::chrono::steady_clock::now() + wait;
  auto answered = [&] {
    int n = 0;
    for (const auto& s : g_slots) n += s.tid.load(std::memory_order_acquire) != 0 ? 1 : 0;
    return n;
  };
  while (answered() < static_cast<int>(others.size()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::string out = fmt::format("thread {} ({}), writing this:\n", self, ThreadName(self));
  AppendFrames(out, own, own_depth);
  for (pid_t tid : others) {
    out += fmt::format("thread {} ({}):\n", tid, ThreadName(tid));
    bool found = false;
    for (const auto& s : g_slots) {
      if (s.tid.load(std::memory_order_acquire) == tid) {
        AppendFrames(out, s.frames, s.depth);
        found = true;
        break;
      }
    }
    if (!found) out += "  (did not answer)\n";
  }
  // A late answer after this point only writes into a slot nobody reads.
  return out;
}

}  // namespace dovrik::platform
