// The common part of the loopback fakes of peers: an HTTP server on 127.0.0.1 (or another loopback
// address) with a thread pool, one exchange per connection (so Stop never waits out a kept-alive
// client), and a stop that first wakes every answer a test made the fake hold back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace dovrik::testkit {

class LoopbackServer {
 public:
  explicit LoopbackServer(std::size_t threads = 32);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Routes are added here before Start.
  httplib::Server& http() { return server_; }

  // Listens on host (port 0: any free port); false when the port cannot be bound.
  bool Start(int port = 0, std::string host = "127.0.0.1");
  // Wakes held answers (Sleep returns false, OnStop hooks run), then stops and joins. Idempotent.
  void Stop();
  // Runs at the start of Stop, for fakes whose held answers wait on their own conditions.
  void OnStop(std::function<void()> fn);

  bool Stopping() const { return stopping_.load(); }
  // Sleeps up to d; false when Stop came first.
  bool Sleep(std::chrono::milliseconds d);

  int port() const { return port_; }
  std::string BaseURL() const { return "http://" + host_ + ":" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopping_{false};
  std::vector<std::function<void()>> on_stop_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
};

}  // namespace dovrik::testkit
