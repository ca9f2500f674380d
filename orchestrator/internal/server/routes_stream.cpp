// The page's event stream at /ws. Beast answers the upgrade handshake; the frames after it are
// written and read here on the raw socket, because one connection has two threads (the request's
// thread writes, a reader thread only reads) and Beast's synchronous stream does not allow a read
// and a write at the same time.
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "history/store.h"
#include "logging/log.h"
#include "platform/memory_return.h"
#include "server/conn.h"
#include "server/server.h"

namespace dovrik::server {

using namespace internal;

namespace {

namespace websocket = boost::beast::websocket;

constexpr auto kWriteDeadline = std::chrono::seconds(10);
// A page that was sent this much (its replay, mostly) leaves the allocator holding memory worth
// handing back when it goes.
constexpr std::size_t kLargeStream = std::size_t{1} << 20;

// Client frames: opcodes and limits we care about.
constexpr unsigned kOpClose = 0x8;
constexpr unsigned kOpPing = 0x9;
constexpr unsigned kOpPong = 0xA;
constexpr std::size_t kMaxControlPayload = 125;

bool OffersSubprotocol(std::string_view header) {
  auto items = SplitSubprotocols(header);
  return std::find(items.begin(), items.end(), base::kEventSubprotocol) != items.end();
}

std::string FrameHeader(unsigned opcode, std::size_t len) {
  std::string h;
  h.push_back(static_cast<char>(0x80 | opcode));
  if (len < 126) {
    h.push_back(static_cast<char>(len));
  } else if (len <= 0xFFFF) {
    h.push_back(static_cast<char>(126));
    h.push_back(static_cast<char>((len >> 8) & 0xFF));
    h.push_back(static_cast<char>(len & 0xFF));
  } else {
    h.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      h.push_back(static_cast<char>((static_cast<std::uint64_t>(len) >> shift) & 0xFF));
    }
  }
  return h;
}

// One upgraded connection after the handshake.
class WSConn : public std::enable_shared_from_this<WSConn> {
 public:
  WSConn(int fd, std::string pending) : fd_(fd), pending_(std::move(pending)) {}

  // Text messages, one per frame, sent in as few writes as the socket takes. The whole batch is
  // bounded by the write deadline, measured here without any timer: a client that stops reading
  // is cut off after it, and never holds anyone but itself.
  base::Status WriteTexts(std::span<const history::FrameParts> frames) {
    std::lock_guard lock(write_mu_);
    if (closed_.load() || close_sent_)
      return base::Fail(base::Error("websocket: connection closed"));
    heads_.resize(frames.size());
    iov_.clear();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      heads_[i] = FrameHeader(0x1, frames[i].Size());
      iov_.push_back({heads_[i].data(), heads_[i].size()});
      for (std::string_view part : frames[i].parts) {
        if (!part.empty()) iov_.push_back({const_cast<char*>(part.data()), part.size()});
      }
    }
    return SendVec(Deadline());
  }

  base::Status WriteFrame(unsigned opcode, std::string_view payload) {
    std::lock_guard lock(write_mu_);
    if (closed_.load() || close_sent_)
      return base::Fail(base::Error("websocket: connection closed"));
    if (opcode == kOpClose) close_sent_ = true;
    heads_.assign(1, FrameHeader(opcode, payload.size()));
    iov_.clear();
    iov_.push_back({heads_[0].data(), heads_[0].size()});
    if (!payload.empty()) iov_.push_back({const_cast<char*>(payload.data()), payload.size()});
    return SendVec(Deadline());
  }

  // Reads and discards client messages until the client closes or the connection breaks;
  // answers pings and the closing handshake.
  void ReadLoop() {
    for (;;) {
      unsigned char h[2];
      if (!ReadExact(h, 2)) return;
      unsigned opcode = h[0] & 0x0F;
      bool masked = (h[1] & 0x80) != 0;
      std::uint64_t len = h[1] & 0x7F;
      if (!masked) return;  // clients must mask; anything else is not our page
      if (len == 126) {
        unsigned char ext[2];
        if (!ReadExact(ext, 2)) return;
        len = (std::uint64_t{ext[0]} << 8) | ext[1];
      } else if (len == 127) {
        unsigned char ext[8];
        if (!ReadExact(ext, 8)) return;
        len = 0;
        for (unsigned char b : ext) len = (len << 8) | b;
      }
      unsigned char mask[4];
      if (!ReadExact(mask, 4)) return;
      bool control = (opcode & 0x8) != 0;
      if (control && len > kMaxControlPayload) return;
      if (control) {
        std::string payload(len, '\0');
        if (!ReadExact(reinterpret_cast<unsigned char*>(payload.data()), len)) return;
        for (std::size_t i = 0; i < payload.size(); ++i)
          payload[i] ^= static_cast<char>(mask[i % 4]);
        if (opcode == kOpClose) {
          (void)WriteFrame(kOpClose, payload.substr(0, std::min<std::size_t>(payload.size(), 2)));
          return;
        }
        if (opcode == kOpPing) (void)WriteFrame(kOpPong, payload);
        continue;
      }
      if (!Skip(len)) return;
    }
  }

  // Ends the connection for both threads; the socket itself is closed by the serving loop.
  void Cut() {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  static std::chrono::steady_clock::time_point Deadline() {
    return std::chrono::steady_clock::now() + kWriteDeadline;
  }

  // Sends iov_ whole, waiting for room in the socket no later than the deadline; a write that
  // passes it cuts the connection.
  base::Status SendVec(std::chrono::steady_clock::time_point deadline) {
    std::size_t at = 0;
    while (at < iov_.size()) {
      msghdr msg{};
      msg.msg_iov = iov_.data() + at;
      msg.msg_iovlen = std::min<std::size_t>(iov_.size() - at, IOV_MAX);
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          return base::Fail(base::Errorf("websocket: write: {}", std::strerror(errno)));
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLOUT, 0};
        int r = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          Cut();
          return base::Fail(base::Error("websocket: write: deadline passed"));
        }
        continue;
      }
      auto sent = static_cast<std::size_t>(n);
      while (at < iov_.size() && sent >= iov_[at].iov_len) {
        sent -= iov_[at].iov_len;
        ++at;
      }
      if (sent > 0) {
        iov_[at].iov_base = static_cast<char*>(iov_[at].iov_base) + sent;
        iov_[at].iov_len -= sent;
      }
    }
    return base::Ok();
  }

  bool ReadExact(unsigned char* out, std::size_t n) {
    while (n > 0) {
      if (!pending_.empty()) {
        std::size_t k = std::min(n, pending_.size());
        std::memcpy(out, pending_.data(), k);
        pending_.erase(0, k);
        out += k;
        n -= k;
        continue;
      }
      ssize_t got = ::recv(fd_, out, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  bool Skip(std::uint64_t n) {
    unsigned char buf[16 * 1024];
    while (n > 0) {
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf));
      if (!ReadExact(buf, k)) return false;
      n -= k;
    }
    return true;
  }

  int fd_;
  std::string pending_;
  std::mutex write_mu_;
  std::atomic<bool> closed_{false};
  bool close_sent_ = false;         // write_mu_
  std::vector<std::string> heads_;  // write_mu_
  std::vector<iovec> iov_;          // write_mu_
};

void handleWS(const std::shared_ptr<history::Store>& store, ResponseWriter& w, Request& r) {
  auto* conn = static_cast<Conn*>(r.connection);
  if (conn == nullptr || !store) {
    writeError(w, 503, "event stream unavailable");
    return;
  }
  if (!originAllowed(r.headers.Get("Origin"))) {
    writeError(w, 403, "origin not allowed");
    return;
  }
  // From here on the handshake (or its refusal) is written by the WebSocket layer.
  conn->hijacked = true;
  bool offered = OffersSubprotocol(r.headers.Get("Sec-WebSocket-Protocol"));
  // Subscribed before the handshake is answered: once the page sees the upgrade, every frame sent
  // after that moment reaches it.
  auto sub = store->Subscribe();
  boost::system::error_code ec;
  {
    websocket::stream<tcp::socket&> ws(*conn->sock);
    ws.set_option(websocket::stream_base::decorator([offered](websocket::response_type& res) {
      // Only our own protocol name is answered: the launch token offered beside it must never be
      // echoed back.
      if (offered) {
        res.set(http::field::sec_websocket_protocol, base::kEventSubprotocol);
      } else {
        res.erase(http::field::sec_websocket_protocol);
      }
    }));
    ws.accept(conn->parser->get(), ec);
  }
  if (ec) {
    sub->Cancel();
    return;  // the refusal has been answered
  }

  conn->mark_stream();
  std::string pending(static_cast<const char*>(conn->buf->data().data()), conn->buf->size());
  conn->buf->consume(conn->buf->size());
  auto c = std::make_shared<WSConn>(conn->fd, std::move(pending));

  std::thread reader([c, sub] {
    c->ReadLoop();
    sub->Cancel();
  });
  std::size_t sent = 0;
  (void)store->Stream(*sub, [&c, &sent](std::span<const history::FrameParts> frames) {
    for (const auto& f : frames) sent += f.Size();
    return c->WriteTexts(frames);
  });
  // A closing frame lets the page tell our close from a broken connection.
  static constexpr char kNormalClosure[] = {'\x03', '\xE8'};
  (void)c->WriteFrame(kOpClose, std::string_view(kNormalClosure, 2));
  c->Cut();
  reader.join();
  if (sent >= kLargeStream) platform::NoteBurstEnded();
}

}  // namespace

void RegisterStreamRoutes(Router& router, std::shared_ptr<history::Store> store) {
  router.Add({.pattern = "/ws", .handler = [store](ResponseWriter& w, Request& r, const Params&) {
                handleWS(store, w, r);
              }});
}

}  // namespace dovrik::server
