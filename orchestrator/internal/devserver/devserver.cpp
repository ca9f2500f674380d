/*
 * Starts development servers as child processes, waits for each one's port to answer, keeps the
 * tail of its output and ends its process tree on request. Manager::Start reserves the name and
 * port and hands over to startNew, which runs one thread per output stream, one that reaps the
 * leader and, once the port answers, one that drops the entry when the server ends. Impl::mu
 * guards the registry, Process::mu signalling and reaping, and persist_mu the writing of the
 * record; persist_mu is taken before mu. ReapOrphans belongs before the first Start, since it ends
 * the processes in the record.
 */
#include "devserver/devserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/event.h"
#include "base/file.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/owned_fd.h"
#include "base/utf8.h"
#include "devserver/ownership.h"
#include "platform/environ.h"
#include "platform/process.h"
#include "workspace/confine.h"

namespace dovrik::devserver {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRecordFile = "devservers.json";
// A line longer than this is kept cut; reading goes on so the server never blocks on a full pipe.
constexpr std::size_t kMaxLine = RingLog::kMaxLineBytes;
// How many of the newest output lines go into the error of a failed start.
constexpr std::size_t kFailureLines = 15;
// Pause between two port probes; the server's exit cuts it short, see waitForPort.
constexpr auto kPortPoll = 250ms;
constexpr auto kPortDial = 400ms;
constexpr auto kExitWait = 5s;
// After a failed start is killed, how long its last output may take to arrive.
constexpr auto kDrainWait = 2s;
// ReapOrphans reads the record under this limit (1 << 20 = 1,048,576 bytes) and leaves the file
// alone when the read fails.
constexpr std::int64_t kMaxRecordFile = 1 << 20;

// One started process: the child, and who may signal it. Signals go out only while the leader is
// unreaped, so its group number cannot have passed to someone else.
struct Process {
  // Signals and reaping both run under this lock, so a signal either goes out before the leader is
  // reaped or is held back by the Exited check.
  std::mutex mu;
  std::unique_ptr<platform::Child> child;
  // Filled in by startNew before any thread is started, which is why watch and finishStop read it
  // without the lock.
  Mark mark;
  base::Event done;  // the leader exited and was reaped
  // Fired when the two streams end; a failed start waits for both so that its error can show the
  // last output.
  base::Event out_done, err_done;

  // Runs on a thread of its own until the leader exits. The long wait happens outside mu: blocking
  // in child->Wait under the lock from the start would shut out requestStop for as long as the
  // server lives.
  void watch() {
    siginfo_t si;
    for (;;) {
      std::memset(&si, 0, sizeof si);
      // WNOWAIT leaves the exited leader a zombie, so its pid stays taken until the reaping below,
      // which is done under the lock.
      int rc = ::waitid(P_PID, static_cast<id_t>(mark.leader), &si, WEXITED | WNOWAIT);
      if (rc == 0 || errno != EINTR) break;
    }
    {
      std::lock_guard lock(mu);
      // Reaping also ends what is left of the group.
      if (!child->Wait(std::chrono::steady_clock::duration::zero())) child->Wait(std::nullopt);
    }
    done.Fire();
  }

  // Asks the server's keeper to end everything below it (the group gets SIGTERM).
  void requestStop() {
    std::lock_guard lock(mu);
    if (!child->Exited()) child->SignalGroup(SIGTERM);
  }

  // `killGroup`: the keeper ends the whole tree; should it not be done in time, the group is
  // killed, and whatever left it but still carries the server's marker.
  void kill() {
    requestStop();
    finishStop();
  }
  // The second half of kill, to be called after requestStop. It stands apart so that StopAll can
  // signal every server first and only then wait.
  void finishStop() {
    if (!done.WaitFor(kExitWait)) {
      std::lock_guard lock(mu);
      if (!child->Exited()) child->Kill();
    }
    // Runs after an orderly exit too, because a process that left the group is not reached by the
    // group's signals.
    KillMarked(mark);
  }
};

// `pump`: lines of one stream into the ring until the stream ends.
void pump(int fd, std::shared_ptr<RingLog> ring, base::Event* finished,
          std::shared_ptr<Process> keep) {
  base::OwnedFd owned(fd);
  std::string line;
  bool skipping = false;  // the rest of an over-long line
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        // Appends only what still fits: with 16,000 bytes held and a part of 1,000, the limit of
        // 16,384 leaves room for 384.
        line.append(part.substr(
            0, kMaxLine - line.size() < part.size() ? kMaxLine - line.size() : part.size()));
      }
      if (nl == std::string_view::npos) {
        // The chunk ended without a newline. A line that has reached the limit is handed over now
        // and its remainder dropped up to the next newline; a shorter one stays in line and is
        // continued by the next read.
        if (!skipping && line.size() >= kMaxLine) {
          ring->add(std::move(line));
          line.clear();
          skipping = true;
        }
        break;
      }
      if (!skipping) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ring->add(std::move(line));
      }
      // A moved-from string has no specified content, so it is emptied explicitly.
      line.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // Output that ends without a newline still counts as a line. While skipping, the cut line is
  // already in the ring.
  if (!skipping && !line.empty()) {
    if (line.back() == '\r') line.pop_back();
    ring->add(std::move(line));
  }
  // The event lives inside the Process that keep holds, so it is still there even if this thread
  // is the last user.
  finished->Fire();
  (void)keep;
}

// Folds rune by rune, not byte by byte, so "É", two bytes in UTF-8, becomes "é" and searches work
// beyond ASCII.
std::string lowered(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    base::AppendRune(out, base::ToLowerRune(base::DecodeRune(s, i, len)));
    i += len;
  }
  return out;
}

}  // namespace

// ---- ring ----

void RingLog::add(std::string line) {
  if (line.size() > kMaxLineBytes) line.resize(kMaxLineBytes);
  std::lock_guard lock(mu_);
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  // Drops the oldest lines until both bounds hold. Sixty-four lines of 16 KiB fill the 1 MiB
  // exactly and stay; one more byte pushes out the first. The newest line alone is far below the
  // bound, so it always survives.
  while (lines_.size() > kMaxLines || bytes_ > kMaxBytes) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
  }
}

std::size_t RingLog::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::vector<std::string> RingLog::tail(std::int64_t n, std::string_view search) const {
  std::vector<std::string> out;
  // Lowered once, before the lock is taken; an empty needle takes every line without lowering any.
  std::string needle = lowered(search);
  std::lock_guard lock(mu_);
  for (const std::string& l : lines_) {
    if (needle.empty() || lowered(l).find(needle) != std::string::npos) out.push_back(l);
  }
  // With five matches and n = 2 the first three are erased; n of zero or less keeps them all.
  if (n > 0 && static_cast<std::size_t>(n) < out.size()) {
    out.erase(out.begin(), out.end() - n);
  }
  return out;
}

// ---- port ----

bool portBusy(std::int64_t port) {
  // Also keeps the 16-bit cast below from wrapping: 65616 would otherwise probe port 80.
  if (port <= 0 || port > 65535) return false;
  base::OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  // The socket is non-blocking, so EINPROGRESS is the normal case; other errors mean that nobody
  // answered.
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.Get(), POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(kPortDial.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // poll wakes for a refused connection as well, so the pending socket error decides: zero means
  // the connection was made.
  return ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

namespace {

// `waitForPort`.
base::Status waitForPort(std::int64_t port, const std::function<bool()>& open,
                         std::chrono::milliseconds limit, const base::Event& done) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The probe comes before the exit and deadline checks, so even a limit of zero gets one try. A
    // given open replaces the loopback probe altogether.
    if (open ? open() : portBusy(port)) return base::Ok();
    if (done.Fired()) return base::Fail(base::Error("프로세스가 종료되었습니다"));
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Fail(
          base::Errorf("{} 안에 포트 {}가 열리지 않았습니다", base::FormatDuration(limit), port));
    }
    // Waiting on the exit event instead of sleeping reports a server that dies early without
    // waiting out the pause.
    done.WaitFor(kPortPoll);
  }
}

// The server's environment: ours without secrets, the entry's own variables over it, and the
// marker that tells its processes apart from everyone else's.
std::vector<std::string> serverEnviron(const std::map<std::string, std::string>& extra,
                                       const std::string& marker) {
  auto nameOf = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> out;
  out.push_back(std::string(kMarkerVar) + "=" + marker);
  for (auto& e : platform::ScrubbedEnviron()) {
    std::string_view name = nameOf(e);
    // An inherited variable gives way when the entry sets the same name, so no name appears twice
    // with two values; an inherited marker would belong to another server.
    if (name == kMarkerVar || extra.contains(std::string(name))) continue;
    out.push_back(std::move(e));
  }
  for (const auto& [k, v] : extra) {
    // A key "A=B" with value "c" would come out as "A=B=c" and set A instead, so such keys are
    // skipped. The marker cannot be replaced from here either.
    if (k.empty() || k == kMarkerVar || k.find('=') != std::string::npos ||
        k.find('\0') != std::string::npos) {
      continue;
    }
    out.push_back(k + "=" + v);
  }
  return out;
}

}  // namespace

// ---- the manager ----

struct Manager::Impl : std::enable_shared_from_this<Manager::Impl> {
  // One registered server. info is complete before the entry enters the map and is not changed
  // afterwards, so holders of the pointer read it without the lock.
  struct Entry {
    ServerInfo info;
    std::shared_ptr<Process> proc;
    std::shared_ptr<RingLog> ring;
    std::shared_ptr<void> network;
  };

  explicit Impl(ManagerOptions o) : opts(std::move(o)) {}

  const ManagerOptions opts;
  mutable std::mutex mu;
  std::condition_variable starting_cv;
  // Names and ports of starts in progress, reserved under mu while startNew runs without it; their
  // release is announced on starting_cv.
  std::set<std::string> starting_names;
  std::set<std::int64_t> starting_ports;
  std::map<std::string, std::shared_ptr<Entry>> servers;
  std::int64_t next_id = 0;
  // Covers taking the snapshot and writing it, so an older list cannot overwrite a newer one.
  std::mutex persist_mu;

  std::string statePath() const {
    if (opts.state_dir.empty()) return "";
    return (std::filesystem::path(opts.state_dir) / kRecordFile).string();
  }

  // Copies the pointers so that callers can signal, wait or write files without holding mu. It
  // locks mu itself, so neither it nor persist may be called with mu held.
  std::vector<std::shared_ptr<Entry>> entries() const {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Entry>> out;
    for (const auto& [id, e] : servers) out.push_back(e);
    return out;
  }

  // `persist`: failures are ignored; the record only helps the next start clean up.
  void persist() {
    if (opts.state_dir.empty()) return;
    std::lock_guard plock(persist_mu);
    base::OrderedJson arr = base::OrderedJson::array();
    std::string now = base::FormatRFC3339Nano(std::chrono::system_clock::now());
    for (const auto& e : entries()) {
      base::OrderedJson o;
      o["name"] = e->info.name;
      o["port"] = e->info.port;
      o["pid"] = e->info.pid;
      o["started"] = now;
      o["start_time"] = e->proc->mark.start_time;
      o["boot_id"] = e->proc->mark.boot_id;
      o["marker"] = e->proc->mark.marker;
      arr.push_back(std::move(o));
    }
    auto text = base::EncodeGo(arr);
    if (!text) return;
    if (!base::EnsureDir(opts.state_dir, 0700)) return;
    (void)base::WriteFileAtomic(statePath(), base::IndentGo(*text), 0600);
  }

  // Launches one process and returns once its port answers. Called without mu, with the name and
  // port reserved by Start; a failure leaves nothing in the registry.
  base::Result<Started> startNew(const std::string& work_folder, const LaunchSpec& spec) {
    // Checked before launching, because a listener that is already there would answer waitForPort
    // and pass for the new server.
    if (portBusy(spec.port)) {
      return base::Fail(base::Errorf(
          "포트 {}가 이미 사용 중입니다. 이 앱이 띄운 서버가 아니므로 직접 확인하거나 다른 "
          "포트로 정의를 수정하세요",
          spec.port));
    }
    std::string dir = work_folder;
    std::string cwd(base::TrimSpace(spec.cwd));
    if (!cwd.empty() && cwd != ".") {
      auto confined = workspace::Confine(work_folder, cwd);
      if (!confined) return base::Fail(base::Wrapf(confined.error(), "cwd"));
      dir = confined->abs;
    }

    auto proc = std::make_shared<Process>();
    proc->mark.marker = NewMarker();
    proc->mark.boot_id = BootID();
    platform::Command cmd;
    cmd.argv.push_back(spec.command);
    cmd.argv.insert(cmd.argv.end(), spec.args.begin(), spec.args.end());
    BoxedServer boxed;
    if (opts.box) {
      auto made = opts.box(work_folder, cmd.argv, dir, spec.port);
      if (!made) {
        return base::Fail(base::Error::WithCause(
            fmt::format("{} 실행 실패: {}", spec.command, made.error().message()), made.error()));
      }
      // The box's network stays in this local until the entry takes it over, so a failed start
      // lets go of it on return.
      boxed = std::move(*made);
      cmd.argv = boxed.argv;
    }
    cmd.env = serverEnviron(spec.env, proc->mark.marker);
    cmd.dir = dir;
    cmd.output = platform::Output::kSeparate;
    // A process that leaves the group and drops the marker still ends with its server.
    cmd.keep_descendants = true;
    // Unboxed (the user let the agent run without the sandbox) it keeps the machine's network,
    // but not the session's sockets where the kernel can tell them apart.
    cmd.scope_abstract_sockets = true;
    auto child = platform::Child::Start(cmd);
    if (!child) {
      return base::Fail(base::Error::WithCause(
          fmt::format("{} 실행 실패: {}", spec.command, child.error().message()), child.error()));
    }
    // watch waits on this number, so it must be set before that thread starts.
    proc->mark.leader = (*child)->pid();
    // Read while the leader is unreaped, so the number is still its own.
    proc->mark.start_time = ProcessStartTime(proc->mark.leader).value_or(0);
    // The pumps get duplicates they own and close themselves, independent of the child object.
    // Close-on-exec keeps them out of servers started later.
    int out_fd = ::fcntl((*child)->stdout_fd(), F_DUPFD_CLOEXEC, 0);
    int err_fd = ::fcntl((*child)->stderr_fd(), F_DUPFD_CLOEXEC, 0);
    proc->child = std::move(*child);
    auto ring = std::make_shared<RingLog>();
    if (out_fd >= 0) {
      std::thread(pump, out_fd, ring, &proc->out_done, proc).detach();
    } else {
      // No pump will run for this stream, so its event is fired here; otherwise a failed start
      // would sit out the drain wait.
      proc->out_done.Fire();
    }
    if (err_fd >= 0) {
      std::thread(pump, err_fd, ring, &proc->err_done, proc).detach();
    } else {
      proc->err_done.Fire();
    }
    std::thread([proc] { proc->watch(); }).detach();

    if (auto st = waitForPort(spec.port, boxed.port_open, opts.port_wait, proc->done); !st) {
      proc->kill();
      // One deadline for both streams: together they delay the error by at most 2 s, not 2 s each.
      auto until = std::chrono::steady_clock::now() + kDrainWait;
      proc->out_done.WaitUntil(until);
      proc->err_done.WaitUntil(until);
      auto lines = ring->tail(kFailureLines, "");
      std::string shown;
      for (const auto& l : lines) shown += (shown.empty() ? "" : "\n") + l;
      if (lines.empty()) shown = "(출력 없음)";
      return base::Fail(base::Error::WithCause(
          fmt::format("{}\n최근 로그:\n{}", st.error().message(), shown), st.error()));
    }

    auto entry = std::make_shared<Entry>();
    entry->proc = proc;
    entry->ring = ring;
    entry->network = std::move(boxed.network);
    entry->info = {.name = spec.name, .port = spec.port, .pid = proc->mark.leader};
    {
      std::lock_guard lock(mu);
      // Counts up and is never reset, so an old id cannot come to mean a newer server.
      entry->info.id = fmt::format("dev-{}", ++next_id);
      servers[entry->info.id] = entry;
    }
    // Held weakly, so a server that is still running does not keep the manager's state alive.
    std::weak_ptr<Impl> weak = shared_from_this();
    std::thread([weak, entry] {
      entry->proc->done.Wait();
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mu);
        auto it = self->servers.find(entry->info.id);
        // Stop and StopAll may have removed the entry already; they write the record themselves.
        if (it == self->servers.end() || it->second != entry) return;
        self->servers.erase(it);
      }
      self->persist();
    }).detach();
    // The server may have ended by now and its watcher written first. Each write takes a fresh
    // snapshot, so the order does not matter.
    persist();
    return Started{.server = entry->info, .reused = false};
  }
};

Manager::Manager(ManagerOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Manager::~Manager() { StopAll(); }

std::string Manager::statePath() const { return impl_->statePath(); }

base::Result<Manager::Started> Manager::Start(const std::string& work_folder,
                                              const LaunchSpec& spec) {
  auto& d = *impl_;
  std::unique_lock lock(d.mu);
  for (;;) {
    // Looked at again after each wait, so a caller that waited for a start of the same name gets
    // that server as reused. Only the name counts: a changed port or command does not start a
    // second one.
    for (const auto& [id, e] : d.servers) {
      if (e->info.name == spec.name) return Started{.server = e->info, .reused = true};
    }
    if (!d.starting_names.contains(spec.name) && !d.starting_ports.contains(spec.port)) break;
    d.starting_cv.wait(lock);
  }
  d.starting_names.insert(spec.name);
  d.starting_ports.insert(spec.port);
  // Starting can take as long as port_wait, and lookups and stops of other servers must go on
  // meanwhile.
  lock.unlock();
  auto started = d.startNew(work_folder, spec);
  lock.lock();
  d.starting_names.erase(spec.name);
  d.starting_ports.erase(spec.port);
  // Wakes all, since waiters may want different names or ports. After a failed start, one of them
  // makes its own attempt.
  d.starting_cv.notify_all();
  return started;
}

base::Status Manager::Stop(std::string_view id) {
  auto& d = *impl_;
  std::shared_ptr<Impl::Entry> e;
  {
    std::lock_guard lock(d.mu);
    auto it = d.servers.find(std::string(id));
    if (it == d.servers.end()) {
      return base::Fail(base::Errorf("실행 중인 서버가 아닙니다: {}", id));
    }
    e = it->second;
    // Removed before the kill, so the server can no longer be looked up or reused while it is
    // going down.
    d.servers.erase(it);
  }
  e->proc->kill();
  // finishStop can return right after a forced kill; this leaves time for the leader to be reaped.
  e->proc->done.WaitFor(kExitWait);
  d.persist();
  return base::Ok();
}

void Manager::StopAll() {
  auto& d = *impl_;
  auto all = d.entries();
  // All are signalled before any is waited for, so they wind down together: three servers needing
  // 3 s each take about 3 s, not 9.
  for (const auto& e : all) e->proc->requestStop();
  for (const auto& e : all) e->proc->finishStop();
  {
    std::lock_guard lock(d.mu);
    d.servers.clear();
  }
  d.persist();
}

void Manager::ReapOrphans() {
  std::string path = statePath();
  if (path.empty()) return;
  auto text = base::ReadFileLimited(path, kMaxRecordFile);
  if (!text) return;
  auto parsed = base::ParseOrderedJson(*text);
  if (!parsed || !parsed->is_array()) return;
  for (const auto& rec : *parsed) {
    if (!rec.is_object()) continue;
    // A missing field or one of another type reads as 0, and as "" in str, so a damaged entry does
    // not stop the loop.
    auto num = [&](const char* k) -> std::int64_t {
      auto it = rec.find(k);
      return it != rec.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
    };
    auto str = [&](const char* k) -> std::string {
      auto it = rec.find(k);
      return it != rec.end() && it->is_string() ? it->get<std::string>() : "";
    };
    Mark m;
    m.leader = static_cast<pid_t>(num("pid"));
    m.start_time = static_cast<std::uint64_t>(num("start_time"));
    m.boot_id = str("boot_id");
    m.marker = str("marker");
    // Zero or a negative number names no single process. Whether the others are really ours is
    // left to KillMarked, which gets the whole mark.
    if (m.leader > 0) KillMarked(m);
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::optional<ServerInfo> Manager::get(std::string_view id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->servers.find(std::string(id));
  if (it == impl_->servers.end()) return std::nullopt;
  return it->second->info;
}

std::optional<ServerInfo> Manager::running(std::string_view name) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& [id, e] : impl_->servers) {
    // Start registers at most one server per name, so the first match is the only one.
    if (e->info.name == name) return e->info;
  }
  return std::nullopt;
}

std::vector<ServerInfo> Manager::list() const {
  std::vector<ServerInfo> out;
  // Follows the map's text order of ids, so "dev-10" comes before "dev-2".
  for (const auto& e : impl_->entries()) out.push_back(e->info);
  return out;
}

std::optional<std::vector<std::string>> Manager::logs(std::string_view id, std::int64_t n,
                                                      std::string_view search) const {
  std::shared_ptr<RingLog> ring;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->servers.find(std::string(id));
    if (it == impl_->servers.end()) return std::nullopt;
    // Only the pointer is taken under mu; the search runs on the ring's own lock and still works
    // if the server is stopped meanwhile.
    ring = it->second->ring;
  }
  return ring->tail(n, search);
}

}  // namespace dovrik::devserver
