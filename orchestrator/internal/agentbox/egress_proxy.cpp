/*
 * Runs an HTTP proxy on a Unix socket that relays requests to the network and refuses ports of the
 * machine itself unless they are allowed. Each accepted client becomes a ProxyConnection, which
 * reads a request head, has ParseProxyHead check it, resolves the host, lets JudgeDestinations
 * pick the addresses it may try, connects, and then relays both ways. The connections' handlers
 * run on the proxy's one io thread, so their fields need no lock. The served ports are shared by
 * the whole process and have a mutex of their own. Stop joins the io thread before the state it
 * uses is freed.
 */
#include "agentbox/egress_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/httpstatus.h"
#include "base/owned_fd.h"
#include "base/utf8.h"

namespace dovrik::agentbox {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

namespace {

// The display's TCP ports (6000 + display number).
constexpr std::uint16_t kDisplayPortFirst = 6000;
// Covers displays 0 to 63.
constexpr std::uint16_t kDisplayPortLast = 6063;
// Headers a head may have: far above what any client sends.
constexpr std::size_t kProxyHeadLines = 200;
// Held once per direction, so each connection carries 32 KiB of relay buffers from the moment it
// is made.
constexpr std::size_t kRelayBuffer = 16 * 1024;

ProxyRefusal BadRequest(std::string reason) { return {.status = 400, .reason = std::move(reason)}; }

// The cast matters: isalnum is undefined for a negative char, which a byte above 127 may be. A
// colon is not accepted, so an IPv6 address without brackets is refused: "::1:80" splits at its
// last colon and leaves "::1" as the host.
bool HostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

// host:port or [v6]:port, the port required unless a default is given.
std::expected<std::pair<std::string, std::uint16_t>, ProxyRefusal> ParseAuthority(
    std::string_view text, int default_port) {
  std::string_view host;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(BadRequest("주소의 ]가 없어요"));
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
        })) {
      return std::unexpected(BadRequest("IPv6 주소가 올바르지 않아요"));
    }
  } else {
    const auto colon = text.rfind(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), HostChar)) {
      return std::unexpected(BadRequest("호스트 이름이 올바르지 않아요"));
    }
  }
  // With a default of 0, text without a port ends at the range check below and is refused; this is
  // how callers make the port required.
  int port = default_port;
  if (!rest.empty()) {
    // At most six characters means a colon and five digits, so the sum below stays within 99999
    // and cannot overflow before the range check.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) {
      return std::unexpected(BadRequest("포트가 올바르지 않아요"));
    }
    port = 0;
    for (char c : rest.substr(1)) {
      if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
        return std::unexpected(BadRequest("포트가 올바르지 않아요"));
      }
      port = port * 10 + (c - '0');
    }
  }
  if (port <= 0 || port > 65535) return std::unexpected(BadRequest("포트가 올바르지 않아요"));
  return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

// Headers that speak to the proxy or to this one connection, not to the server.
bool HopByHop(std::string_view name) {
  // Transfer-Encoding is not in this list: the body is relayed byte for byte, so the header that
  // describes its framing has to go along with it.
  for (std::string_view h : {"proxy-connection", "proxy-authorization", "connection", "keep-alive",
                             "upgrade", "te", "trailer"}) {
    if (base::EqualFoldASCII(name, h)) return true;
  }
  return false;
}

}  // namespace

// Takes a whole head, blank line included, and gives either a tunnel's host and port or, for a
// plain request, also the head rewritten for the server. Everything is checked before anything is
// built, so a refusal leaves no partial result.
std::expected<ProxyRequest, ProxyRefusal> ParseProxyHead(std::string_view head) {
  if (head.size() > kProxyHeadLimit) {
    return std::unexpected(
        ProxyRefusal{.status = 431, .reason = "요청 머리가 너무 길어요 (16KiB까지)"});
  }
  if (!head.ends_with("\r\n\r\n"))
    return std::unexpected(BadRequest("요청 머리가 끝나지 않았어요"));
  std::vector<std::string_view> lines;
  // The last two bytes are the blank line's own, so the loop stops before them and the blank line
  // does not become an entry. The count includes the request line.
  for (std::size_t at = 0; at + 2 < head.size();) {
    const auto end = head.find("\r\n", at);
    lines.push_back(head.substr(at, end - at));
    at = end + 2;
    if (lines.size() > kProxyHeadLines) {
      return std::unexpected(ProxyRefusal{.status = 431, .reason = "요청 헤더가 너무 많아요"});
    }
  }
  if (lines.empty()) return std::unexpected(BadRequest("요청 줄이 없어요"));
  const std::string_view line = lines.front();
  const auto sp1 = line.find(' ');
  // If there is no first space, sp2 takes over npos, and one check below covers both cases.
  // Exactly two spaces are accepted.
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return std::unexpected(BadRequest("요청 줄이 올바르지 않아요"));
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) {
        return std::isupper(static_cast<unsigned char>(c)) != 0;
      })) {
    return std::unexpected(BadRequest("요청 메서드가 올바르지 않아요"));
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return std::unexpected(ProxyRefusal{.status = 505, .reason = "HTTP/1.0과 HTTP/1.1만 받아요"});
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    // An empty line has no colon and is refused before front() would be called on it. Blanks at
    // the start (a folded header) or before the colon are refused as well, so that the name cut
    // out below is exactly the header's name.
    if (colon == 0 || colon == std::string_view::npos || lines[i].front() == ' ' ||
        lines[i].front() == '\t' || lines[i].find_first_of(" \t") < colon) {
      return std::unexpected(BadRequest("요청 헤더가 올바르지 않아요"));
    }
  }
  if (std::any_of(head.begin(), head.end(), [](char c) { return c == '\0'; })) {
    return std::unexpected(BadRequest("요청 머리에 NUL이 있어요"));
  }

  ProxyRequest out;
  if (method == "CONNECT") {
    // CONNECT has no usual port to fall back on, so the port must be given.
    auto authority = ParseAuthority(target, 0);
    if (!authority) return std::unexpected(authority.error());
    out.tunnel = true;
    std::tie(out.host, out.port) = *authority;
    return out;
  }
  constexpr std::string_view kHttp = "http://";
  if (target.size() < kHttp.size() ||
      !base::EqualFoldASCII(target.substr(0, kHttp.size()), kHttp)) {
    // Refused either way; this only gives a reason that tells the client what to do instead.
    if (target.size() >= 8 && base::EqualFoldASCII(target.substr(0, 8), "https://")) {
      return std::unexpected(BadRequest("https 주소는 CONNECT로 요청해 주세요"));
    }
    return std::unexpected(BadRequest("프록시 요청은 http:// 로 시작하는 주소여야 해요"));
  }
  std::string_view rest = target.substr(kHttp.size());
  const auto path_at = rest.find_first_of("/?#");
  const std::string_view authority_text = rest.substr(0, path_at);
  // ParseAuthority would turn this down too, but with a reason about the host or the port.
  if (authority_text.find('@') != std::string_view::npos) {
    return std::unexpected(BadRequest("주소에 사용자 정보를 넣을 수 없어요"));
  }
  auto authority = ParseAuthority(authority_text, 80);
  if (!authority) return std::unexpected(authority.error());
  std::tie(out.host, out.port) = *authority;
  std::string path = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (path.front() != '/') path.insert(0, "/");
  if (const auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);

  // The server gets the path alone, as it would from a direct client, and not the absolute address
  // the proxy was sent.
  out.forward_head = fmt::format("{} {} {}\r\n", method, path, version);
  bool has_host = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view name = lines[i].substr(0, lines[i].find(':'));
    if (HopByHop(name)) continue;
    has_host = has_host || base::EqualFoldASCII(name, "host");
    out.forward_head.append(lines[i]).append("\r\n");
  }
  // HTTP/1.1 servers need a Host header; a client that left it out gets the authority as it was
  // written in the target, with its port if it had one.
  if (!has_host) out.forward_head += fmt::format("Host: {}\r\n", authority_text);
  // One request per connection: what the client sends next on it goes to the same server anyway.
  out.forward_head += "Connection: close\r\n\r\n";
  return out;
}

namespace {

// The address as the kernel would reach it: a mapped IPv4 address as the IPv4 one, a scope dropped
// (an interface's link-local address is the machine's whichever scope names it).
std::optional<asio::ip::address> Plain(const std::string& text) {
  boost::system::error_code ec;
  asio::ip::address a = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (a.is_v6()) {
    asio::ip::address_v6 v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    v6.scope_id(0);
    return asio::ip::address(v6);
  }
  return a;
}

bool Listed(const std::string& host, const asio::ip::address& ip, std::uint16_t port,
            const std::vector<std::string>& allowed) {
  for (const auto& entry : allowed) {
    auto parsed = ParseAuthority(entry, 0);
    if (!parsed || parsed->second != port) continue;
    if (auto listed = Plain(parsed->first);
        listed ? *listed == ip : base::EqualFoldASCII(parsed->first, host)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> MachineAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (i->ifa_addr->sa_family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      bytes = &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    }
    if (bytes != nullptr && ::inet_ntop(i->ifa_addr->sa_family, bytes, text, sizeof text)) {
      out.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// Answers "" when the connection may be made, or else the reason to show. An address that is not
// the machine's own passes on any port; the port rules below are only for the machine itself.
std::string RefusedDestination(const std::string& host, const std::string& ip, std::uint16_t port,
                               const LocalReach& reach, std::span<const std::string> machine) {
  auto a = Plain(ip);
  // Whatever the resolver gave that is no address is not connected to either.
  if (!a) return fmt::format("{}의 주소를 읽지 못했어요", host);
  bool own = a->is_loopback() || a->is_unspecified();
  // A machine address that cannot be read gives an empty optional, which never equals a.
  for (std::size_t i = 0; !own && i < machine.size(); ++i) own = Plain(machine[i]) == a;
  if (!own) return "";
  // These ports and the display's come before the allowed list, so no entry in that list can open
  // them.
  const auto& refused = reach.refused_ports;
  if (std::find(refused.begin(), refused.end(), port) != refused.end()) {
    return fmt::format("명령은 도브릭 자신의 주소(포트 {})에 연결할 수 없어요", port);
  }
  if (port >= kDisplayPortFirst && port <= kDisplayPortLast) {
    return fmt::format("명령은 화면(디스플레이 {})에 연결할 수 없어요", port - kDisplayPortFirst);
  }
  if (Listed(host, *a, port, reach.allowed)) return "";
  return fmt::format(
      "상자 안의 코드는 이 컴퓨터 자신({}, 포트 {})에 연결할 수 없어요 — 필요하면 설정에서 이 "
      "호스트와 포트를 허용해 주세요",
      a->to_string(), port);
}

// Judges each address by itself and keeps the order given, which is the order they are tried in.
// Only the first refusal's reason is kept; it matters when nothing was allowed.
Destinations JudgeDestinations(const std::string& host, std::span<const std::string> ips,
                               std::uint16_t port, const LocalReach& reach,
                               std::span<const std::string> machine) {
  Destinations out;
  for (const auto& ip : ips) {
    std::string why = RefusedDestination(host, ip, port, reach, machine);
    if (why.empty()) {
      out.allowed.push_back(ip);
    } else if (out.refused_why.empty()) {
      out.refused_why = std::move(why);
    }
  }
  return out;
}

bool ValidReachEntry(std::string_view text) { return ParseAuthority(text, 0).has_value(); }

namespace {

std::mutex g_served_mu;
// A multiset, because the same port may be added more than once: it stays allowed until it has
// been removed as many times.
std::multiset<std::uint16_t> g_served;

// The reach with the served ports added, as they stand now.
LocalReach WithServedPorts(const LocalReach& reach) {
  LocalReach out = reach;
  std::lock_guard lock(g_served_mu);
  for (auto port : g_served) out.allowed.push_back(fmt::format("127.0.0.1:{}", port));
  return out;
}

}  // namespace

void AddServedPort(std::uint16_t port) {
  std::lock_guard lock(g_served_mu);
  g_served.insert(port);
}

void RemoveServedPort(std::uint16_t port) {
  std::lock_guard lock(g_served_mu);
  // Erasing by iterator takes out one entry; erasing by value would drop every holder's entry for
  // this port.
  if (auto it = g_served.find(port); it != g_served.end()) g_served.erase(it);
}

// The length counts the body's bytes and not its characters, as Content-Length must for UTF-8
// text.
std::string RefusalResponse(const ProxyRefusal& refusal) {
  const std::string body = refusal.reason + "\n";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      refusal.status, base::StatusText(refusal.status), body.size(), body);
}

// Reached by plain pointer or reference from the io thread and the connections, so it must outlive
// both.
struct EgressProxy::Impl {
  ProxyOptions opts;
  // Before io: the connections still queued when io goes away count themselves out here.
  std::atomic<std::size_t> active{0};
  asio::io_context io;
  local::acceptor acceptor{io};
  std::thread thread;
  // Set on the thread that calls Stop and read on the io thread.
  std::atomic<bool> stopped{false};

  void Accept();
};

namespace {

// One client from its first byte to its close. Each pending operation's handler holds a shared
// pointer to the connection, so it lives as long as something is outstanding, and its destructor
// lowers the count of active ones. The flags mark how far it has come and decide whether a failure
// can still be answered in HTTP or only by closing.
class ProxyConnection : public std::enable_shared_from_this<ProxyConnection> {
 public:
  ProxyConnection(EgressProxy::Impl& srv, local::socket client)
      : srv_(srv), client_(std::move(client)), server_(srv.io), resolver_(srv.io), timer_(srv.io) {
    ++srv_.active;
  }
  ~ProxyConnection() { --srv_.active; }

  // Cannot be done in the constructor: shared_from_this works only once a shared pointer owns the
  // object.
  void Start() {
    Arm(srv_.opts.head_timeout);
    ReadHead();
  }

  // Answered at once, without reading: too many connections already.
  void Refuse(ProxyRefusal refusal) { Answer(std::move(refusal)); }

 private:
  // Setting a new expiry cancels the wait before it, whose handler then runs with an error and
  // does nothing. One timer thus serves the head, the connecting and the idle limit in turn.
  void Arm(std::chrono::seconds limit) {
    last_ = std::chrono::steady_clock::now();
    limit_ = limit;
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Expired();
    });
  }

  // While relaying, traffic only moves last_ and leaves the timer alone. With a limit of 60
  // seconds and the last byte at 45, the timer fires at 60, finds 15 seconds idle and waits 45
  // more, so it ends the connection at 105 if nothing else came.
  void Expired() {
    if (done_) return;
    const auto idle = std::chrono::steady_clock::now() - last_;
    if (relaying_ && idle < limit_) {
      timer_.expires_after(limit_ - idle);
      timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->Expired();
      });
      return;
    }
    // Once connected, the server's own bytes may be on their way to the client, so an answer of
    // the proxy's could land in the middle of them; then the connection is just closed.
    if (!relaying_ && !answered_ && !connected_) {
      Answer({.status = connecting_ ? 504 : 400,
              .reason = connecting_ ? "연결할 곳이 제때 답하지 않았어요"
                                    : "요청 머리가 제때 오지 않았어요"});
      return;
    }
    Close();
  }

  void ReadHead() {
    client_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](
                                                      boost::system::error_code ec, std::size_t n) {
      if (ec) return self->Close();
      const std::size_t before = self->head_.size();
      self->head_.append(self->chunk_.data(), n);
      // The blank line may straddle two reads.
      const std::size_t from = before >= 3 ? before - 3 : 0;
      const auto end = self->head_.find("\r\n\r\n", from);
      if (end == std::string::npos) {
        // This bounds a head that never ends. One that ends just past the limit within the last
        // read is refused by ParseProxyHead.
        if (self->head_.size() > kProxyHeadLimit) {
          return self->Answer({.status = 431, .reason = "요청 머리가 너무 길어요 (16KiB까지)"});
        }
        return self->ReadHead();
      }
      // What came after the blank line is the start of the body or of the tunnel's data; it is
      // kept for the server and is no part of the head.
      self->rest_ = self->head_.substr(end + 4);
      self->head_.resize(end + 4);
      self->Route();
    });
  }

  void Route() {
    auto parsed = ParseProxyHead(head_);
    if (!parsed) return Answer(parsed.error());
    request_ = std::move(*parsed);
    connecting_ = true;
    Arm(srv_.opts.connect_timeout);
    resolver_.async_resolve(
        request_.host, std::to_string(request_.port),
        [self = shared_from_this()](boost::system::error_code ec,
                                    const tcp::resolver::results_type& found) {
          if (self->done_) return;
          if (ec) {
            return self->Answer({.status = 502,
                                 .reason = fmt::format("{}의 주소를 찾지 못했어요: {}",
                                                       self->request_.host, ec.message())});
          }
          // Every address the name has is judged, and only those allowed are tried: a name may
          // lead to the network and to the machine itself at once.
          std::vector<std::string> ips;
          for (const auto& e : found) ips.push_back(e.endpoint().address().to_string());
          const LocalReach reach = WithServedPorts(self->srv_.opts.reach);
          const std::vector<std::string> machine =
              reach.machine_addresses ? *reach.machine_addresses : MachineAddresses();
          Destinations judged =
              JudgeDestinations(self->request_.host, ips, self->request_.port, reach, machine);
          if (judged.allowed.empty()) {
            return self->Answer({.status = 403, .reason = std::move(judged.refused_why)});
          }
          std::vector<tcp::endpoint> allowed;
          // The connection is made to the judged addresses themselves. Passing the name on would
          // look it up again, and the answer could differ from the one that was judged.
          for (const auto& ip : judged.allowed) {
            allowed.emplace_back(asio::ip::make_address(ip), self->request_.port);
          }
          self->Connect(std::move(allowed));
        });
  }

  void Connect(std::vector<tcp::endpoint> found) {
    asio::async_connect(
        server_, found,
        [self = shared_from_this()](boost::system::error_code ec, const tcp::endpoint&) {
          if (self->done_) return;
          if (ec) {
            return self->Answer(
                {.status = 502,
                 .reason = fmt::format("{}:{}에 연결하지 못했어요: {}", self->request_.host,
                                       self->request_.port, ec.message())});
          }
          // From here a timeout closes instead of answering. The connecting limit stays armed
          // through the first writes, until relaying starts.
          self->connected_ = true;
          self->Opened();
        });
  }

  // Sends what has to go out before relaying: for a tunnel the 200 line to the client and then its
  // early bytes to the server, for a plain request the rewritten head followed by the body's
  // start. Both pumps start only after these writes, so nothing the client sends later can
  // overtake them.
  void Opened() {
    std::string to_server = request_.tunnel ? std::string() : request_.forward_head;
    to_server += rest_;
    rest_.clear();
    auto after = [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec || self->done_) return self->Close();
      self->relaying_ = true;
      self->Arm(self->srv_.opts.idle_timeout);
      self->Pump(0);
      self->Pump(1);
    };
    // pending_ is a member because async_write does not copy its data: the bytes must stay in
    // place until the handler runs. With no early bytes the write is empty and completes at once.
    if (request_.tunnel) {
      // The tunnel's first bytes from the client may have come with the head.
      pending_ = std::move(to_server);
      asio::async_write(
          client_, asio::buffer(kEstablished),
          [self = shared_from_this(), after](boost::system::error_code ec, std::size_t) {
            if (ec || self->done_) return self->Close();
            asio::async_write(self->server_, asio::buffer(self->pending_), after);
          });
    } else {
      pending_ = std::move(to_server);
      asio::async_write(server_, asio::buffer(pending_), after);
    }
  }

  // Direction 0 carries the client's bytes to the server, 1 the server's to the client; each reads
  // only after its last write is done, so a slow reader holds up its writer instead of a buffer
  // growing.
  void Pump(int dir) {
    // A direction has a single operation under way at a time, a read or the write of what it read,
    // so its buffer is never filled while it is being sent.
    auto on_read = [self = shared_from_this(), dir](boost::system::error_code ec, std::size_t n) {
      if (self->done_) return;
      if (ec) return self->Ended(dir, ec);
      self->last_ = std::chrono::steady_clock::now();
      auto on_write = [self, dir](boost::system::error_code wec, std::size_t) {
        if (self->done_) return;
        if (wec) return self->Close();
        self->last_ = std::chrono::steady_clock::now();
        self->Pump(dir);
      };
      if (dir == 0) {
        asio::async_write(self->server_, asio::buffer(self->bufs_[0], n), on_write);
      } else {
        asio::async_write(self->client_, asio::buffer(self->bufs_[1], n), on_write);
      }
    };
    if (dir == 0) {
      client_.async_read_some(asio::buffer(bufs_[0]), on_read);
    } else {
      server_.async_read_some(asio::buffer(bufs_[1]), on_read);
    }
  }

  // One side has said all it will: the other is told, and the connection ends once both have.
  void Ended(int dir, boost::system::error_code ec) {
    if (ec != asio::error::eof) return Close();
    boost::system::error_code ignored;
    if (dir == 0) {
      server_.shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      client_.shutdown(local::socket::shutdown_send, ignored);
    }
    if (++ended_ == 2) Close();
  }

  void Answer(ProxyRefusal refusal) {
    // The first answer stands: pending_ backs the write under way, so a second answer must not
    // replace it.
    if (answered_ || done_) return;
    answered_ = true;
    pending_ = RefusalResponse(refusal);
    asio::async_write(
        client_, asio::buffer(pending_),
        [self = shared_from_this()](boost::system::error_code, std::size_t) { self->Close(); });
  }

  // May be called more than once. Closing the sockets makes the pending operations finish with an
  // error; their handlers see done_ or the error, stop, and let go of their hold on the
  // connection.
  void Close() {
    if (done_) return;
    done_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    resolver_.cancel();
    client_.close(ignored);
    server_.close(ignored);
  }

  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

  EgressProxy::Impl& srv_;
  local::socket client_;
  tcp::socket server_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point last_;
  std::chrono::seconds limit_{0};
  std::array<char, 4096> chunk_{};
  std::string head_, rest_, pending_;
  ProxyRequest request_;
  std::array<std::array<char, kRelayBuffer>, 2> bufs_{};
  int ended_ = 0;
  bool connecting_ = false, connected_ = false, relaying_ = false, answered_ = false, done_ = false;
};

}  // namespace

void EgressProxy::Impl::Accept() {
  acceptor.async_accept([this](boost::system::error_code ec, local::socket socket) {
    if (stopped) return;
    if (!ec) {
      auto conn = std::make_shared<ProxyConnection>(*this, std::move(socket));
      // The new connection has already counted itself in its constructor, so with a limit of 100
      // the hundredth is served and the next one is refused.
      if (active > opts.max_connections) {
        conn->Refuse({.status = 503, .reason = "동시에 열린 연결이 너무 많아요"});
      } else {
        conn->Start();
      }
    }
    Accept();
  });
}

EgressProxy::EgressProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EgressProxy::~EgressProxy() { Stop(); }

base::Result<std::shared_ptr<EgressProxy>> EgressProxy::Start(ProxyOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  // A socket file left at this path would make bind fail with the address in use, so it is removed
  // first.
  const std::string& path = impl->opts.socket_path;
  ::unlink(path.c_str());
  boost::system::error_code ec;
  // A socket's path has room for 107 bytes; a longer one (a long TMPDIR) is named through its
  // folder's handle.
  std::string bind_path = path;
  base::OwnedFd folder;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    const auto slash = path.rfind('/');
    folder = base::OwnedFd(
        ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (slash == std::string::npos || !folder.Valid()) {
      return base::Fail(base::Errorf("web proxy {}: {}", path, std::strerror(errno)));
    }
    // The folder's handle must stay open until bind has run, as this name leads through it. chmod
    // and unlink take the full path, since they are not held to the socket address's size.
    bind_path = fmt::format("/proc/self/fd/{}/{}", folder.Get(), path.substr(slash + 1));
  }
  impl->acceptor.open(local(), ec);
  if (!ec) impl->acceptor.bind(local::endpoint(bind_path), ec);
  // The socket is this user's way out, no one else's; its folder keeps others out meanwhile.
  if (!ec && ::chmod(path.c_str(), 0600) != 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
  }
  // Listening comes after chmod: until then connects are refused, so no one can get in while the
  // file still has its first mode.
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Errorf("web proxy {}: {}", path, ec.message()));
  // The first accept is queued before the thread starts, because run() returns as soon as it has
  // no work.
  impl->Accept();
  // Moving the unique pointer into the EgressProxy does not move the Impl, so raw stays valid for
  // the thread until Stop has joined it.
  Impl* raw = impl.get();
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::shared_ptr<EgressProxy>(new EgressProxy(std::move(impl)));
}

// Can be called again, and from several threads: the lock makes later callers wait, and they then
// find impl_ empty. It must not run on the proxy's own io thread, which it joins.
void EgressProxy::Stop() {
  std::lock_guard lock(mu_);
  if (!impl_) return;
  impl_->stopped = true;
  // The acceptor belongs to the io thread, so it is closed there. After stop() the handlers still
  // queued do not run; they are destroyed with the io context.
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
  ::unlink(impl_->opts.socket_path.c_str());
  // The connections go with the io context, each closing its sockets.
  impl_.reset();
}

}  // namespace dovrik::agentbox
