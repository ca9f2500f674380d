/*
 * Shared pieces for requests to the service: they shape its base address, bodies, limits and
 * status text, and sign the stored session out.
 */
#include "mirel/wire.h"

#include <fmt/format.h>

#include "base/httpstatus.h"
#include "base/json.h"
#include "mirel/tokens.h"

namespace dovrik::mirel {

// "/v1//" gives "/v1", and a string of slashes alone gives an empty one.
std::string TrimSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string StatusLine(int status, const std::string& status_text) {
  // Text that is already there is returned as it stands, without the code.
  if (!status_text.empty()) return status_text;
  return fmt::format("{} {}", status, base::StatusText(status));
}

std::string OneMember(const char* key, const std::string& value) {
  base::OrderedJson j = base::OrderedJson::object();
  j[key] = value;
  return base::DumpPlain(j);
}

httpclient::Limits ClientLimits() {
  httpclient::Limits l;
  l.timeout = kClientTimeout;
  l.max_body_bytes = 1u << 20;
  l.follow_redirects = false;
  return l;
}

void ClearSession(config::Settings& s) {
  s.ForgetSecret("mirel_refresh_token");
  s.mirel_nickname.clear();
  s.mirel_email.clear();
}

}  // namespace dovrik::mirel
