/*
 * Pins the plain sign-in helpers to fixed inputs and outputs, from the PKCE challenge to the
 * lookup in a redirect's query. The tests share no state and need no server, so they can run in
 * whatever order.
 */
#include "mirel/oauth.h"

#include <gtest/gtest.h>

namespace dovrik::mirel {
namespace {

TEST(OAuthTest, ChallengeIsTheRfc7636Example) {
  EXPECT_EQ(challengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// 32 bytes are 256 bits; at 6 bits a character that rounds up to 43 characters, with no "=" to pad
// them.
TEST(OAuthTest, RandomTokensAreFreshAndUrlSafe) {
  auto a = randomToken(), b = randomToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
}

TEST(OAuthTest, LocalPart) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"minji@example.com", "minji"},
               {"a@b@c", "a"},
               {"no-at-sign", "no-at-sign"},
               {"@example.com", "@example.com"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(localPart(c.in), c.want) << c.in;
}

TEST(OAuthTest, FormAndQuery) {
  EXPECT_EQ(FormEncode({{"scope", "openid email profile"},
                        {"redirect_uri", "http://127.0.0.1:5/callback"},
                        {"a", "x&y=z~"}}),
            "a=x%26y%3Dz~&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&"
            "scope=openid+email+profile");
  // "codex=1" must not answer for "code", since the whole key has to match. "error=" is found with
  // an empty value, which a caller can tell from the nullopt of an absent key.
  struct Case {
    const char* query;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"state=a&state=b", "state", "a"}, {"code=4%2Fx+y", "code", "4/x y"},
      {"bad=%zz&code=1", "code", "1"},   {"state=%zz&state=ok", "state", "ok"},
      {"error=", "error", ""},           {"", "code", std::nullopt},
      {"codex=1", "code", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryValue(c.query, c.key), c.want) << c.query;
}

}  // namespace
}  // namespace dovrik::mirel
