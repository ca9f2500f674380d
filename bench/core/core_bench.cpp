// The core under real load, measured from outside on the built program where the figure is about
// the program (keep-alive throughput beside the coding agent's own server, exec to the first
// answer, 50 pages replaying a long history), and in process where the figure is about one call
// (Emit to the /ws frame of real socket clients, Emit while a large Delete runs).
//
// Every figure is run several times and printed as min / median / max. The coding agent's server
// is the peer: OPENCODE_BIN (or third_party's pinned binary) run as `opencode serve` with a
// password, in the same run. Set CORE_BENCH_QUICK=1 for a short smoke run.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/context.h"
#include "base/json.h"
#include "history/store.h"
#include "model/entry.h"
#include "model/records.h"
#include "server/listen.h"
#include "server/server.h"
#include "testkit/net.h"
#include "testkit/tempdir.h"

// Proc's constructor reads this to build the child's environment from the parent's.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace dovrik;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both ends must hold the same value. The built program reads it as a line on stdin and the
// in-process server gets it as an option, while clients send it in a header or as a WebSocket
// subprotocol.
const std::string kToken(64, 'a');
// Written once in main before any benchmark starts, so the threads started later can rely on it
// without a lock.
bool g_quick = false;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Stays at zeros when there were no runs to sum up.
struct Spread {
  double min = 0, median = 0, max = 0;
};

// Takes its argument by value because sorting must not reorder the caller's runs. With an even
// count the median is the upper of the two middle values: four runs sorted as 1, 2, 3, 4 give
// index 2, so 3.
Spread Of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// The n printed at the end counts the runs that gave a figure. Callers leave failed runs out, so a
// low n, or a row of zeros with n=0, shows that some did not finish.
void Report(const std::string& name, const std::vector<double>& runs, const std::string& unit) {
  Spread s = Of(runs);
  std::printf("%-58s %10.2f %10.2f %10.2f  %s (n=%zu)\n", name.c_str(), s.min, s.median, s.max,
              unit.c_str(), runs.size());
  // Stdout is block buffered when it goes to a file or a pipe, so without the flush finished rows
  // would stay unseen while the next long benchmark runs.
  std::fflush(stdout);
}

// Takes the sample at the truncated rank, with no interpolation. For 2000 samples and p = 0.99 the
// rank is 0.99 * 1999 = 1979.01, so index 1979, which leaves 20 slower samples above it.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

int Connect(int port) { return testkit::DialLoopback(port); }

// A keep-alive HTTP/1.1 client as a browser's fetch is: Nagle left on, one request at a time.
class HttpConn {
 public:
  // A failed dial leaves fd_ negative, so callers check ok() before the first RoundTrip. The
  // timeout bounds a single recv, not the whole reply.
  explicit HttpConn(int port, std::chrono::seconds timeout = 30s) : fd_(Connect(port)) {
    if (fd_ < 0) return;
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~HttpConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been reused
  // for another socket.
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Sends req and reads one whole reply; its status, or 0 when the connection failed.
  int RoundTrip(const std::string& req) {
    // The socket blocks, so a short count means the connection broke and the request cannot be
    // completed.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return 0;
    }
    std::size_t head_end;
    // The head may arrive in several pieces, so the search is repeated after each read until the
    // blank line is there.
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    // The status code starts at offset 9, just after "HTTP/1.1 ", and atoi stops at the space
    // behind it.
    int status = std::atoi(buf_.c_str() + 9);
    std::string head = buf_.substr(0, head_end);
    // Header names are case-insensitive, so the searches below run on a lower-cased copy, and the
    // body in buf_ stays as received. The cast to unsigned char matters because tolower is
    // undefined for negative values.
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t body_at = head_end + 4;
    if (auto cl = head.find("content-length:"); cl != std::string::npos) {
      // 15 is the length of "content-length:", and strtoul skips the blank that follows.
      std::size_t n = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
      while (buf_.size() < body_at + n) {
        if (!Fill()) return 0;
      }
      // Exactly one reply is removed, so the next RoundTrip on this connection finds its status
      // line at the front of buf_.
      buf_.erase(0, body_at + n);
      return status;
    }
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
      // Walks the chunks without copying them; at stands on the size line of the next chunk. A
      // line "1a" means 26 data bytes, so at moves to line_end + 2 + 26 + 2, past the line's CRLF,
      // the data and the CRLF after the data.
      std::size_t at = body_at;
      for (;;) {
        std::size_t line_end;
        while ((line_end = buf_.find("\r\n", at)) == std::string::npos) {
          if (!Fill()) return 0;
        }
        std::size_t n = std::strtoul(buf_.c_str() + at, nullptr, 16);
        while (buf_.size() < line_end + 2 + n + 2) {
          if (!Fill()) return 0;
        }
        at = line_end + 2 + n + 2;
        // The zero-sized chunk ends the body. The wait above has already taken in its closing
        // CRLF, so nothing of this reply is left for the next one.
        if (n == 0) break;
      }
      buf_.erase(0, at);
      return status;
    }
    // A reply with neither header is taken to have no body.
    buf_.erase(0, body_at);
    return status;
  }

 private:
  // An orderly close (0) and an error or a timeout (-1) are treated alike: the reply cannot be
  // completed, and RoundTrip returns 0.
  bool Fill() {
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

// A minimal page on /ws: upgrades with the token, then reads unmasked server frames.
class WsClient {
 public:
  // The constructor does the whole upgrade, and a failure at any step leaves fd_ at -1 or below,
  // so ok() tells whether the page is connected.
  WsClient(int port, const std::string& host) : fd_(Connect(port)) {
    if (fd_ < 0) return;
    // The token travels as the second subprotocol offered, after the protocol's own name, where
    // OrchRequest sends it in a header.
    std::string req = "GET /ws HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Protocol: dovrik.v1, " +
                      kToken + "\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      Drop();
      return;
    }
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) return;
    }
    if (!buf_.starts_with("HTTP/1.1 101")) {
      Drop();
      return;
    }
    // The server may send its first frames together with the 101 reply, so only the head is cut
    // off and the bytes behind it stay for Next.
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
  }
  ~WsClient() { Drop(); }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Reads one whole frame; its payload size, or -1 when the connection ended.
  long Next() {
    if (!Need(2)) return -1;
    // The low 7 bits of the second byte hold the length, or 126 or 127 when a longer length field
    // follows. Server frames carry no mask key, so the payload starts right after the length.
    std::size_t len = static_cast<unsigned char>(buf_[pos_ + 1]) & 0x7F, at = 2;
    if (len == 126) {
      if (!Need(4)) return -1;
      // The 16-bit length is big-endian: the bytes 0x01 0x90 give 256 + 144 = 400.
      len = (std::size_t{static_cast<unsigned char>(buf_[pos_ + 2])} << 8) |
            static_cast<unsigned char>(buf_[pos_ + 3]);
      at = 4;
    } else if (len == 127) {
      if (!Need(10)) return -1;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[pos_ + i]);
      at = 10;
    }
    // pos_ moves only once the whole frame is buffered, so it stays on a frame boundary.
    if (!Need(at + len)) return -1;
    pos_ += at + len;
    // Erasing from the front shifts everything behind it, so consumed bytes are dropped only after
    // more than 1 MiB has gathered, which keeps a long replay from paying for that shift at each
    // small frame.
    if (pos_ > (1u << 20)) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    return static_cast<long>(len);
  }
  // Can be called repeatedly: fd_ becomes -1 after the close, so the destructor does not close it
  // again after a failed read.
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool Fill() {
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) {
      Drop();
      return false;
    }
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  // Makes sure that n bytes are buffered from pos_ on. Frames already received can still be read
  // after the connection has ended, because the descriptor is looked at only when bytes are
  // missing.
  bool Need(std::size_t n) {
    while (buf_.size() - pos_ < n) {
      if (fd_ < 0 || !Fill()) return false;
    }
    return true;
  }
  int fd_;
  std::string buf_;
  // Start of the next unread frame within buf_; the bytes before it are consumed and wait to be
  // erased.
  std::size_t pos_ = 0;
};

// A process with a private HOME, spoken to from outside.
class Proc {
 public:
  // argv is taken by value because posix_spawn wants pointers to mutable characters, which the
  // constructor takes from its own copy.
  Proc(std::vector<std::string> argv, std::vector<std::string> env_add, const fs::path& home,
       const std::string& stdin_text) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      // Inherited settings are removed, not just followed by new ones, since with two entries for
      // one name it is up to the child which of them counts. They would also let the developer's
      // own configuration into the figures.
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_") || kv.starts_with("DOVRIK_")) continue;
      env.push_back(kv);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    env.push_back("XDG_STATE_HOME=" + (home / "state").string());
    // Added after the filter, which is how a caller's own DOVRIK_ variables reach the child.
    for (auto& e : env_add) env.push_back(e);
    // These arrays point into the strings of env and argv, so they are filled only once env is
    // complete. A later push_back could move the strings and leave the pointers dangling.
    std::vector<char*> envp, args;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Has to exist before the spawn, because the child changes into it and opens its stderr file
    // in the folder above.
    fs::create_directories(home / "work");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int p[2];
    // Close-on-exec keeps the child from inheriting both pipe ends; the copy that dup2 puts on
    // descriptor 0 does not carry the flag. A child holding the write end would never see the end
    // of its own stdin.
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (home / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, (home / "work").c_str());
    // Taken right before the spawn, so the times WaitAnswer returns include creating the process
    // and loading the program.
    start_ = Clock::now();
    // posix_spawn does not search PATH, and the program is executed after the change of directory,
    // so args[0] has to be an absolute path.
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[0]);
    // The write end stays open until the destructor, so the child does not get an end of file on
    // stdin while it is being measured.
    stdin_ = p[1];
    // The negation is there because GCC still warns about an ignored result when the call is only
    // cast to void.
    if (!stdin_text.empty()) (void)!::write(stdin_, stdin_text.data(), stdin_text.size());
  }
  // Kills without a graceful shutdown and then waits, so the process is gone when the destructor
  // returns. ExecToFirstAnswer and ReplayFifty rely on this to start the next process on the same
  // home.
  ~Proc() {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    ::close(stdin_);
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return start_; }
  // VmRSS or VmHWM in MiB.
  double Mem(const char* key) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      // The key is passed with its colon, and the + 1 steps over the tab behind it. The kernel
      // gives the value in kB, so "VmRSS: 204800 kB" becomes 200 MiB.
      if (line.starts_with(key)) return std::atof(line.c_str() + std::strlen(key) + 1) / 1024.0;
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  Clock::time_point start_;
};

std::string Orchestrator() {
  // The quoted name is an environment variable that overrides the macro of the same name, which
  // the build defines as a string.
  if (const char* b = std::getenv("ORCHESTRATOR_BIN")) return b;
  return ORCHESTRATOR_BIN;
}

// An empty result means there is no peer to compare with. Only the pinned path is checked for
// existence; a path from the environment is used as given.
std::string OpencodeBin() {
  if (const char* b = std::getenv("OPENCODE_BIN")) return b;
  std::string pinned = std::string(CORE_BENCH_SOURCE_DIR) +
                       "/third_party/opencode/node_modules/opencode-linux-x64/bin/opencode";
  return fs::exists(pinned) ? pinned : "";
}

// Polls until GET path with the given headers answers 200; the time from the process start.
std::optional<double> WaitAnswer(const Proc& p, int port, const std::string& req,
                                 Clock::duration limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    // Each attempt opens a new connection, since the port refuses connections until the program
    // listens. The 2 s timeout ends an attempt that connects but gets no answer.
    HttpConn c(port, 2s);
    if (c.ok() && c.RoundTrip(req) == 200) return Ms(Clock::now() - p.started());
    std::this_thread::sleep_for(1ms);
  }
  // Callers leave such a run out of their figures or give up the benchmark.
  return std::nullopt;
}

// HTTP/1.1 keeps a connection open by default, so the same string can be sent over and over on one
// HttpConn.
std::string OrchRequest(int port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nX-Dovrik-Token: " + kToken + "\r\n\r\n";
}

// The user name and password must match the OPENCODE_SERVER_PASSWORD that KeepAlive gives the
// peer, or WaitAnswer never sees a 200.
std::string PeerRequest(int port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Basic " + base::Base64Encode(std::string("opencode:bench-pw")) +
         "\r\n\r\n";
}

// A history of n entries over tasks tasks, written as the store writes it.
void SeedHistory(const fs::path& home, int n, int tasks) {
  // Must stay in step with the XDG_CONFIG_HOME that Proc sets, and with the folder
  // EmitDuringDelete opens.
  fs::path h = home / "config" / "dovrik" / "history";
  fs::create_directories(h / "tasks");
  std::vector<std::string> ids;
  for (int t = 0; t < tasks; ++t) {
    model::Task task;
    // IDs are 32 hex digits counted from 1, so t = 99 ends in 64, which is 100 in hex.
    task.id = fmt::format("{:032x}", t + 1);
    task.kind = model::KindCode;
    task.instruction = "build the thing number " + std::to_string(t);
    task.final_outcome = model::OutcomePending;
    ids.push_back(task.id);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next one is written.
    std::ofstream(h / "tasks" / (task.id + ".json")) << *base::Marshal(task);
  }
  std::ofstream(h / "order.json") << *base::Marshal(ids);
  std::ofstream out(h / "entries.jsonl");
  for (int i = 0; i < n; ++i) {
    model::ActivityPayload p;
    p.kind = "tool-run";
    p.detail = "npm test -- --watch=false (packages/web)";
    p.status = model::ActivityDone;
    p.tool = "bash";
    p.group = "command";
    p.full =
        "cd packages/web && npm test -- --watch=false 2>&1 | tail -n 40 # " + std::string(200, 'x');
    p.duration_ms = 1234 + i;
    p.call_id = "call_" + std::to_string(i);
    // Entries go round the tasks in turn, so with 2 tasks and an even n each holds exactly half,
    // which EmitDuringDelete needs. tasks must be above zero whenever n is.
    auto e = model::NewEntry(ids[static_cast<std::size_t>(i % tasks)], i % 20, model::LaneProducer,
                             model::EntryActivity, p, model::Time::Now());
    out << *model::EncodeEntry(*e) << '\n';
  }
}

// Requests per second over conns keep-alive connections for a fixed time.
double Throughput(int port, int conns, const std::string& req, Clock::duration d) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  // The deadline is fixed before the threads start, so starting them and connecting use up part of
  // the window.
  auto until = Clock::now() + d;
  auto t0 = Clock::now();
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&] {
      HttpConn c(port);
      if (!c.ok()) {
        failed = true;
        return;
      }
      // Counted locally and added to the shared total once at the end, so the threads do not
      // contend for one atomic at each request.
      long n = 0;
      while (Clock::now() < until) {
        if (c.RoundTrip(req) != 200) {
          failed = true;
          break;
        }
        ++n;
      }
      done += n;
    });
  }
  for (auto& t : ts) t.join();
  // A request begun just before the deadline still finishes and is counted, so the rate divides by
  // the time that really passed until the last join, not by d.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) std::fprintf(stderr, "  (some connections failed)\n");
  return static_cast<double>(done.load()) / secs;
}

void KeepAlive() {
  std::printf("\n# keep-alive requests per second (one request in flight per connection)\n");
  int runs = g_quick ? 1 : 3;
  auto dur = g_quick ? 500ms : 2s;
  testkit::TempDir home_dir;
  fs::path home = home_dir.path;
  int port = testkit::FreePort();
  Proc orch({Orchestrator()}, {"DOVRIK_ADDR=127.0.0.1:" + std::to_string(port)}, home,
            kToken + "\n");
  if (!WaitAnswer(orch, port, OrchRequest(port, "/api/health"), 30s)) {
    std::printf("orchestrator did not answer\n");
    return;
  }
  std::optional<Proc> peer;
  int peer_port = testkit::FreePort();
  testkit::TempDir peer_home;
  std::string oc = OpencodeBin();
  if (!oc.empty()) {
    peer.emplace(std::vector<std::string>{oc, "serve", "--port", std::to_string(peer_port),
                                          "--hostname", "127.0.0.1"},
                 std::vector<std::string>{"OPENCODE_SERVER_PASSWORD=bench-pw"}, peer_home.path, "");
    // A peer that does not answer is killed by the reset, and the benchmark goes on with the
    // orchestrator's figures alone.
    if (!WaitAnswer(*peer, peer_port, PeerRequest(peer_port, "/api/health"), 60s)) peer.reset();
  }
  // The request text is built beforehand, so formatting it is no part of the measured loop.
  struct Target {
    std::string name;
    int port;
    std::string req;
  };
  std::vector<Target> targets = {
      {"orchestrator /api/health", port, OrchRequest(port, "/api/health")},
      {"orchestrator /api/state", port, OrchRequest(port, "/api/state")},
  };
  if (peer) {
    targets.push_back(
        {"coding agent /api/health", peer_port, PeerRequest(peer_port, "/api/health")});
    targets.push_back({"coding agent /config", peer_port, PeerRequest(peer_port, "/config")});
  } else {
    std::printf("(coding agent's server not available: no peer figures)\n");
  }
  // The targets are measured one after another at the same connection count, so the rows to be
  // compared come from nearly the same moment.
  for (int conns : {1, 16, 64}) {
    for (const auto& t : targets) {
      (void)Throughput(t.port, conns, t.req, 200ms);  // warm-up
      std::vector<double> v;
      for (int r = 0; r < runs; ++r) v.push_back(Throughput(t.port, conns, t.req, dur));
      Report(fmt::format("{} x{} conns", t.name, conns), v, "req/s");
    }
  }
}

void ExecToFirstAnswer() {
  std::printf("\n# exec -> first authenticated 200 of /api/health\n");
  int runs = g_quick ? 2 : 7;
  struct Case {
    std::string name;
    int entries;
  } cases[] = {{"empty history", 0}, {"100,000 entries over 100 tasks", g_quick ? 20000 : 100000}};
  for (const auto& c : cases) {
    testkit::TempDir home_dir;
    // Seeded once per case and shared by its runs, while each run starts a new process. The empty
    // case does not even have a history folder.
    if (c.entries > 0) SeedHistory(home_dir.path, c.entries, 100);
    std::vector<double> v, state;
    for (int r = 0; r < runs; ++r) {
      int port = testkit::FreePort();
      Proc orch({Orchestrator()}, {"DOVRIK_ADDR=127.0.0.1:" + std::to_string(port)}, home_dir.path,
                kToken + "\n");
      // Both waits count from the start of the process, so the /api/state figure already contains
      // the time to the first health answer.
      if (auto ms = WaitAnswer(orch, port, OrchRequest(port, "/api/health"), 60s)) v.push_back(*ms);
      // The first answer that needs the whole history (it waits for the load).
      if (auto ms = WaitAnswer(orch, port, OrchRequest(port, "/api/state"), 60s)) {
        state.push_back(*ms);
      }
    }
    Report("exec -> first answer, " + c.name, v, "ms");
    Report("exec -> first /api/state (history loaded), " + c.name, state, "ms");
  }
}

void ReplayFifty() {
  int entries = g_quick ? 20000 : 100000;
  int clients = 50;
  std::printf("\n# %d /ws clients replaying %d entries at once (real program)\n", clients, entries);
  int runs = g_quick ? 1 : 3;
  testkit::TempDir home_dir;
  SeedHistory(home_dir.path, entries, 100);
  std::vector<double> base_rss, loaded_rss, peak, after, slowest;
  for (int r = 0; r < runs; ++r) {
    // A process without history gives the base line against which the loaded figure is read.
    testkit::TempDir empty_home;
    int port0 = testkit::FreePort();
    {
      // The inner block ends this process before the loaded one starts, so the two never compete
      // for memory or CPU.
      Proc empty({Orchestrator()}, {"DOVRIK_ADDR=127.0.0.1:" + std::to_string(port0)},
                 empty_home.path, kToken + "\n");
      if (!WaitAnswer(empty, port0, OrchRequest(port0, "/api/health"), 60s)) return;
      std::this_thread::sleep_for(300ms);
      base_rss.push_back(empty.Mem("VmRSS:"));
    }
    int port = testkit::FreePort();
    Proc orch({Orchestrator()}, {"DOVRIK_ADDR=127.0.0.1:" + std::to_string(port)}, home_dir.path,
              kToken + "\n");
    // /api/state answers once the whole history is in memory.
    if (!WaitAnswer(orch, port, OrchRequest(port, "/api/state"), 60s)) return;
    std::this_thread::sleep_for(300ms);
    loaded_rss.push_back(orch.Mem("VmRSS:"));
    // Sized before the threads start, so each thread writes to its own slot and no lock is needed.
    std::vector<double> times(static_cast<std::size_t>(clients), 0);
    std::atomic<int> short_replays{0};
    std::vector<std::thread> ts;
    std::string host = "127.0.0.1:" + std::to_string(port);
    // Taken before the clients start, so a replay's time includes connecting and the upgrade.
    auto t0 = Clock::now();
    for (int i = 0; i < clients; ++i) {
      ts.emplace_back([&, i] {
        WsClient c(port, host);
        int got = 0;
        while (got < entries && c.ok() && c.Next() >= 0) ++got;
        times[static_cast<std::size_t>(i)] = Ms(Clock::now() - t0);
        if (got < entries) ++short_replays;
      });
    }
    for (auto& t : ts) t.join();
    // VmHWM is the kernel's high-water mark for the life of the process, so it can still be read
    // after the clients have left, and loading the history counts towards it too.
    peak.push_back(orch.Mem("VmHWM:"));
    std::this_thread::sleep_for(1s);
    after.push_back(orch.Mem("VmRSS:"));
    slowest.push_back(*std::max_element(times.begin(), times.end()));
    if (short_replays > 0) std::printf("  (%d replays ended early)\n", short_replays.load());
  }
  Report("RSS, empty history, idle", base_rss, "MiB");
  Report("RSS, history loaded, idle", loaded_rss, "MiB");
  Report("peak RSS during the 50 replays", peak, "MiB");
  Report("RSS 1 s after the clients left", after, "MiB");
  Report("slowest of the 50 replays", slowest, "ms");
}

// Emit -> the frame read by the last of n real socket clients, in process.
struct Rig {
  std::shared_ptr<history::Store> store;
  std::shared_ptr<server::Server> server;
  std::shared_ptr<server::Listener> listener;
  base::CancelFunc cancel;
  std::thread serving;

  // The thread captures this, so a Rig has to stay where it was built; its thread member and its
  // own destructor rule out copying and moving.
  explicit Rig(std::shared_ptr<history::Store> s) : store(std::move(s)) {
    server = *server::Server::NewWithBuilder({.store = store, .token = kToken});
    // Port 0 lets the kernel pick a free port, which port() then reads back from the listener's
    // address.
    listener = std::move(*server::listenLocal("127.0.0.1:0"));
    auto [ctx, c] = base::WithCancel(base::Context::Background());
    cancel = c;
    // The context is copied into the lambda, because the local one ends with the constructor while
    // Serve still uses it.
    serving = std::thread([this, ctx = ctx] { (void)server->Serve(ctx, listener); });
  }
  int port() const { return std::stoi(listener->Addr().substr(listener->Addr().rfind(':') + 1)); }
  // The order matters: join waits for Serve to return, which the cancel asks for, and destroying a
  // thread that was not joined would end the program. Then the open connections get up to 5 s to
  // finish.
  ~Rig() {
    cancel();
    serving.join();
    server::WaitConnections(std::chrono::seconds(5));
  }
};

void EmitToFrame() {
  std::printf("\n# Emit -> /ws frame at the last client, p99 per run (in process, real sockets)\n");
  int runs = g_quick ? 1 : 5;
  int emits = g_quick ? 300 : 2000;
  for (int n : {1, 10, 50}) {
    std::vector<double> p99s, p50s;
    for (int r = 0; r < runs; ++r) {
      Rig rig(history::Store::NewMemoryStore());
      // Declared after rig and so destroyed before it, on the early continue too: the sockets are
      // closed by the time the Rig waits for its connections.
      std::vector<std::unique_ptr<WsClient>> clients;
      std::string host = "127.0.0.1:" + std::to_string(rig.port());
      for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<WsClient>(rig.port(), host));
      // A client not yet subscribed would miss the first emits, and its reader would then wait for
      // frames that never come.
      while (rig.store->Subscribers() < static_cast<std::size_t>(n))
        std::this_thread::sleep_for(1ms);
      // One row per client and one column per emit. Each reader writes only to its own row, and
      // the rows are read after the joins, so no lock is needed.
      std::vector<std::vector<Clock::time_point>> got(
          static_cast<std::size_t>(n),
          std::vector<Clock::time_point>(static_cast<std::size_t>(emits)));
      std::vector<std::thread> readers;
      std::atomic<int> broken{0};
      for (int i = 0; i < n; ++i) {
        readers.emplace_back([&, i] {
          auto& mine = got[static_cast<std::size_t>(i)];
          for (int k = 0; k < emits; ++k) {
            if (clients[static_cast<std::size_t>(i)]->Next() < 0) {
              ++broken;
              return;
            }
            mine[static_cast<std::size_t>(k)] = Clock::now();
          }
        });
      }
      auto e = *model::NewEntryRaw(
          "0123456789abcdef0123456789abcdef", 1, model::LaneAssistant, model::EntryAssistantMessage,
          "{\"text\":\"" + std::string(400, 'x') + "\"}", model::Time::Now());
      std::vector<Clock::time_point> sent(static_cast<std::size_t>(emits));
      for (int k = 0; k < emits; ++k) {
        // Taken before the call, so the time spent inside Emit is part of the latency.
        sent[static_cast<std::size_t>(k)] = Clock::now();
        rig.store->Emit(e);
        // Spaces the emits out to at most 2000 a second, so the figure shows the delay of single
        // frames and not the length of a queue.
        std::this_thread::sleep_for(500us);
      }
      for (auto& t : readers) t.join();
      if (broken > 0) {
        std::printf("  (run dropped: %d clients lost their connection)\n", broken.load());
        // A run with a lost client has gaps in its table, so it gives no percentile and the n in
        // the report drops by one.
        continue;
      }
      std::vector<double> lat;
      for (int k = 0; k < emits; ++k) {
        // The latency is that of the slowest client: frames read 0.2, 0.5 and 0.3 ms after the
        // send count as 0.5 ms.
        Clock::time_point last = sent[static_cast<std::size_t>(k)];
        for (int i = 0; i < n; ++i)
          last = std::max(last, got[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)]);
        lat.push_back(Ms(last - sent[static_cast<std::size_t>(k)]));
      }
      p99s.push_back(Percentile(lat, 0.99));
      p50s.push_back(Percentile(lat, 0.50));
      clients.clear();
    }
    Report(fmt::format("Emit -> last of {} clients, p50", n), p50s, "ms");
    Report(fmt::format("Emit -> last of {} clients, p99", n), p99s, "ms");
  }
}

void EmitDuringDelete() {
  int entries = g_quick ? 20000 : 100000;
  std::printf("\n# Emit while Delete of a task holding half of %d entries runs\n", entries);
  int runs = g_quick ? 1 : 3;
  std::vector<double> worst, p99, del_ms, idle_p99;
  for (int r = 0; r < runs; ++r) {
    // Each run seeds a new history, because the Delete takes half of it away.
    testkit::TempDir home_dir;
    SeedHistory(home_dir.path, entries, 2);
    fs::path h = home_dir.path / "config" / "dovrik" / "history";
    auto store = *history::Store::NewPersistentStore(h);
    std::string big = store->TaskIDs().front();
    // The task ID differs from both seeded ones, so the live entries do not belong to the task
    // being deleted.
    auto e = *model::NewEntryRaw("ffffffffffffffffffffffffffffffff", 1, model::LaneAssistant,
                                 model::EntryAssistantMessage, "{\"text\":\"live\"}",
                                 model::Time::Now());
    // Emits on the calling thread until another thread sets stop, and returns the duration of each
    // call.
    auto measure = [&](std::atomic<bool>& stop) {
      std::vector<double> lat;
      while (!stop.load()) {
        auto t0 = Clock::now();
        store->Emit(e);
        lat.push_back(Ms(Clock::now() - t0));
        std::this_thread::sleep_for(200us);
      }
      return lat;
    };
    std::atomic<bool> stop{false};
    // Gives about 300 ms of Emit without a Delete as the base line.
    std::thread idle_stopper([&] {
      std::this_thread::sleep_for(300ms);
      stop = true;
    });
    auto idle = measure(stop);
    idle_stopper.join();
    // Reset only after the join, so the idle stopper can no longer set it and cut the next
    // measurement short.
    stop = false;
    double took = 0;
    // took is written by this thread and read after the join, so it needs no atomic. Setting stop
    // at the end ties the measurement to the length of the Delete.
    std::thread deleter([&] {
      auto t0 = Clock::now();
      (void)store->Delete({big});
      took = Ms(Clock::now() - t0);
      stop = true;
    });
    auto lat = measure(stop);
    deleter.join();
    del_ms.push_back(took);
    idle_p99.push_back(Percentile(idle, 0.99));
    p99.push_back(Percentile(lat, 0.99));
    // The list is empty if the Delete ends before the first Emit, and max_element would then
    // return an end iterator that must not be read.
    worst.push_back(lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end()));
  }
  Report("Emit p99, no Delete running", idle_p99, "ms");
  Report("Delete of the large task", del_ms, "ms");
  Report("Emit p99 while it runs", p99, "ms");
  Report("Emit worst while it runs", worst, "ms");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Only the presence of the variable counts, so setting it to 0 also gives the short run.
  g_quick = std::getenv("CORE_BENCH_QUICK") != nullptr;
  std::string only = argc > 1 ? argv[1] : "";
  if (only == "seed" && argc > 2) {  // a home with the 100,000-entry history, for profiling
    SeedHistory(argv[2], 100000, 100);
    return 0;
  }
  // The widths match those in Report, so a change to one needs the same change in the other.
  std::printf("%-58s %10s %10s %10s\n", "figure", "min", "median", "max");
  // The first argument selects one benchmark by name; without it they run one after another.
  if (only.empty() || only == "keepalive") KeepAlive();
  if (only.empty() || only == "exec") ExecToFirstAnswer();
  if (only.empty() || only == "emit") EmitToFrame();
  if (only.empty() || only == "replay") ReplayFifty();
  if (only.empty() || only == "delete") EmitDuringDelete();
  return 0;
}
