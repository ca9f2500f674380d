// The sign-in's short-lived loopback listener: one route, /callback, on 127.0.0.1 at a free port.
// No networking library shows through this header.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dovrik::mirel {

class CallbackServer {
 public:
  struct Reply {
    int status = 200;
    std::string content_type;
    std::string body;
  };
  // Gets the raw query of a request to /callback; runs on the server's thread.
  using Handler = std::function<Reply(std::string_view raw_query)>;

  // Listens on 127.0.0.1 at a free port and serves on a thread of its own.
  static base::Result<std::unique_ptr<CallbackServer>> Start(Handler handler);
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // "127.0.0.1:<port>".
  std::string Addr() const;
  // Stops accepting, lets exchanges in progress finish for up to grace, then calls abort (which
  // should make a handler still running return soon) and ends the thread. Idempotent.
  void Shutdown(std::chrono::milliseconds grace, const std::function<void()>& abort = {});

  struct Impl;

 private:
  explicit CallbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovrik::mirel
