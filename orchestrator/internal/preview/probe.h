// Which addresses the preview panel may show, and the check that one answers and may be framed.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"

namespace dovrik::preview {

// The probe's only failure text; the cause is dropped on purpose: the agent and the page act on
// "it does not answer", not on why.
inline constexpr std::string_view kConnectFailed = "연결 실패";

// `localPreviewURL`: the address in its normal form when it is http or https on localhost,
// 127.0.0.1, ::1 or 0.0.0.0 (host compared byte for byte). Errors: "invalid url", "only http and
// https are allowed", "only localhost addresses can be previewed, got %q".
base::Result<std::string> localPreviewURL(std::string_view text);

// `frameRefusal`: why a browser would refuse to show the answer in a frame, from its
// X-Frame-Options or its Content-Security-Policy frame-ancestors 'none'; "" when it would not.
std::string frameRefusal(const httpclient::Headers& headers);

struct ProbeResult {
  int status = 0;
  std::string refusal;
};

// `probePreviewURL`: a GET of at most 3 s, following up to ten requests in all, the body never
// read. Every address a redirect names must pass localPreviewURL, as the first one did. Every
// failure is kConnectFailed.
base::Result<ProbeResult> probePreviewURL(const base::Context& ctx, const std::string& url);

}  // namespace dovrik::preview
