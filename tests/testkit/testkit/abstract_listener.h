// A listener on an abstract unix socket, in the network namespace of the test: where the display's
// and the session bus's are. It counts who reached it and answers each with an empty HTTP reply.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>

namespace dovrik::testkit {

// Whether this kernel's Landlock can keep a process from abstract sockets made outside its domain
// (its ABI 6, Linux 6.12).
inline bool KernelScopesAbstractSockets() {
  constexpr unsigned kAskVersion = 1;  // LANDLOCK_CREATE_RULESET_VERSION
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kAskVersion) >= 6;
}

class AbstractListener {
 public:
  AbstractListener() : name_("dovrik-test-" + std::to_string(::getpid()) + "-" + Random()) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path + 1, name_.data(), name_.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&at), len) == 0 && ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) {
          ++reached_;
          // What the client sent is read first: closing on unread bytes would reset the connection.
          char buf[4096];
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 5000) > 0 && ::read(c, buf, sizeof buf) > 0) {
            constexpr std::string_view kReply = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
            (void)!::write(c, kReply.data(), kReply.size());
          }
          ::close(c);
        }
      }
    });
  }
  ~AbstractListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  AbstractListener(const AbstractListener&) = delete;
  AbstractListener& operator=(const AbstractListener&) = delete;

  bool Bound() const { return bound_; }
  const std::string& name() const { return name_; }
  int Reached() const { return reached_; }
  // A shell command line that tries it and prints "<label>=<curl's exit status>": 0 when it was
  // reached, 7 when nothing could be connected to.
  std::string Try(const std::string& label) const {
    return "curl -s -o /dev/null --abstract-unix-socket " + name_ + " http://x/; echo " + label +
           "=$?";
  }

 private:
  static std::string Random() {
    std::random_device r;
    return std::to_string(r());
  }
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> reached_{0};
  std::thread thread_;
};

}  // namespace dovrik::testkit
