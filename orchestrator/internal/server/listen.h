// The loopback-only listening socket of the local API.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrik::server {

// Go's net.SplitHostPort: "host:port" or "[v6]:port"; the error says what is wrong.
base::Status SplitHostPort(std::string_view addr, std::string& host, std::string& port);

// `requireLoopback`: no error when the address's host is "localhost" or a loopback IP address and
// its port a decimal number up to 65535. var_name names the setting in the (Korean) error texts
// ("DOVRIK_ADDR").
base::Status requireLoopback(std::string_view var_name, const std::string& addr);

// True for "host:port" whose host is a loopback IP address (not a name).
bool IsLoopbackAddress(std::string_view addr);

class Listener {
 public:
  explicit Listener(int fd);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  // "127.0.0.1:43117" or "[::1]:43117", with the port actually bound.
  std::string Addr() const;
  // Wakes a blocked Accept and refuses new connections; safe to call from another thread.
  void Close();
  bool Closed() const;
  // The next connection's descriptor (close-on-exec), or -1 once the listener is closed.
  int Accept();

 private:
  int fd_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
};

// `listenLocal`: a TCP listener on addr ("127.0.0.1:0" picks a free port).
base::Result<std::unique_ptr<Listener>> listenLocal(const std::string& addr);

}  // namespace dovrik::server
