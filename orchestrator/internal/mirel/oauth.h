// The pieces of the installed-application sign-in that are plain computation: random tokens, the
// PKCE challenge, form encoding and reading a redirect's query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dovrik::mirel {

// `randomToken`: 32 random bytes as unpadded URL-safe Base64 (43 characters).
base::Result<std::string> randomToken();
// `challengeS256`: unpadded URL-safe Base64 of the SHA-256 digest of the verifier.
std::string challengeS256(std::string_view verifier);
// `localPart`: the text before the first "@", or the whole text when it has none or starts with
// one.
std::string localPart(std::string_view email);

// application/x-www-form-urlencoded, keys in sorted order (the order they are given when equal).
std::string FormEncode(std::vector<std::pair<std::string, std::string>> values);
// The first value of key in a raw query ("a=1&b=2"), decoded; nullopt when absent. Pairs that do
// not decode are skipped.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

}  // namespace dovrik::mirel
