// A loopback relay in front of a server that notes when each request's first byte arrives, so a
// benchmark can time from its own action to the moment a peer (the model provider) is reached.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/net.h"

namespace dovrik::benchkit {

// Listens on a port the kernel picks and pairs every accepted client with its own connection to
// the target, copying bytes both ways on a detached thread per pair. Those threads append arrival
// times to a list under one mutex, and a caller blocks on the condition variable until a fitting
// time is there. The caller checks that the listener came up before using its URL. Destruction
// wakes all the threads and waits until none of them can touch the object.
class FirstByteTap {
 public:
  using Clock = std::chrono::steady_clock;

  // Relays every connection to 127.0.0.1:target_port.
  explicit FirstByteTap(int target_port) : target_(target_port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~FirstByteTap() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    // Joined before the mutex is taken, since the acceptor locks it too; after the join no new
    // relay can appear.
    if (acceptor_.joinable()) acceptor_.join();
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    // Relay threads are detached but use this object's members, so the count must reach zero
    // before they are destroyed.
    cv_.wait(lock, [&] { return relays_ == 0; });
  }
  FirstByteTap(const FirstByteTap&) = delete;
  FirstByteTap& operator=(const FirstByteTap&) = delete;

  bool Ok() const { return port_ != 0; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The arrival of the first request that began after `after`; waits for it.
  Clock::time_point FirstAfter(Clock::time_point after) {
    std::unique_lock lock(mu_);
    Clock::time_point found{};
    // There is no timeout: if no request arrives at or after the given time, this blocks forever.
    cv_.wait(lock, [&] {
      for (auto t : arrivals_) {
        if (t >= after) {
          found = t;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void Forget() {
    std::lock_guard lock(mu_);
    arrivals_.clear();
  }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int s = testkit::DialLoopback(target_);
      if (s < 0) {
        ::close(c);
        continue;
      }
      // Without this, small writes could be held back to be merged, and the relay would add its
      // own delay to the measured time.
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(c);
        ::close(s);
        return;
      }
      open_.push_back(c);
      open_.push_back(s);
      // Counted before the thread starts, so the destructor also waits for a relay that has not
      // run yet.
      ++relays_;
      std::thread([this, c, s] { Relay(c, s); }).detach();
    }
  }

  // A request begins with the first client byte after the server last spoke (or ever).
  void Relay(int client, int server) {
    bool awaiting_request = true;
    std::vector<char> buf(1 << 16);
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // Hang-ups and errors are read as well: the read then returns 0 or fails, which ends the
        // loop.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
        if (n <= 0) {
          done = true;
          break;
        }
        if (i == 0 && awaiting_request) {
          auto now = Clock::now();
          std::lock_guard lock(mu_);
          arrivals_.push_back(now);
          cv_.notify_all();
        }
        // A request read in two pieces is stamped once, at the first; the next stamp needs server
        // bytes in between.
        awaiting_request = i == 1;
        if (!WriteAll(fds[1 - i].fd, buf.data(), static_cast<std::size_t>(n))) done = true;
      }
      if (done) break;
    }
    std::lock_guard lock(mu_);
    // Removed under the same lock as the close, so the destructor never shuts down a reused
    // descriptor number.
    std::erase(open_, client);
    std::erase(open_, server);
    ::close(client);
    ::close(server);
    --relays_;
    cv_.notify_all();
  }

  static bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> open_;
  int relays_ = 0;
  std::vector<Clock::time_point> arrivals_;
};

}  // namespace dovrik::benchkit
