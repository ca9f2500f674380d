// A dev server's network. The server runs the work folder's code, so its box has a network
// namespace of its own, as the agent's commands have: a server that binds 0.0.0.0 listens inside
// it only, and no socket of the machine (the display's, the user's own services, Dovrik's) is
// reachable from it. Its web traffic leaves through a web proxy of its own with the commands'
// rules; the window and the preview reach its port on the machine's 127.0.0.1, where Dovrik
// listens and hands each connection through the door to the box's loopback.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agentbox/agentbox.h"
#include "base/error.h"

namespace dovrik::agentbox {

class ServerNetwork {
 public:
  // Listens on 127.0.0.1:port (an error when the port is taken) and makes a private folder that
  // holds the command shell, the door and the web proxy (its reach as layout says); the box is
  // ServerArgv's with that folder.
  static base::Result<std::shared_ptr<ServerNetwork>> Start(const Layout& layout,
                                                            std::uint16_t port);
  ~ServerNetwork();
  ServerNetwork(const ServerNetwork&) = delete;
  ServerNetwork& operator=(const ServerNetwork&) = delete;

  const std::string& folder() const { return folder_; }
  std::uint16_t port() const { return port_; }

  // Whether the server answers on its port inside its box; false until the box has opened the
  // door.
  bool PortOpen();

  // Ends the listener, every connection, the proxy and the folder; idempotent.
  void Stop();

  struct Impl;

 private:
  explicit ServerNetwork(std::unique_ptr<Impl> impl);
  std::string folder_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovrik::agentbox
