// The serving loop: one thread accepts, one thread per connection reads requests and writes
// replies. Many routes block for long (rebuilds, questions to the user, relays), so a connection
// never waits on another.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "base/thread_start.h"
#include "engine/engine.h"
#include "history/store.h"
#include "logging/log.h"
#include "server/conn.h"
#include "server/peer_watch.h"
#include "server/server.h"

namespace dovrik::server {

using namespace internal;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// A body the route did not read is skipped when it is small; a larger one ends the connection.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
constexpr auto kShutdownGrace = std::chrono::seconds(3);
// A request head must arrive whole within this time from when the server starts waiting for it.
constexpr auto kHeadDeadline = std::chrono::seconds(10);
// A kept-alive connection may sit idle this long before its next request starts.
constexpr auto kIdleLimit = std::chrono::seconds(120);
// A request body must keep coming: it gets this long in all, and never waits longer than
// kBodyStall for its next bytes. Loopback carries the largest body we take in well under either.
constexpr auto kBodyDeadline = std::chrono::seconds(60);
constexpr std::chrono::milliseconds kBodyStall = std::chrono::seconds(15);
// Connections that have not yet sent a whole request head; past this many the oldest is cut, so
// clients that connect and say nothing cannot hold every thread while the page is refused.
constexpr std::size_t kMaxWaitingConns = 64;
// A client that opens connections without end must not exhaust the threads and memory of the
// process: kMaxConnections bounds them.
constexpr std::size_t kMaxConns = kMaxConnections;

// Connection threads outlive Serve for a moment at shutdown; the process waits for them briefly.
std::mutex g_live_mu;
std::condition_variable g_live_cv;
int g_live = 0;

void LiveAdd() {
  std::lock_guard lock(g_live_mu);
  ++g_live;
}

// For a thread that was counted but could not be started.
void LiveUndo() {
  std::lock_guard lock(g_live_mu);
  --g_live;
  g_live_cv.notify_all();
}

void LiveDone() {
  // The calling thread ends here. What OpenSSL keeps for it (the random generator behind an id or a
  // file write) goes now, while the library stands: left to the thread's own exit it can come after
  // the process has begun to end and torn the library down, and it is then leaked.
  OPENSSL_thread_stop();
  std::lock_guard lock(g_live_mu);
  --g_live;
  g_live_cv.notify_all();
}

bool IsBodyless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

class BeastWriter : public ResponseWriter {
 public:
  BeastWriter(tcp::socket& sock, bool head, bool keep_alive)
      : sock_(sock), head_(head), keep_alive_(keep_alive) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
  }

  bool Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return false;
    if (IsBodyless(status_) || head_) return true;
    body_.append(data);
    if (streaming_) return FlushChunk();
    return true;
  }

  bool Flush() override {
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return false;
    if (!streaming_) {
      streaming_ = true;
      std::string head = Head(/*chunked=*/!IsBodyless(status_) && !head_, 0);
      if (body_.empty() || IsBodyless(status_) || head_) {
        body_.clear();
        return Send(head);
      }
      return SendGather(head, Chunk());
    }
    return FlushChunk();
  }

  bool HeaderWritten() const override { return wrote_header_; }

  // Completes the reply; false when the connection must not be reused.
  bool Finish() {
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return false;
    if (streaming_) {
      std::string tail;
      if (!IsBodyless(status_) && !head_) {
        if (!body_.empty()) tail = Chunk();
        tail += "0\r\n\r\n";
      }
      body_.clear();
      if (!tail.empty()) Send(tail);
      return !failed_ && keep_alive_;
    }
    // Head and body leave in one write: a second small write would wait for the client's
    // delayed acknowledgement.
    std::string head = Head(false, body_.size());
    if (!head_ && !IsBodyless(status_)) {
      SendGather(head, body_);
    } else {
      Send(head);
    }
    return !failed_ && keep_alive_;
  }

  void SetKeepAlive(bool keep) { keep_alive_ = keep; }
  int status() const { return status_; }

 private:
  bool SendHead(bool chunked, std::size_t length) { return Send(Head(chunked, length)); }

  std::string Head(bool chunked, std::size_t length) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
    for (const auto& [k, v] : headers_.All()) {
      if (k.find_first_of("\r\n:") != std::string::npos ||
          v.find_first_of("\r\n") != std::string::npos) {
        continue;  // never let a header value split the reply
      }
      head += k + ": " + v + "\r\n";
    }
    if (!IsBodyless(status_)) {
      if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else if (!headers_.Has("Content-Length")) {
        head += fmt::format("Content-Length: {}\r\n", length);
      }
    }
    if (!keep_alive_) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
  }

  bool FlushChunk() {
    if (body_.empty() || IsBodyless(status_) || head_) {
      body_.clear();
      return !failed_;
    }
    return Send(Chunk());
  }

  std::string Chunk() {
    std::string chunk = fmt::format("{:x}\r\n", body_.size());
    chunk += body_;
    chunk += "\r\n";
    body_.clear();
    return chunk;
  }

  bool Send(std::string_view data) {
    boost::system::error_code ec;
    net::write(sock_, net::buffer(data.data(), data.size()), ec);
    if (ec) failed_ = true;
    return !failed_;
  }

  bool SendGather(std::string_view a, std::string_view b) {
    boost::system::error_code ec;
    std::array<net::const_buffer, 2> bufs{net::buffer(a.data(), a.size()),
                                          net::buffer(b.data(), b.size())};
    net::write(sock_, bufs, ec);
    if (ec) failed_ = true;
    return !failed_;
  }

  tcp::socket& sock_;
  bool head_;
  bool keep_alive_;
  Headers headers_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool streaming_ = false;
  bool failed_ = false;
  std::string body_;
};

void WritePlainRaw(tcp::socket& sock, int status, std::string_view text) {
  std::string body(text);
  body.push_back('\n');
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
  boost::system::error_code ec;
  net::write(sock, net::buffer(out), ec);
}

std::string PeerAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[64] = {};
  if (ss.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(sa->sin_port));
  }
  auto* sa6 = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &sa6->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(sa6->sin6_port));
}

}  // namespace

Server::Bearer Server::bearerOf(const Request& r) const {
  std::string t = tokenOf(r);
  if (base::TokenEqual(t, token_)) return Bearer::kWindow;
  if (base::TokenEqual(t, CodeAPIToken(token_))) return Bearer::kAgent;
  return Bearer::kNone;
}

bool WaitConnections(std::chrono::milliseconds d) {
  std::unique_lock lock(g_live_mu);
  return g_live_cv.wait_for(lock, d, [] { return g_live == 0; });
}

void Server::startDrain(std::shared_ptr<engine::Engine> eng) {
  if (!eng) return;
  // Counted with the connections: the process does not wait long for a drain at exit, and a
  // drain cut short leaves the queue file as it was.
  LiveAdd();
  auto started =
      base::StartThread([reaper = reaper_, store = store_, eng = std::move(eng)]() mutable {
        if (store) store->WaitLoaded();
        reaper->drain([&eng](const base::Context& ctx, const std::vector<std::string>& ids) {
          return eng->DeleteProducerSessions(ctx, ids);
        });
        eng.reset();
        store.reset();
        reaper.reset();
        LiveDone();
      });
  if (!started) {
    // The queue stays on disk for the next build's drain.
    logging::Printf("server: 세션 정리 스레드를 만들지 못했다: {}", started.error().message());
    LiveUndo();
    return;
  }
  started->detach();
}

struct Server::Serving {
  // kClosing: answered, and only reading away what the client still sends before it closes.
  enum class State { kWaiting, kIdle, kBusy, kStream, kClosing };
  struct Info {
    State state = State::kWaiting;
    Bearer token = Bearer::kNone;  // the best token a request on it carried
    std::uint64_t seq = 0;         // order of arrival
  };
  std::mutex mu;
  std::map<int, Info> conns;
  std::uint64_t next_seq = 0;
  // Connections that have not sent a whole request yet, oldest first.
  std::deque<int> waiting;
  std::set<int> cut;  // connections cut for room whose threads have not ended yet
  bool shutting_down = false;
  bool full_logged = false;
  std::chrono::milliseconds body_stall = kBodyStall;
  net::io_context ioc;  // only owns sockets; every operation here is synchronous

  // False when the server is shutting down or holds all the connections it may, and the
  // connection must go. A new connection starts out waiting for its first request; when too many
  // wait already, the oldest is cut. When all are taken, the oldest connection that was answered
  // and is only closing makes room, then the oldest that never showed a token, then the oldest of
  // the coding agent's, then an idle one: neither a caller without the token, nor a busy agent,
  // nor refusals that reopen as fast as they are closed can shut the window out (a new
  // connection of the window's has shown no token yet either).
  //
  // A connection cut for room ends at once but stays listed until its thread has gone: room is
  // made among the others, or connections arriving faster than cut ones end (a flood of a
  // thousand a second) would find only uncut new ones, the window's among them, to cut. The cut
  // ones on their way out are bounded apart.
  bool Add(int fd) {
    std::lock_guard lock(mu);
    if (shutting_down) return false;
    const bool full = conns.size() - cut.size() >= kMaxConns;
    if (cut.size() >= kMaxConns ||
        (full && !cutOldestClosing() && !cutOldestBelow(Bearer::kAgent) &&
         !cutOldestBelow(Bearer::kWindow) && !cutOneIdle())) {
      if (!full_logged) logging::Printf("serve: 연결이 {}개로 가득 차 새 연결을 닫는다", kMaxConns);
      full_logged = true;
      return false;
    }
    if (conns.size() < kMaxConns / 2) full_logged = false;
    conns[fd] = Info{.state = State::kWaiting, .token = Bearer::kNone, .seq = next_seq++};
    waiting.push_back(fd);
    while (waiting.size() > kMaxWaitingConns) {
      ::shutdown(waiting.front(), SHUT_RDWR);
      waiting.pop_front();
    }
    return true;
  }
  void Remove(int fd) {
    std::lock_guard lock(mu);
    conns.erase(fd);
    std::erase(waiting, fd);
    cut.erase(fd);
  }
  // Cuts a kept-alive connection that waits for its next request, one not cut already; false
  // when there is none. Its thread ends and removes it.
  bool cutOneIdle() {
    for (auto& [fd, info] : conns) {
      if (info.state != State::kIdle || cut.contains(fd)) continue;
      ::shutdown(fd, SHUT_RDWR);
      cut.insert(fd);
      return true;
    }
    return false;
  }
  bool cutOldestClosing() {
    return cutOldestWhere([](const Info& info) { return info.state == State::kClosing; });
  }
  // Cuts the oldest connection, not cut already, on which no request has shown a token as good
  // as below; false when there is none.
  bool cutOldestBelow(Bearer below) {
    return cutOldestWhere([below](const Info& info) { return info.token < below; });
  }
  template <class Pred>
  bool cutOldestWhere(Pred pred) {
    int oldest = -1;
    std::uint64_t oldest_seq = 0;
    for (auto& [fd, info] : conns) {
      if (!pred(info) || cut.contains(fd)) continue;
      if (oldest < 0 || info.seq < oldest_seq) {
        oldest = fd;
        oldest_seq = info.seq;
      }
    }
    if (oldest < 0) return false;
    ::shutdown(oldest, SHUT_RDWR);
    cut.insert(oldest);
    return true;
  }
  void MarkToken(int fd, Bearer bearer) {
    std::lock_guard lock(mu);
    if (auto it = conns.find(fd); it != conns.end()) {
      it->second.token = std::max(it->second.token, bearer);
    }
  }
  // Marks the connection; false when it should close instead of waiting for another request.
  bool Mark(int fd, State s) {
    std::lock_guard lock(mu);
    auto it = conns.find(fd);
    if (it != conns.end()) {
      if (it->second.state == State::kWaiting && s != State::kWaiting) std::erase(waiting, fd);
      it->second.state = s;
    }
    return !shutting_down;
  }
  // Cuts idle and streaming connections at once; busy ones finish their request first.
  void BeginShutdown() {
    std::lock_guard lock(mu);
    shutting_down = true;
    for (auto& [fd, info] : conns) {
      if (info.state != State::kBusy) ::shutdown(fd, SHUT_RDWR);
    }
  }
  bool Empty() {
    std::lock_guard lock(mu);
    return conns.empty();
  }
  void CutAll() {
    std::lock_guard lock(mu);
    for (auto& [fd, info] : conns) ::shutdown(fd, SHUT_RDWR);
  }
};

namespace {

enum class HeadResult { kOk, kClosed, kTimedOut, kBad, kTooLarge };

// Reads one request head. The first request of a connection gets kHeadDeadline from the start;
// a later one may idle for kIdleLimit before its first byte and then gets kHeadDeadline. Pipelined
// bytes already in buf are parsed before the socket is read again.
HeadResult ReadHead(tcp::socket& sock, int fd, beast::flat_buffer& buf, RequestParser& parser,
                    bool first) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + (first ? kHeadDeadline : kIdleLimit);
  bool started = first;
  boost::system::error_code ec;
  for (;;) {
    if (buf.size() > 0) {
      if (!started) {
        started = true;
        deadline = Clock::now() + kHeadDeadline;
      }
      std::size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec == http::error::header_limit) {
        return HeadResult::kTooLarge;
      } else if (ec) {
        return HeadResult::kBad;
      }
      if (parser.is_header_done()) return HeadResult::kOk;
      if (used > 0) continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return HeadResult::kTimedOut;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return HeadResult::kTimedOut;
    auto space = buf.prepare(std::min<std::size_t>(16 * 1024, kHeaderLimit + 1024));
    std::size_t got = sock.read_some(space, ec);
    if (ec) {
      if (ec != net::error::eof) return HeadResult::kClosed;
      if (buf.size() == 0 && !parser.got_some()) return HeadResult::kClosed;
      parser.put_eof(ec);
      return HeadResult::kBad;
    }
    buf.commit(got);
  }
}

// Reads the rest of the request's body into the parser, within kBodyDeadline and never waiting
// longer than `pause` for more. Pipelined bytes already in buf are parsed first.
boost::system::error_code ReadBodyWithin(tcp::socket& sock, int fd, beast::flat_buffer& buf,
                                         RequestParser& parser, std::chrono::milliseconds pause) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + kBodyDeadline;
  auto stall = Clock::now() + pause;
  boost::system::error_code ec;
  for (;;) {
    while (buf.size() > 0 && !parser.is_done()) {
      std::size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return ec;
      if (used == 0) break;
    }
    if (parser.is_done()) return {};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(until, stall) -
                                                                      Clock::now());
    if (left.count() <= 0) return net::error::timed_out;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, boost::system::system_category()};
    if (n == 0) continue;  // the deadline is looked at again above
    auto space = buf.prepare(64 * 1024);
    std::size_t got = sock.read_some(space, ec);
    if (ec == net::error::eof) {
      parser.put_eof(ec);
      return ec ? ec : make_error_code(http::error::partial_message);
    }
    if (ec) return ec;
    buf.commit(got);
    stall = Clock::now() + pause;
  }
}

// After a reply that left request bytes unread, the socket is half-closed and what the client still
// sends is read away for a moment: closing with unread input resets the connection, and a reset can
// reach the client before it has read the reply (a refused upload would show as a network error).
void LingeringClose(int fd) {
  constexpr auto kLinger = std::chrono::seconds(2);
  constexpr std::size_t kLingerBytes = 64u << 20;
  ::shutdown(fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + kLinger;
  std::size_t total = 0;
  std::array<char, 64 * 1024> sink{};
  while (total < kLingerBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

void ServeConn(const HandlerFunc& handler,
               const std::function<Server::Bearer(const Request&)>& bearer_of, Server::Serving& sv,
               int fd, const base::Context& ctx) {
  tcp::socket sock(sv.ioc);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  boost::system::error_code ec;
  sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    sv.Remove(fd);
    ::close(fd);
    return;
  }
  std::string remote = PeerAddr(fd);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  beast::flat_buffer buf;
  bool first = true;
  bool unread_input = false;  // the last request's body was left (partly) unread
  for (;;) {
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // each route sets its own cap when it reads the body
    HeadResult head = ReadHead(sock, fd, buf, parser, first);
    if (head == HeadResult::kTooLarge) {
      WritePlainRaw(sock, 431, "431 Request Header Fields Too Large");
      break;
    }
    if (head == HeadResult::kBad) {
      WritePlainRaw(sock, 400, "400 Bad Request");
      break;
    }
    if (head != HeadResult::kOk) break;
    first = false;
    sv.Mark(fd, Server::Serving::State::kBusy);
    auto& msg = parser.get();
    // A second Host or Origin would let a guard judge one value while a later reader takes the
    // other.
    if (std::distance(msg.equal_range(http::field::host).first,
                      msg.equal_range(http::field::host).second) > 1 ||
        std::distance(msg.equal_range(http::field::origin).first,
                      msg.equal_range(http::field::origin).second) > 1) {
      WritePlainRaw(sock, 400, "400 Bad Request");
      break;
    }

    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    std::size_t q = target.find('?');
    std::string_view raw_path = target.substr(0, q);
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    if (raw_path.empty() || raw_path.front() != '/' || !PercentDecode(raw_path, req.path)) {
      WritePlainRaw(sock, 400, "400 Bad Request");
      break;
    }
    for (const auto& field : msg) {
      req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    req.remote_addr = remote;
    req.ctx = ctx;
    const Server::Bearer bearer = bearer_of(req);
    if (bearer != Server::Bearer::kNone) sv.MarkToken(fd, bearer);

    bool body_failed = false;
    req.SetBodyReader([&](std::size_t limit) -> base::Result<std::string> {
      if (parser.is_done()) return std::move(msg.body());
      if (auto cl = parser.content_length(); cl && *cl > limit) {
        body_failed = true;
        return base::Fail(ErrBodyTooLarge());
      }
      if (beast::iequals(msg[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        net::write(sock, net::buffer(kContinue.data(), kContinue.size()), ec);
      }
      parser.body_limit(limit);
      ec = ReadBodyWithin(sock, fd, buf, parser, sv.body_stall);
      if (ec == http::error::body_limit) {
        body_failed = true;
        return base::Fail(ErrBodyTooLarge());
      }
      if (ec) {
        body_failed = true;
        return base::Fail(base::Errorf("read request body: {}", ec.message()));
      }
      return std::move(msg.body());
    });

    Conn conn;
    conn.sock = &sock;
    conn.buf = &buf;
    conn.parser = &parser;
    conn.fd = fd;
    conn.mark_stream = [&sv, fd] { sv.Mark(fd, Server::Serving::State::kStream); };
    req.connection = &conn;

    std::uint64_t peer_watch = 0;
    req.SetPeerWatcher([&peer_watch, fd](const base::Context& parent) {
      auto [pctx, cancel] = base::WithCancel(parent);
      peer_watch = PeerWatch::Shared().Add(fd, cancel);
      return pctx;
    });

    BeastWriter w(sock, req.method == "HEAD", msg.keep_alive());
    try {
      handler(w, req);
    } catch (const std::exception& e) {
      logging::Printf("server: panic serving {}: {}", remote, e.what());
      if (!w.HeaderWritten()) writeError(w, 500, "internal error");
      w.SetKeepAlive(false);
    }
    PeerWatch::Shared().Remove(peer_watch);
    if (conn.hijacked) break;  // the route spoke its own protocol on the socket; it is done

    // Skip a small unread body of the page or the agent so the connection can serve the next
    // request, a refused one's too (their bodies come at once). A caller without the window's
    // token (the coding agent's included) gets no wait for a body nobody will read: the
    // connection closes after its reply instead.
    if (!body_failed && !parser.is_done()) {
      auto cl = parser.content_length();
      if (bearer == Server::Bearer::kWindow && cl && *cl <= kDrainLimit) {
        parser.body_limit(kDrainLimit);
        if (ReadBodyWithin(sock, fd, buf, parser, sv.body_stall)) w.SetKeepAlive(false);
      } else {
        w.SetKeepAlive(false);
      }
    }
    if (body_failed) w.SetKeepAlive(false);
    unread_input = !parser.is_done();
    bool keep = w.Finish();
    // A connection left with unread input closes after its reply (none of the branches above keeps
    // it) and lingers a moment: answered, it is the first to make room meanwhile.
    if (unread_input) keep = false;
    if (!sv.Mark(fd,
                 unread_input ? Server::Serving::State::kClosing : Server::Serving::State::kIdle)) {
      keep = false;
    }
    if (!keep) break;
  }
  if (unread_input) LingeringClose(fd);
  // Forgotten before the descriptor is released: a new connection may get the same number.
  sv.Remove(fd);
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

}  // namespace

base::Status Server::Serve(const base::Context& ctx, std::shared_ptr<Listener> listener) {
  Listener& l = *listener;
  runs_->SetBaseContext(ctx);
  if (auto hosts = hostSet(l.Addr())) {
    hosts_ = std::move(*hosts);
  } else {
    return base::Fail(base::Errorf("serve: listener address {} has no port", l.Addr()));
  }
  auto serving = std::make_shared<Serving>();
  if (body_stall_) serving->body_stall = *body_stall_;
  serving_ = serving;
  HandlerFunc handler = Handler();
  std::function<Bearer(const Request&)> bearer_of = [this](const Request& r) {
    return bearerOf(r);
  };
  // Sessions of tasks deleted while no engine could delete them.
  startDrain(runs_->Engine());
  // Plan files edited outside the app reach the page without a request of its own.
  std::thread([weak = weak_from_this(), ctx] {
    while (!ctx.WaitFor(std::chrono::seconds(2))) {
      auto self = weak.lock();
      if (!self) return;
      self->sweepWorkplans();
    }
  }).detach();

  // The shutdown watcher: close the listener, cut idle connections, give requests in flight at
  // most the grace period, then cut the rest.
  LiveAdd();
  std::thread([serving, ctx, listener]() mutable {
    ctx.Done().Wait();
    listener->Close();
    serving->BeginShutdown();
    auto until = std::chrono::steady_clock::now() + kShutdownGrace;
    while (!serving->Empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    serving->CutAll();
    serving.reset();
    listener.reset();
    LiveDone();
  }).detach();

  for (;;) {
    int fd = l.Accept();
    if (fd < 0) {
      if (l.Closed() || ctx.Cancelled()) return {};
      return base::Fail(base::Errorf("serve: accept: {}", std::strerror(errno)));
    }
    if (!serving->Add(fd)) {
      ::close(fd);
      continue;
    }
    LiveAdd();
    try {
      std::thread([self = shared_from_this(), serving, handler, bearer_of, fd, ctx]() mutable {
        {
          // Everything is released before the count drops: the process may end right after.
          auto keep_server = std::move(self);
          auto keep_serving = std::move(serving);
          auto keep_handler = std::move(handler);
          auto keep_bearer_of = std::move(bearer_of);
          base::Context keep_ctx = ctx;
          ServeConn(keep_handler, keep_bearer_of, *keep_serving, fd, keep_ctx);
        }
        LiveDone();
      }).detach();
    } catch (const std::system_error& e) {
      // Out of threads (or memory for one): this connection goes, serving goes on.
      logging::Printf("serve: 연결 스레드를 만들지 못해 연결을 닫는다: {}", e.what());
      serving->Remove(fd);
      ::close(fd);
      LiveUndo();
    }
  }
}

}  // namespace dovrik::server
