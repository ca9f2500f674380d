#include "server/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "base/gotext.h"
#include "base/utf8.h"

namespace dovrik::server {

namespace {

base::Error AddrError(std::string_view addr, std::string_view why) {
  return base::Errorf("address {}: {}", addr, why);
}

bool IsLoopbackIP(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped loopback address is loopback too.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

// "address already in use": system texts in the lower case of our other error texts.
std::string Errno(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// A port as the page and the shell write it: decimal, no sign or leading zero, at most 65535 ("0"
// picks a free one). The resolver would take "99999" modulo 65536 and listen somewhere else.
bool ValidListenPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (port.size() > 1 && port[0] == '0') return false;
  unsigned n = 0;
  for (char c : port) n = n * 10 + static_cast<unsigned>(c - '0');
  return n <= 65535;
}

// What the user can give instead; the address as given is cut and made printable first.
constexpr std::string_view kAddrExample = "(예: DOVRIK_ADDR=127.0.0.1:43118)";

std::string ShownAddr(std::string_view addr) {
  return base::Quote(base::ToValidUTF8(base::CutBytes(addr, 64)));
}

}  // namespace

base::Status SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return base::Fail(AddrError(hp, "missing port in address"));
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return base::Fail(AddrError(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return base::Fail(AddrError(hp, "missing port in address"));
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return base::Fail(AddrError(hp, "too many colons in address"));
      return base::Fail(AddrError(hp, "missing port in address"));
    }
    host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hp.substr(0, i));
    if (host.find(':') != std::string::npos) {
      return base::Fail(AddrError(hp, "too many colons in address"));
    }
  }
  if (hp.substr(j).find('[') != std::string_view::npos) {
    return base::Fail(AddrError(hp, "unexpected '[' in address"));
  }
  if (hp.substr(k).find(']') != std::string_view::npos) {
    return base::Fail(AddrError(hp, "unexpected ']' in address"));
  }
  port = std::string(hp.substr(i + 1));
  return {};
}

base::Status requireLoopback(std::string_view var_name, const std::string& addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port) || !ValidListenPort(port)) {
    return base::Fail(base::Errorf(
        "{} {} 은(는) 쓸 수 있는 주소가 아닙니다. \"호스트:포트\" 꼴로, 포트는 0–65535 의 숫자로 "
        "주세요 {}.",
        var_name, ShownAddr(addr), kAddrExample));
  }
  if (host == "localhost" || IsLoopbackIP(host)) return {};
  return base::Fail(base::Errorf(
      "{} {} 은(는) 루프백 주소가 아닙니다. 도브릭의 로컬 API 를 밖에 열 수는 없어요: 127.0.0.1 "
      "같은 루프백 주소를 주세요 {}.",
      var_name, ShownAddr(addr), kAddrExample));
}

bool IsLoopbackAddress(std::string_view addr) {
  std::string host, port;
  return SplitHostPort(addr, host, port) && IsLoopbackIP(host);
}

Listener::Listener(int fd) : fd_(fd) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_[0] = wake_[1] = -1;
  }
}

Listener::~Listener() {
  Close();
  ::close(fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

std::string Listener::Addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(sa->sin_port));
  }
  auto* sa6 = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &sa6->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(sa6->sin6_port));
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  // Stop taking connections at once; the descriptor itself is released by the destructor so
  // that a thread still inside Accept never sees it reused.
  ::shutdown(fd_, SHUT_RDWR);
  if (wake_[1] >= 0) {
    char b = 1;
    ssize_t ignored = ::write(wake_[1], &b, 1);
    (void)ignored;
  }
}

bool Listener::Closed() const { return closed_.load(); }

int Listener::Accept() {
  for (;;) {
    if (closed_.load()) return -1;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (closed_.load()) return -1;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors: back off instead of spinning, as a busy server would.
      ::poll(nullptr, 0, 50);
      continue;
    }
    return -1;
  }
}

base::Result<std::unique_ptr<Listener>> listenLocal(const std::string& addr) {
  std::string host, port;
  if (auto st = SplitHostPort(addr, host, port); !st) {
    return base::Fail(base::Wrapf(st.error(), "listen tcp {}", addr));
  }
  if (!ValidListenPort(port)) return base::Fail(base::Errorf("listen tcp {}: invalid port", addr));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return base::Fail(base::Errorf("listen tcp {}: lookup {}: {}", addr, host, gai_strerror(gai)));
  }
  // Prefer IPv4, as the page and the shell address the server by 127.0.0.1.
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  if (pick == nullptr) pick = res;
  int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
  if (fd < 0) {
    int err = errno;
    ::freeaddrinfo(res);
    return base::Fail(base::Errorf("listen tcp {}: socket: {}", addr, Errno(err)));
  }
  int one = 1;
  // Lets a restart bind while old connections linger in TIME_WAIT; a second live listener on the
  // same address still fails to bind.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    int err = errno;
    ::freeaddrinfo(res);
    ::close(fd);
    return base::Fail(base::Errorf("listen tcp {}: bind: {}", addr, Errno(err)));
  }
  ::freeaddrinfo(res);
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::Errorf("listen tcp {}: listen: {}", addr, Errno(err)));
  }
  return std::make_unique<Listener>(fd);
}

}  // namespace dovrik::server
