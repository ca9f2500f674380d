#include "base/apitoken.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/id.h"

namespace dovrik::base {

namespace {

// The label is part of the derivation on both ends (our check and the agent's configuration);
// changing it invalidates nothing stored, as both tokens live only as long as the process.
constexpr std::string_view kCodeTokenLabel = "dovrik-code-v1";
static_assert(kCodeTokenLabel.size() == 14);

}  // namespace

std::string CodeAPIToken(std::string_view launch_token) {
  if (launch_token.empty()) return "";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), launch_token.data(), static_cast<int>(launch_token.size()),
       reinterpret_cast<const unsigned char*>(kCodeTokenLabel.data()), kCodeTokenLabel.size(), mac,
       &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

bool TokenEqual(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dovrik::base
