// What the serving loop shares with routes that take a connection over (the event stream).
// Internal to the server module: it pulls in Boost.Beast.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "server/beast_pch.h"

namespace dovrik::server::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using RequestParser = http::request_parser<http::string_body>;

struct Conn {
  tcp::socket* sock = nullptr;
  beast::flat_buffer* buf = nullptr;
  RequestParser* parser = nullptr;
  int fd = -1;
  // Set by a route that took the connection over: the serving loop then neither answers nor
  // reuses it.
  bool hijacked = false;
  // Marks the connection as a long-lived stream, cut at once on shutdown.
  std::function<void()> mark_stream;
};

}  // namespace dovrik::server::internal
