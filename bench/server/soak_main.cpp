// The orchestrator's resident size under an hour of mixed concurrent use: pages that connect to
// /ws and go, polls of the state and settings, file and skill listings, on connections that are
// opened and closed as a browser does, from many threads at once. Prints the resident size every
// sample and, at the end, the last size and the slope over the last half of the run.
//
//   soak_bench [minutes=60] [clients=12]
//
// Goal: at most 60 MB after an hour, and no upward slope in the last half hour.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "testkit/net.h"
#include "testkit/tempdir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kSoakToken(64, 's');

struct Orchestrator {
  pid_t pid = -1;
  int port = 0;
  int stdin_fd = -1;
};

Orchestrator Start(const fs::path& home) {
  Orchestrator o;
  o.port = dovrik::testkit::FreePort();
  fs::create_directories(home / "config");
  fs::create_directories(home / "work");
  std::vector<std::string> env = {"HOME=" + home.string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_STATE_HOME=" + (home / "state").string(),
                                  "XDG_CACHE_HOME=" + (home / "cache").string(),
                                  "DOVRIK_ADDR=127.0.0.1:" + std::to_string(o.port),
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[0], 0);
  const std::string log = (home / "stderr").string();
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, (home / "work").c_str());
  std::string bin = ORCHESTRATOR_BIN;
  char* argv[] = {bin.data(), nullptr};
  if (posix_spawn(&o.pid, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[0]);
  o.stdin_fd = pipefd[1];
  std::string line = kSoakToken + "\n";
  if (::write(o.stdin_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    std::abort();
  return o;
}

double ResidentMB(pid_t pid) {
  auto status = dovrik::base::ReadFileLimited("/proc/" + std::to_string(pid) + "/status", 1 << 16);
  if (!status) return -1;
  auto at = status->find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtod(status->c_str() + at + 6, nullptr) / 1024.0;
}

// One request on a fresh connection, read to its end (the server closes after Connection: close).
bool Exchange(int port, const std::string& request) {
  int fd = dovrik::testkit::DialLoopback(port);
  if (fd < 0) return false;
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
  char buf[16384];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
  }
  ::close(fd);
  return ok;
}

std::string Get(int port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nX-Dovrik-Token: " + kSoakToken + "\r\nConnection: close\r\n\r\n";
}

// A page that connects to /ws, takes the replay for a moment and goes.
void PageVisit(int port, std::chrono::milliseconds stay) {
  int fd = dovrik::testkit::DialLoopback(port);
  if (fd < 0) return;
  std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Protocol: dovrik.v1, " +
                    kSoakToken + "\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  timeval tv{.tv_sec = 0, .tv_usec = 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[16384];
  auto until = Clock::now() + stay;
  while (Clock::now() < until) {
    if (::read(fd, buf, sizeof buf) == 0) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 12;
  dovrik::testkit::TempDir home("dovrik-soak-");
  Orchestrator o = Start(home.path);
  for (int i = 0; i < 600; ++i) {
    int fd = dovrik::testkit::DialLoopback(o.port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const std::vector<std::string> paths = {"/api/state",  "/api/settings",   "/api/health",
                                          "/api/skills", "/api/mcp/status", "/api/tasks/nope"};
  std::atomic<bool> stop{false};
  std::atomic<long> requests{0};
  std::vector<std::thread> workers;
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(c));
      while (!stop) {
        if (rng() % 8 == 0) {
          PageVisit(o.port, std::chrono::milliseconds(50 + rng() % 400));
        } else {
          (void)Exchange(o.port, Get(o.port, paths[rng() % paths.size()]));
        }
        ++requests;
      }
    });
  }

  const auto start = Clock::now();
  const auto end = start + std::chrono::minutes(minutes);
  const auto every = std::chrono::seconds(minutes >= 10 ? 60 : 10);
  std::vector<std::pair<double, double>> samples;  // (minutes, MB)
  std::printf("%8s %10s %10s\n", "minute", "rss_mb", "requests");
  while (Clock::now() < end) {
    std::this_thread::sleep_for(every);
    double m = std::chrono::duration<double, std::ratio<60>>(Clock::now() - start).count();
    double mb = ResidentMB(o.pid);
    samples.emplace_back(m, mb);
    std::printf("%8.1f %10.1f %10ld\n", m, mb, requests.load());
    std::fflush(stdout);
  }
  stop = true;
  for (auto& w : workers) w.join();

  // Least-squares slope over the second half of the samples, in MB per hour.
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  std::size_t n = 0;
  for (std::size_t i = samples.size() / 2; i < samples.size(); ++i, ++n) {
    auto [x, y] = samples[i];
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  double slope = n > 1 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) * 60.0 : 0;
  std::printf("last %.1f MB after %d min of %d clients; slope over the last half %+.1f MB/h\n",
              samples.empty() ? -1.0 : samples.back().second, minutes, clients, slope);

  ::kill(o.pid, SIGTERM);
  int st = 0;
  ::waitpid(o.pid, &st, 0);
  return 0;
}
