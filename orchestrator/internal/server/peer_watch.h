// Notices a client that hangs up while its request is still being worked on. The serving loop
// reads nothing from a connection while a handler runs, so a peer that closes would otherwise go
// unseen until the reply is written.
#pragma once

#include <cstdint>
#include <functional>

namespace dovrik::server {

class PeerWatch {
 public:
  // The process's one watcher; its thread starts on first use.
  static PeerWatch& Shared();

  // Calls gone once, on the watcher's thread, when the peer of fd closes its side or the socket
  // fails. Gives a handle for Remove, or 0 when fd cannot be watched (gone is then never called).
  std::uint64_t Add(int fd, std::function<void()> gone);
  // Stops the watch; after it returns, gone is not running and will not run. Must come before fd
  // is closed, since the number may be reused.
  void Remove(std::uint64_t handle);

  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

 private:
  PeerWatch();
  ~PeerWatch() = default;
  void Loop();
  struct Impl;
  Impl* impl_;
};

}  // namespace dovrik::server
