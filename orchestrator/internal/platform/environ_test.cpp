/*
 * Checks the name filter on a fixed list of edge cases, then on the live process environment with
 * one secret and one plain variable set.
 */
#include "platform/environ.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "testkit/env.h"

namespace dovrik::platform {
namespace {

TEST(EnvironTest, ScrubDropsSecretsByNameSuffix) {
  std::vector<std::string> in = {
      "PATH=/bin",           "GITHUB_TOKEN=ghp", "my_api_key=k", "TOKENS=3",     "DB_PASSWORD=p",
      "OAUTH_Secret=s",      "NOEQUALS",         "HOME=/h",      "API_KEY=bare", "X=A_TOKEN=inside",
      "_TOKEN=empty-prefix",
  };
  // TOKENS has no leading underscore and X carries the suffix only in its value, so both stay.
  std::vector<std::string> want = {"PATH=/bin", "TOKENS=3", "HOME=/h", "API_KEY=bare",
                                   "X=A_TOKEN=inside"};
  EXPECT_EQ(ScrubEnviron(in), want);
}

TEST(EnvironTest, ScrubbedEnvironReadsTheProcess) {
  std::vector<std::string> env;
  {
    testkit::ScopedEnv secret("DOVRIK_SCRUB_TEST_TOKEN", "secret");
    testkit::ScopedEnv plain("DOVRIK_SCRUB_TEST_PLAIN", "visible");
    env = ScrubbedEnviron();
  }
  EXPECT_NE(std::find(env.begin(), env.end(), "DOVRIK_SCRUB_TEST_PLAIN=visible"), env.end());
  // Searches whole entries, so the name turning up inside another variable's value would fail too.
  for (const auto& e : env) EXPECT_EQ(e.find("DOVRIK_SCRUB_TEST_TOKEN"), std::string::npos);
}

}  // namespace
}  // namespace dovrik::platform
