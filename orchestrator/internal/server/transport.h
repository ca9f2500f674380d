// The engine's own calls to the plan relay on the orchestrator's address carry the launch token.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"

namespace dovrik::server {

// `tokenTransport`: hands each request to base with the token header set to token, replacing any
// value the caller set; base's answer comes back unchanged.
struct tokenTransport {
  using RoundTripper = std::function<base::Result<std::unique_ptr<httpclient::Response>>(
      const base::Context&, httpclient::Request)>;

  std::string token;
  RoundTripper base;  // empty: the HTTP client itself

  base::Result<std::unique_ptr<httpclient::Response>> RoundTrip(const base::Context& ctx,
                                                                httpclient::Request req) const;
};

}  // namespace dovrik::server
