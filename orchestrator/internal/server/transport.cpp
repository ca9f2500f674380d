#include "server/transport.h"

#include <algorithm>
#include <cctype>

#include "base/apitoken.h"

namespace dovrik::server {

base::Result<std::unique_ptr<httpclient::Response>> tokenTransport::RoundTrip(
    const base::Context& ctx, httpclient::Request req) const {
  auto same = [](std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) ==
             std::tolower(static_cast<unsigned char>(y));
    });
  };
  std::erase_if(req.headers, [&](const auto& h) { return same(h.first, base::kAPITokenHeader); });
  req.headers.emplace_back(std::string(base::kAPITokenHeader), token);
  if (base) return base(ctx, std::move(req));
  return httpclient::Open(ctx, std::move(req));
}

}  // namespace dovrik::server
