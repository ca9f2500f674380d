#include "server/upstream.h"

#include <algorithm>
#include <array>

namespace dovrik::server {

bool Upstream::fill() {
  if (eof_) return false;
  if (off_ > 0 && off_ == pending_.size()) {
    pending_.clear();
    off_ = 0;
  }
  auto more = resp_->Read(pending_);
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

}  // namespace dovrik::server
