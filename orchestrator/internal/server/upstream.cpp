/*
 * Buffers an upstream reply and relays it to the caller. Body bytes collect in pending_, and off_
 * marks how far they have been handed out: Peek looks past that mark without moving it, while Next
 * moves it. PassOn settles the headers and status first, then loops over Next until the body ends,
 * a read fails or the caller is gone.
 */
#include "server/upstream.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"

namespace dovrik::server {

namespace {

// Model replies stream for minutes; each read goes out at once in pieces of this size.
constexpr std::size_t kReplyPiece = 8192;

}  // namespace

bool Upstream::fill() {
  if (eof_) return false;
  // Emptied only once everything was handed out, so bytes that Peek showed but Next has not taken
  // stay in front.
  if (off_ > 0 && off_ == pending_.size()) {
    pending_.clear();
    off_ = 0;
  }
  auto more = resp_->Read(pending_);
  // A failed read also sets eof_, so Ended alone does not mean the body is complete; ReadError
  // tells the two apart.
  if (!more) {
    err_ = more.error();
    eof_ = true;
    return false;
  }
  if (!*more) {
    eof_ = true;
    return false;
  }
  return true;
}

// Gives fewer than n bytes only when the body ends or fails first. The view points into pending_,
// so use it before the next call that changes the buffer.
std::string_view Upstream::Peek(std::size_t n) {
  while (pending_.size() - off_ < n && fill()) {
  }
  std::string_view have(pending_);
  have.remove_prefix(off_);
  return have.substr(0, n);
}

void Upstream::ReplaceBody(std::string bytes) {
  pending_ = std::move(bytes);
  off_ = 0;
}

// Reads at most once, and only when nothing is buffered, so a short piece goes out without waiting
// for n bytes. With 10000 bytes buffered and n at 8192, two calls give 8192 and then 1808.
bool Upstream::Next(std::string& out, std::size_t n) {
  if (off_ == pending_.size() && !fill()) return false;
  std::size_t take = std::min(n, pending_.size() - off_);
  out.assign(pending_, off_, take);
  off_ += take;
  return true;
}

bool NotRelayedHeader(std::string_view lower_name) {
  static constexpr std::array<std::string_view, 11> kDropped = {"connection",
                                                                "keep-alive",
                                                                "proxy-authenticate",
                                                                "proxy-authorization",
                                                                "proxy-connection",
                                                                "te",
                                                                "trailer",
                                                                "transfer-encoding",
                                                                "upgrade",
                                                                "content-length",
                                                                "content-encoding"};
  return std::find(kDropped.begin(), kDropped.end(), lower_name) != kDropped.end();
}

std::optional<base::Error> PassOn(ResponseWriter& w, Upstream& reply,
                                  const std::vector<std::pair<std::string, std::string>>& set,
                                  PassOnWatch* watch) {
  std::vector<std::string> named_by_connection;
  for (const auto& [name, value] : reply.headers()) {
    if (name != "connection") continue;
    // A value of "keep-alive, X-Foo" adds "keep-alive" and "x-foo", lowered to match the names
    // compared below.
    for (std::string_view rest = value; !rest.empty();) {
      std::size_t comma = rest.find(',');
      named_by_connection.push_back(base::ToLowerASCII(base::TrimSpace(rest.substr(0, comma))));
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
  }
  for (const auto& [name, value] : reply.headers()) {
    if (NotRelayedHeader(name) || std::find(named_by_connection.begin(), named_by_connection.end(),
                                            name) != named_by_connection.end()) {
      continue;
    }
    w.Header().Add(name, value);
  }
  for (const auto& [name, value] : set) w.Header().Set(name, value);
  w.WriteHeader(reply.status());

  std::string piece;
  while (reply.Next(piece, kReplyPiece)) {
    if (piece.empty()) continue;
    if (watch != nullptr && watch->seen) watch->seen(piece);
    if (!w.Write(piece) || !w.Flush()) {
      if (watch != nullptr) watch->caller_gone = true;
      // A caller that hung up gives no error, just like a complete body; only watch->caller_gone
      // shows the difference.
      return std::nullopt;
    }
  }
  return reply.ReadError();
}

}  // namespace dovrik::server
