// The agent's commands' way out to the network. Their box has a network namespace of its own, so
// that no socket of the host (the display's, the session bus's) is reachable from it; their web
// traffic leaves through this HTTP proxy, which runs in Dovrik outside the box and listens on a
// unix socket the box sees. It takes CONNECT tunnels and plain requests in absolute form, and
// connects where it is asked, but never to Dovrik's own address (its API and relay: the agent has
// its own way there) nor to the display's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dovrik::agentbox {

// The most a request head may hold, request line and headers together.
inline constexpr std::size_t kProxyHeadLimit = 16 * 1024;

// What the proxy was asked: a tunnel to host:port, or a plain request whose head, made over for
// the server (origin form, no proxy headers, one request per connection), is forward_head.
struct ProxyRequest {
  bool tunnel = false;
  std::string host;
  std::uint16_t port = 0;
  std::string forward_head;
};

// A request the proxy answers itself: the status and, in Korean, why.
struct ProxyRefusal {
  int status = 400;
  std::string reason;
};

// Reads a request head: everything up to and including its blank line.
std::expected<ProxyRequest, ProxyRefusal> ParseProxyHead(std::string_view head);

// Why the proxy will not connect to ip:port (empty when it will): Dovrik's own ports (refused) and
// the display's on any loopback or unspecified address.
std::string RefusedDestination(const std::string& ip, std::uint16_t port,
                               std::span<const std::uint16_t> refused);

// The answer the proxy gives for a refusal, a whole response that ends the connection.
std::string RefusalResponse(const ProxyRefusal& refusal);

struct ProxyOptions {
  std::string socket_path;
  // Loopback ports no command may reach: Dovrik's API and relay, the agent's own server.
  std::vector<std::uint16_t> refused_ports;
  // Connections served at once, tunnels and requests alike; more are answered 503.
  std::size_t max_connections = 128;
  std::chrono::seconds head_timeout{30};
  std::chrono::seconds connect_timeout{30};
  // A connection with nothing passing either way for this long ends.
  std::chrono::seconds idle_timeout{600};
};

class EgressProxy {
 public:
  // Listens on opts.socket_path (made anew, owner-only) and serves on a thread of its own.
  static base::Result<std::shared_ptr<EgressProxy>> Start(ProxyOptions opts);
  ~EgressProxy();
  EgressProxy(const EgressProxy&) = delete;
  EgressProxy& operator=(const EgressProxy&) = delete;

  // Ends every connection and the listener; idempotent.
  void Stop();

  struct Impl;

 private:
  explicit EgressProxy(std::unique_ptr<Impl> impl);
  std::mutex mu_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovrik::agentbox
