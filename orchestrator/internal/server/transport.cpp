/*
 * Stamps the launch token on each outgoing request, then hands it on.
 */
#include "server/transport.h"

#include "base/localapi.h"
#include "base/utf8.h"

namespace dovrik::server {

base::Result<std::unique_ptr<httpclient::Response>> tokenTransport::RoundTrip(
    const base::Context& ctx, httpclient::Request req) const {
  // Headers are a list, so a caller's token in any letter case would otherwise go out beside ours.
  std::erase_if(req.headers,
                [](const auto& h) { return base::EqualFoldASCII(h.first, base::kAPITokenHeader); });
  req.headers.emplace_back(std::string(base::kAPITokenHeader), token);
  if (base) return base(ctx, std::move(req));
  return httpclient::Open(ctx, std::move(req));
}

}  // namespace dovrik::server
