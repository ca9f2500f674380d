// The built orchestrator starting on a long history (100,000 and 1,000,000 entries over 500 and
// 2,000 tasks): the time from the process start until /api/state answers, until a task's whole
// log can be read (GET /api/tasks/{id}/entries), and the resident memory once it has.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "model/entry.h"
#include "model/records.h"
#include "testkit/files.h"
#include "testkit/net.h"
#include "testkit/tempdir.h"

// Writes a made-up history folder once, then for each iteration starts the orchestrator as a child
// on it, polls it over loopback HTTP and ends it with SIGTERM. WriteHistory has to finish before
// the first Launch, and the probed id comes from TaskID as the stored ones do, so the task exists
// on disk. Launch returns the child still running, because its memory is read from /proc before
// Stop reaps it. The time to the first state answer is the benchmark's own time; the rest is
// reported as averaged counters.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace dovrik;

const std::string kToken(64, 'b');

// Zero-padded to 32 hex digits: task 0 ends in b0000, task 499 in b01f3.
std::string TaskID(int t) { return fmt::format("{:032x}", 0xb0000 + t); }

// A typical activity entry: a tool run with a short command line and a few fields.
model::Entry SampleEntry(int i, const std::string& task) {
  model::ActivityPayload p;
  p.kind = "tool-run";
  p.detail = "npm test -- --watch=false (packages/web)";
  p.status = model::ActivityDone;
  p.tool = "bash";
  p.group = "command";
  p.full = "cd packages/web && npm test -- --watch=false 2>&1 | tail -n 40";
  p.duration_ms = 1234 + i;
  p.exit = 0;
  p.lines = 40;
  p.call_id = "call_" + std::to_string(i);
  return *model::NewEntry(task, 1 + i % 20, model::LaneProducer, model::EntryActivity, p,
                          model::Time::Now());
}

// Writes the history folder the program reads: order.json, one file per task, entries.jsonl with
// the tasks' entries interleaved as runs leave them.
void WriteHistory(const fs::path& dir, int tasks, int entries) {
  fs::create_directories(dir / "tasks");
  std::vector<std::string> ids;
  for (int t = 0; t < tasks; ++t) {
    ids.push_back(TaskID(t));
    model::Task task;
    task.id = ids.back();
    task.kind = model::KindCode;
    task.instruction = "build the thing";
    task.mode = model::ModeAuto;
    task.final_outcome = model::OutcomeApproved;
    testkit::WriteFile(dir / "tasks" / (task.id + ".json"), *base::Marshal(task));
  }
  testkit::WriteFile(dir / "order.json", *base::Marshal(ids));
  std::ofstream out(dir / "entries.jsonl", std::ios::binary);
  // Runs of 50 entries of one task at a time.
  for (int i = 0; i < entries; ++i) {
    // With 500 tasks, entry 25,000 is run 500 and falls to task 0 again, so 100,000 entries give
    // each task four separate runs, 200 entries in all.
    out << *model::EncodeEntry(SampleEntry(i, ids[(i / 50) % tasks])) << '\n';
  }
}

// One GET with the token; the status, 0 when nothing answered.
int Get(int port, const std::string& path) {
  int fd = testkit::DialLoopback(port);
  if (fd < 0) return 0;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nX-Dovrik-Token: " + kToken + "\r\nConnection: close\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return 0;
  }
  std::string got;
  char buf[65536];
  // The request asks for Connection: close, so the end of the stream marks the end of the answer.
  // The whole body is read, which puts a log's full transfer into the measured time.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The prefix takes 9 characters and the code the next 3, hence at least 12.
  if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

// A line of /proc/<pid>/status in MiB (VmRSS, VmHWM).
double StatusMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel gives kB: "VmRSS: 51200 kB" becomes 50, as stod skips the leading blanks and
    // stops at the unit.
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// Both times count from just before the spawn, so ready_ms includes state_ms.
struct Started {
  pid_t pid = -1;
  double state_ms = 0;
  double ready_ms = 0;
};

Started Launch(const fs::path& home, int port, const std::string& probe_task) {
  std::vector<std::string> env = {
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_STATE_HOME=" + (home / "state").string(),
      "DOVRIK_ADDR=127.0.0.1:" + std::to_string(port),
      "PATH=/usr/bin:/bin",
  };
  std::vector<char*> envp;
  // These pointers reach into env's strings, so env must stay unchanged until the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int pipefd[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made on 0 by dup2
  // stays open. A write end left in the child would keep its standard input from ever ending.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[0], 0);
  posix_spawn_file_actions_addopen(&fa, 2, (home / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::string bin = ORCHESTRATOR_BIN;
  char* argv[] = {bin.data(), nullptr};
  Started s;
  auto t0 = Clock::now();
  if (posix_spawn(&s.pid, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[0]);
  std::string line = kToken + "\n";
  if (::write(pipefd[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::abort();
  }
  ::close(pipefd[1]);
  auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
  // Get gives 0 while nothing listens yet, so refused connections just mean another try. The pause
  // limits how finely the start is timed.
  while (Get(port, "/api/state") != 200)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  s.state_ms = ms();
  while (Get(port, "/api/tasks/" + probe_task + "/entries") != 200) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  s.ready_ms = ms();
  return s;
}

// Waits for the exit, so two children never share the history folder.
void Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

void BM_StartOnHistory(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  const int entries = static_cast<int>(state.range(1));
  testkit::TempDir home("dovrik-bench-start-");
  // Must match the XDG_CONFIG_HOME that Launch sets.
  WriteHistory(home.path / "config" / "dovrik" / "history", tasks, entries);
  // For both sizes the last task owns the file's final 50 lines, so its log is complete only when
  // the end of the file is loaded.
  const std::string probe = TaskID(tasks - 1);
  double ready = 0, rss = 0, peak = 0;
  for (auto _ : state) {
    int port = testkit::FreePort();
    Started s = Launch(home.path, port, probe);
    state.SetIterationTime(s.state_ms / 1000.0);
    ready += s.ready_ms;
    rss += StatusMiB(s.pid, "VmRSS");
    peak += StatusMiB(s.pid, "VmHWM");
    Stop(s.pid);
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["ready_ms"] = ready / n;
  state.counters["rss_MiB"] = rss / n;
  state.counters["peak_MiB"] = peak / n;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(home.path / "config" / "dovrik" /
                                                                 "history" / "entries.jsonl")) /
                               (1 << 20);
}
// A fixed iteration count spares the library's trial runs, each of which would write the history
// again.
BENCHMARK(BM_StartOnHistory)
    ->Args({500, 100000})
    ->Args({2000, 1000000})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
