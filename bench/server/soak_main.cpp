// The orchestrator's resident size under a heavy user's mixed load, for as long as it is asked:
//   - the user: one run at a time, as the window allows: long chats (follow-ups of up to 12
//     messages, each answer about 40 KB streamed in small pieces by a loopback fake provider) and
//     code tasks on the demo producer (a checkpoint every turn), new ones and follow-ups; the
//     oldest conversations are deleted as a user tidies up, so a page's replay stays near 3 MB;
//   - five pages on /ws that take the whole replay, stay a while reading what is sent, and come
//     back (a reload);
//   - pollers: state, settings, file and skill listings and short page visits on connections that
//     are opened and closed as a browser does, a few malformed or unauthorised requests among
//     them.
// Prints the resident size every sample and, at the end, the last and largest size, the slope over
// the last half of the run, and how long a chat message and a code turn took to finish (from the
// request to the run's end), so that runs of two builds can be compared.
//
//   soak_bench [minutes=60] [pollers=12] [orchestrator=the one built beside this]
//
// Goal: at most 40 MB at every five-minute sample of an hour (runs back to back give no quiet
// moment, so memory must go back between runs), flat over the last half hour.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "fake_provider.h"
#include "testkit/net.h"
#include "testkit/tempdir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

const std::string kSoakToken(64, 's');
constexpr int kPages = 5;
constexpr int kChatLength = 12;              // messages in one conversation before a new one
constexpr std::size_t kKeptTasks = 8;        // conversations kept; older ones are deleted
constexpr std::size_t kAnswerBytes = 40000;  // one streamed answer

struct Orchestrator {
  pid_t pid = -1;
  int port = 0;
  int stdin_fd = -1;
};

// The program is copied into the soak's own folder: with no coding agent beside it, code tasks
// run on the demo producer although a model key is set for the chats.
Orchestrator Start(const fs::path& home, const fs::path& program, const std::string& provider) {
  Orchestrator o;
  o.port = dovrik::testkit::FreePort();
  fs::create_directories(home / "config");
  fs::create_directories(home / "work");
  fs::create_directories(home / "bin");
  fs::copy_file(program, home / "bin/orchestrator");
  std::vector<std::string> env = {"HOME=" + home.string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_STATE_HOME=" + (home / "state").string(),
                                  "XDG_CACHE_HOME=" + (home / "cache").string(),
                                  "DOVRIK_ADDR=127.0.0.1:" + std::to_string(o.port),
                                  "DEEPSEEK_API_KEY=sk-soak-0000",
                                  "DEEPSEEK_BASE_URL=" + provider,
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
  std::string bin = (home / "bin/orchestrator").string();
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

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
};

// One request on a fresh connection, read to its end (the server closes after Connection: close).
Answer Exchange(int port, const std::string& request) {
  Answer a;
  int fd = dovrik::testkit::DialLoopback(port);
  if (fd < 0) return a;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return a;
  }
  std::string got;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (got.starts_with("HTTP/1.1 ") && got.size() >= 12) a.status = std::atoi(got.c_str() + 9);
  if (auto head_end = got.find("\r\n\r\n"); head_end != std::string::npos) {
    a.body = got.substr(head_end + 4);
  }
  return a;
}

std::string Request(int port, const std::string& method, const std::string& path,
                    const std::string& body = "", const std::string& token = kSoakToken) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nX-Dovrik-Token: " + token + "\r\nConnection: close\r\n";
  if (!body.empty() || method == "POST") {
    r +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

std::string Get(int port, const std::string& path) { return Request(port, "GET", path); }

// A page on /ws: takes the replay and what follows for `stay`; gives the bytes it read in its
// first two seconds (about the replay).
std::size_t PageVisit(int port, std::chrono::milliseconds stay, const std::atomic<bool>& stop) {
  int fd = dovrik::testkit::DialLoopback(port);
  if (fd < 0) return 0;
  std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Protocol: dovrik.v1, " +
                    kSoakToken + "\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  timeval tv{.tv_sec = 0, .tv_usec = 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[65536];
  const auto began = Clock::now();
  const auto until = began + stay;
  std::size_t first = 0;
  while (Clock::now() < until && !stop) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n > 0 && Clock::now() - began < std::chrono::seconds(2)) {
      first += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return first;
}

// Times of one kind of run, in milliseconds.
struct Durations {
  std::mutex mu;
  std::vector<std::pair<double, double>> runs;  // (minute it ended, ms)
  void Add(double minute, double ms) {
    std::lock_guard lock(mu);
    runs.emplace_back(minute, ms);
  }
  // The median and the 90th percentile of the runs that ended at or after from_minute.
  std::pair<double, double> Spread(double from_minute) {
    std::lock_guard lock(mu);
    std::vector<double> v;
    for (auto [m, ms] : runs) {
      if (m >= from_minute) v.push_back(ms);
    }
    if (v.empty()) return {-1, -1};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 9 / 10]};
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return runs.size();
  }
};

// The user: one run at a time, waiting for each to end (as the window does).
class User {
 public:
  User(int port, Clock::time_point start) : port_(port), start_(start) {}

  void Run(const std::atomic<bool>& stop) {
    std::mt19937 rng(7);
    while (!stop) {
      bool code = rng() % 3 == 0;
      auto began = Clock::now();
      bool ok = code ? codeStep(rng) : chatStep();
      if (!ok) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      if (!waitIdle(stop)) continue;
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      (code ? code_turns : chat_messages).Add(minute(), ms);
      tidy();
      // A person reads what came back before the next message.
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 700));
    }
  }

  Durations chat_messages;
  Durations code_turns;
  std::atomic<long> failures{0};  // 5xx answers, or a run that never ended

 private:
  double minute() const {
    return std::chrono::duration<double, std::ratio<60>>(Clock::now() - start_).count();
  }

  bool post(const std::string& path, const std::string& body, std::string* id) {
    auto a = Exchange(port_, Request(port_, "POST", path, body));
    if (a.status >= 500 || a.status == 0) ++failures;
    if (a.status != 202 && a.status != 200) return false;
    if (id != nullptr) {
      auto j = json::parse(a.body, nullptr, false);
      if (!j.is_object() || !j.contains("task_id")) return false;
      *id = j.value("task_id", "");
    }
    return true;
  }

  bool chatStep() {
    if (chat_.empty() || chat_sent_ >= kChatLength) {
      std::string id;
      json body = {{"kind", "chat"}, {"instruction", "오늘 회의 내용을 정리해 줘. 긴 답이 좋아."}};
      if (!post("/api/tasks", body.dump(), &id)) return false;
      chat_ = id;
      chat_sent_ = 1;
      remember(id);
      return true;
    }
    json body = {{"text", "조금 더 자세히, 예와 함께 이어서 설명해 줘. (" +
                              std::to_string(chat_sent_) + ")"}};
    if (!post("/api/tasks/" + chat_ + "/message", body.dump(), nullptr)) return false;
    ++chat_sent_;
    return true;
  }

  bool codeStep(std::mt19937& rng) {
    if (code_.empty() || rng() % 3 == 0) {
      std::string id;
      json body = {{"instruction", "add a line to the demo file"}, {"mode", "auto"}};
      if (!post("/api/tasks", body.dump(), &id)) return false;
      code_ = id;
      remember(id);
      return true;
    }
    json body = {{"text", "one more line, please"}};
    return post("/api/tasks/" + code_ + "/message", body.dump(), nullptr);
  }

  void remember(const std::string& id) { tasks_.push_back(id); }

  // The oldest conversations go once there are more than kKeptTasks.
  void tidy() {
    while (tasks_.size() > kKeptTasks) {
      std::string id = tasks_.front();
      tasks_.pop_front();
      if (id == chat_) chat_.clear();
      if (id == code_) code_.clear();
      auto a = Exchange(port_, Request(port_, "DELETE", "/api/tasks/" + id));
      if (a.status >= 500 || a.status == 0) ++failures;
    }
  }

  bool waitIdle(const std::atomic<bool>& stop) {
    const auto limit = Clock::now() + std::chrono::minutes(2);
    while (!stop && Clock::now() < limit) {
      auto a = Exchange(port_, Get(port_, "/api/state"));
      if (a.status == 200) {
        auto j = json::parse(a.body, nullptr, false);
        if (j.is_object() && j.value("running_task", "").empty()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!stop) ++failures;
    return false;
  }

  int port_;
  Clock::time_point start_;
  std::string chat_;
  int chat_sent_ = 0;
  std::string code_;
  std::deque<std::string> tasks_;
};

// A request the server must refuse and survive.
std::string Malformed(int port, unsigned pick) {
  switch (pick % 4) {
    case 0:
      return Request(port, "POST", "/api/tasks", R"({"kind":"chat","instruction":)");
    case 1:
      return Request(port, "GET", "/api/state", "", std::string(64, 'x'));
    case 2:
      return "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Dovrik-Token: " + kSoakToken +
             "\r\nContent-Length: nope\r\n\r\n";
    default:
      return Request(port, "POST", "/api/tasks/nope/message", std::string(3000, '{'));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60;
  const int pollers = argc > 2 ? std::atoi(argv[2]) : 12;
  const fs::path program = argc > 3 ? fs::path(argv[3]) : fs::path(ORCHESTRATOR_BIN);

  dovrik::fakes::FakeProvider provider;
  if (!provider.Start()) {
    std::fprintf(stderr, "soak: the fake provider did not start\n");
    return 1;
  }
  dovrik::fakes::ModelReply answer;
  answer.chunk_bytes = 64;
  for (int i = 0; answer.text.size() < kAnswerBytes; ++i) {
    answer.text +=
        "회의 " + std::to_string(i) + "번째 항목: 결정된 내용과 다음 할 일을 정리합니다.\n";
  }
  provider.SetDefault(dovrik::fakes::Reply(answer));

  dovrik::testkit::TempDir home("dovrik-soak-");
  Orchestrator o = Start(home.path, program, provider.BaseURL() + "/v1");
  for (int i = 0; i < 600; ++i) {
    int fd = dovrik::testkit::DialLoopback(o.port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const std::vector<std::string> paths = {"/api/state",  "/api/settings",   "/api/health",
                                          "/api/skills", "/api/mcp/status", "/api/tasks/nope",
                                          "/api/tasks"};
  const auto start = Clock::now();
  std::atomic<bool> stop{false};
  std::atomic<long> requests{0};
  std::atomic<long> server_errors{0};
  std::atomic<std::size_t> largest_replay{0};
  std::vector<std::thread> workers;
  for (int c = 0; c < pollers; ++c) {
    workers.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(c));
      while (!stop) {
        unsigned pick = rng();
        if (pick % 8 == 0) {
          (void)PageVisit(o.port, std::chrono::milliseconds(50 + rng() % 400), stop);
        } else if (pick % 16 == 1) {
          (void)Exchange(o.port, Malformed(o.port, rng()));
        } else {
          auto a = Exchange(o.port, Get(o.port, paths[rng() % paths.size()]));
          if (a.status >= 500) ++server_errors;
        }
        ++requests;
        // A page polls; it does not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  for (int p = 0; p < kPages; ++p) {
    workers.emplace_back([&, p] {
      std::mt19937 rng(100u + static_cast<unsigned>(p));
      while (!stop) {
        auto stay = std::chrono::milliseconds(20000 + rng() % 40000);
        std::size_t replay = PageVisit(o.port, stay, stop);
        std::size_t seen = largest_replay.load();
        while (replay > seen && !largest_replay.compare_exchange_weak(seen, replay)) {
        }
      }
    });
  }
  User user(o.port, start);
  workers.emplace_back([&] { user.Run(stop); });

  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double, std::ratio<60>>(minutes));
  const auto every = std::chrono::seconds(minutes >= 10 ? 60 : 10);
  std::vector<std::pair<double, double>> samples;  // (minutes, MB)
  std::printf("%8s %8s %9s %6s %6s %10s\n", "minute", "rss_mb", "requests", "chats", "code",
              "replay_kb");
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::min<Clock::duration>(every, end - Clock::now()));
    double m = std::chrono::duration<double, std::ratio<60>>(Clock::now() - start).count();
    double mb = ResidentMB(o.pid);
    samples.emplace_back(m, mb);
    std::printf("%8.1f %8.1f %9ld %6zu %6zu %10zu\n", m, mb, requests.load(),
                user.chat_messages.Count(), user.code_turns.Count(), largest_replay.load() >> 10);
    std::fflush(stdout);
    // The fake keeps every request it answered; the soak does not need them.
    provider.Reset();
  }
  stop = true;
  for (auto& w : workers) w.join();

  // Least-squares slope over the second half of the samples, in MB per hour.
  double sx = 0, sy = 0, sxx = 0, sxy = 0, peak = 0;
  std::size_t n = 0;
  for (auto [x, y] : samples) peak = std::max(peak, y);
  for (std::size_t i = samples.size() / 2; i < samples.size(); ++i, ++n) {
    auto [x, y] = samples[i];
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  double slope = n > 1 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) * 60.0 : 0;
  std::printf(
      "last %.1f MB (peak %.1f) after %.1f min with %d pollers and %d pages; slope over the last "
      "half %+.1f MB/h\n",
      samples.empty() ? -1.0 : samples.back().second, peak, minutes, pollers, kPages, slope);
  // The largest of the samples nearest each five-minute mark.
  double five_peak = 0;
  for (auto [x, y] : samples) {
    if (std::abs(x - 5.0 * std::round(x / 5.0)) < 0.6) five_peak = std::max(five_peak, y);
  }
  std::printf("largest at a five-minute mark %.1f MB (goal: at most 40)\n", five_peak);
  auto [chat_med, chat_p90] = user.chat_messages.Spread(0);
  auto [code_med, code_p90] = user.code_turns.Spread(0);
  std::printf(
      "chat messages %zu: median %.0f ms, p90 %.0f ms; code turns %zu: median %.0f ms, "
      "p90 %.0f ms\n",
      user.chat_messages.Count(), chat_med, chat_p90, user.code_turns.Count(), code_med, code_p90);
  std::printf("largest replay %zu KB; 5xx or stuck: %ld from the user, %ld from the pollers\n",
              largest_replay.load() >> 10, user.failures.load(), server_errors.load());

  ::kill(o.pid, SIGTERM);
  int st = 0;
  ::waitpid(o.pid, &st, 0);
  provider.Stop();
  return 0;
}
