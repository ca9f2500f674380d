// Sealing of single secret values with AES-256-GCM under a per-installation data key, and the key
// file that holds that key.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/protector.h"

namespace dovrik::secretstore {

using platform::PlatformProtector;
using platform::Protector;

// Every sealed value begins with this; anything else is a plain value.
inline constexpr std::string_view kSealedPrefix = "enc:v1:";
// The kind of a store whose key file holds the raw key.
inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKeyFileName = "secret.key";
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;

bool IsSealed(std::string_view value);

// An opened data key. Immutable once made; its operations may run on several threads at once.
class Store {
 public:
  Store(std::string_view key, std::string kind);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Kind() const { return kind_; }

  // "enc:v1:" + Base64(nonce | ciphertext | tag), with field as associated data, so a value only
  // opens in a field of the same kind. Empty and already sealed values come back unchanged.
  base::Result<std::string> Seal(std::string_view value, std::string_view field) const;
  // The plain text of a sealed value; values that are not sealed come back unchanged.
  base::Result<std::string> Unseal(std::string_view value, std::string_view field) const;

 private:
  std::array<unsigned char, kKeySize> key_{};
  std::string kind_;
};

// Unseal with a store that may be absent: a sealed value without a data key is the error
// "봉인된 값인데 데이터 키가 없다"; values that are not sealed come back unchanged.
base::Result<std::string> Unseal(const Store* store, std::string_view value,
                                 std::string_view field);

// Opens the data key in folder/secret.key, making it when there is none. A key file that cannot be
// read or gives no key is moved aside ("secret.key.unreadable-<time>") and a new key made; it is
// never deleted, since the values sealed under it might still be recovered from it.
base::Result<std::shared_ptr<const Store>> Open(const std::string& folder);
// Open with an explicit protector (nullptr: keep the raw key).
base::Result<std::shared_ptr<const Store>> Open(const std::string& folder,
                                                const std::shared_ptr<const Protector>& protector);
// As Open, but a key file that cannot be read (no permission, a folder, a link, a FIFO) is moved
// aside as well and a new key made: for sealing a value the user enters, which must never be
// stored in clear. The values sealed under the old key stay sealed, for its file to be mended.
base::Result<std::shared_ptr<const Store>> OpenForSealing(
    const std::string& folder, const std::shared_ptr<const Protector>& protector);

}  // namespace dovrik::secretstore
