// The agent's commands' way out to the network. Their box has a network namespace of its own, so
// that no socket of the host (the display's, the session bus's) is reachable from it; their web
// traffic leaves through this HTTP proxy, which runs in Dovrik outside the box and listens on a
// unix socket the box sees. It takes CONNECT tunnels and plain requests in absolute form, and
// connects where it is asked on the network, but not to the user's own machine: loopback, the
// unspecified addresses and every address of the machine's interfaces are refused on any port
// (the display's, a database's, Dovrik's own), but for the host:port pairs the user lists, and
// never on Dovrik's own ports or the display's, listed or not.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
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

// What of the user's own machine the box may reach.
struct LocalReach {
  // Dovrik's own ports (its API and relay) and the agent's server's: refused on the machine's
  // addresses even when listed.
  std::vector<std::uint16_t> refused_ports;
  // "host:port" pairs the user lets the box reach on this machine (a database on loopback, a
  // registry on the machine's own address); a name matches the name asked for, an address the
  // address it resolved to.
  std::vector<std::string> allowed;
  // The machine's own addresses besides loopback and the unspecified ones: every address of its
  // interfaces (MachineAddresses) when the proxy looks them up, fixed here for tests.
  std::optional<std::vector<std::string>> machine_addresses;
};

// Every address of the machine's interfaces, IPv4 and IPv6, as text.
std::vector<std::string> MachineAddresses();

// Why the proxy will not connect to ip:port for a request naming host (empty when it will): any
// address of the machine itself (loopback, unspecified, an interface's, mapped forms too) unless
// listed, and Dovrik's own ports and the display's there whatever the list. machine holds the
// interfaces' addresses.
std::string RefusedDestination(const std::string& host, const std::string& ip, std::uint16_t port,
                               const LocalReach& reach, std::span<const std::string> machine);

// Of the addresses a name resolved to, those the proxy may connect to, in their order; why the
// first refused one is refused, for an answer when none is left.
struct Destinations {
  std::vector<std::string> allowed;
  std::string refused_why;
};
Destinations JudgeDestinations(const std::string& host, std::span<const std::string> ips,
                               std::uint16_t port, const LocalReach& reach,
                               std::span<const std::string> machine);

// Ports of the machine's 127.0.0.1 where Dovrik listens for a dev server's box (ServerNetwork):
// every proxy lets them through, as the window reaches them, while they are served.
void AddServedPort(std::uint16_t port);
void RemoveServedPort(std::uint16_t port);

// Whether text is a "host:port" (or "[v6]:port") the reach list takes.
bool ValidReachEntry(std::string_view text);

// The answer the proxy gives for a refusal, a whole response that ends the connection.
std::string RefusalResponse(const ProxyRefusal& refusal);

struct ProxyOptions {
  std::string socket_path;
  LocalReach reach;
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
