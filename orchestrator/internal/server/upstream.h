// An upstream reply the relays pass on: its head, and its body read piece by piece with whatever
// was looked at ahead of time put back in front, so inspecting a reply never changes what the
// caller receives. Dropping it closes the upstream transfer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "httpclient/httpclient.h"
#include "server/http.h"

namespace dovrik::server {

class Upstream {
 public:
  explicit Upstream(std::unique_ptr<httpclient::Response> resp) : resp_(std::move(resp)) {}

  int status() const { return resp_->status(); }
  const httpclient::Headers& headers() const { return resp_->headers(); }
  std::string Header(std::string_view name) const { return resp_->Header(name); }

  // Up to n bytes from the start of the unsent body, reading ahead as needed; they stay unsent.
  std::string_view Peek(std::size_t n);
  // True once the upstream body has ended (all of it is then in what Peek sees).
  bool Ended() const { return eof_; }
  // Replaces the unsent body; only meaningful once Ended.
  void ReplaceBody(std::string bytes);

  // The next piece of at most n bytes into out (replaced); false at the end or on a read error.
  bool Next(std::string& out, std::size_t n);
  // The read error that ended the body early, if any.
  const std::optional<base::Error>& ReadError() const { return err_; }

  // Headers the relay sets on top of the upstream ones.
  std::vector<std::pair<std::string, std::string>> extra_headers;

 private:
  bool fill();

  std::unique_ptr<httpclient::Response> resp_;
  std::string pending_;
  std::size_t off_ = 0;
  bool eof_ = false;
  std::optional<base::Error> err_;
};

// Whether a reply header must not be passed on when the body is re-sent in chunks of our own:
// the hop-by-hop ones, the length, and the encoding the client already undid.
bool NotRelayedHeader(std::string_view lower_name);

// What watches a reply as it is passed on: each piece of the body as it goes out, and whether the
// caller hung up before the end.
struct PassOnWatch {
  std::function<void(std::string_view)> seen;
  bool caller_gone = false;
};

// Passes the reply on to the caller: its status, its headers (less the ones above and those its
// Connection header names) with `set` on top, then its body piece by piece as it arrives, so a
// streamed answer reaches the caller as the provider sends it. Ends when the caller hangs up;
// returns the read error that cut the body short, if any.
std::optional<base::Error> PassOn(ResponseWriter& w, Upstream& reply,
                                  const std::vector<std::pair<std::string, std::string>>& set,
                                  PassOnWatch* watch = nullptr);

}  // namespace dovrik::server
