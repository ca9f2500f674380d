/*
 * Runs one request through the token transport with a stub in place of the network, and checks
 * both what the stub received and what came back.
 */
#include "server/transport.h"

#include <gtest/gtest.h>

#include "server/server_test_util.h"

namespace dovrik::server {
namespace {

using namespace testing;

TEST(Transport, TokenReplacesWhateverTheCallerSet) {
  httpclient::Request seen;
  tokenTransport t;
  t.token = kLaunch;
  t.base = [&](const base::Context&,
               httpclient::Request req) -> base::Result<std::unique_ptr<httpclient::Response>> {
    // The request is kept for the checks below, and failing here needs no made-up response.
    seen = std::move(req);
    return base::Fail(base::Error("upstream refused"));
  };
  httpclient::Request req;
  req.url = "http://127.0.0.1:43117/plan/chat/v1/chat/completions";
  req.headers = {{"x-dovrik-token", "stale"}, {"Content-Type", "application/json"}};
  auto got = t.RoundTrip(base::Context::Background(), req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "upstream refused");  // base's answer, unchanged
  EXPECT_EQ(seen.url, req.url);
  // The token comes last because the stale entry is erased and the new one appended.
  EXPECT_EQ(seen.headers, (httpclient::Headers{{"Content-Type", "application/json"},
                                               {"X-Dovrik-Token", kLaunch}}));
}

}  // namespace
}  // namespace dovrik::server
