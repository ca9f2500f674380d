#include "testkit/loopback_server.h"

#include <sys/socket.h>

namespace dovrik::testkit {

LoopbackServer::LoopbackServer(std::size_t threads) {
  server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // As servers do, and as the agent's own server does: SO_REUSEADDR lets it bind a port its
  // supervisor keeps for it.
  server_.set_socket_options([](socket_t fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  });
  server_.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Connection", "close");
  });
}

LoopbackServer::~LoopbackServer() { Stop(); }

bool LoopbackServer::Start(int port, std::string host) {
  host_ = std::move(host);
  if (port == 0) {
    port_ = server_.bind_to_any_port(host_);
  } else {
    port_ = server_.bind_to_port(host_, port) ? port : -1;
  }
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // A stop before the accept loop runs would be lost, and Stop would then wait for ever.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void LoopbackServer::Stop() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    hooks = on_stop_;
  }
  cv_.notify_all();
  for (auto& fn : hooks) fn();
  if (server_.is_running()) server_.stop();
  if (thread_.joinable()) thread_.join();
}

void LoopbackServer::OnStop(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_stop_.push_back(std::move(fn));
}

bool LoopbackServer::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

}  // namespace dovrik::testkit
