// Tests that need a network of their own. The test program runs itself again inside a private
// user and network namespace ("unshare -rn"), where it may put any address on lo and bind any
// port, so a server can stand where a public site would and nothing reaches the real network.
//
//   TEST(Suite, InAPrivateNetwork) { testkit::ExpectPassesInNetns("SuiteInNetns.*"); }
//   TEST(SuiteInNetns, Case) { if (!testkit::InPrivateNetwork()) GTEST_SKIP() << ...; ... }
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/process.h"

namespace dovrik::testkit {

inline constexpr const char* kNetnsEnv = "DOVRIK_TEST_NETNS";

// True in the copy of the test program that runs inside the private namespace.
inline bool InPrivateNetwork() { return std::getenv(kNetnsEnv) != nullptr; }

// Runs the tests matching filter in a copy of this program inside a private user and network
// namespace and expects them to pass. Skips, saying why, only where namespaces cannot be made.
inline void ExpectPassesInNetns(const std::string& filter) {
  if (InPrivateNetwork()) GTEST_SKIP() << "helper: already inside the private network";
  auto probe = SpawnAndWait({"unshare", "-rn", "true"});
  if (!probe.started || probe.exit_code != 0) {
    GTEST_SKIP() << "user and network namespaces are unavailable here (unshare -rn: "
                 << probe.output << ")";
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  auto run = SpawnAndWait({"unshare", "-rn", self, "--gtest_filter=" + filter},
                          {std::string(kNetnsEnv) + "=1"});
  ASSERT_TRUE(run.started) << run.output;
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // A filter that matched nothing, or tests that skipped, would pass without testing anything.
  EXPECT_EQ(run.output.find("[  PASSED  ] 0 tests"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
}

// Inside the namespace: brings lo up and gives it ip (IPv4) as a /32 of its own. "" on success,
// else what failed.
inline std::string AddLoopbackAddress(const std::string& ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  std::string err;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    err = std::string("get lo flags: ") + std::strerror(errno);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) err = std::string("lo up: ") + std::strerror(errno);
  }
  auto set = [&](unsigned long req, const char* value, const char* what) {
    if (!err.empty()) return;
    ifreq a{};
    std::strncpy(a.ifr_name, "lo:1", IFNAMSIZ - 1);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    if (::inet_pton(AF_INET, value, &sin.sin_addr) != 1) {
      err = std::string("bad address ") + value;
      return;
    }
    std::memcpy(&a.ifr_addr, &sin, sizeof sin);
    if (::ioctl(fd, req, &a) != 0) err = std::string(what) + ": " + std::strerror(errno);
  };
  set(SIOCSIFADDR, ip.c_str(), "add address");
  set(SIOCSIFNETMASK, "255.255.255.255", "set netmask");
  ::close(fd);
  return err;
}

// A TCP listener that answers nothing and tells whether anyone connected: the kernel completes a
// connect before the caller returns, so a connection shows up here as soon as it was made.
class WatchListener {
 public:
  WatchListener() = default;
  ~WatchListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  WatchListener(const WatchListener&) = delete;
  WatchListener& operator=(const WatchListener&) = delete;

  // ip is an IPv4 or IPv6 literal; port 0 takes any free port.
  bool Listen(const std::string& ip, int port = 0) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (ip.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      if (::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) return false;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      if (::inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return false;
      len = sizeof *a;
    }
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 16) != 0) {
      return false;
    }
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return true;
  }
  int port() const { return port_; }
  bool Connected() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace dovrik::testkit
