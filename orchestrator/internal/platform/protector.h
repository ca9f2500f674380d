// Protection of the data key at rest by a per-user facility of the platform. The store asks the
// platform's protector first and keeps the raw key in an owner-only file only when none is there
// or it refuses, so a keyring backend can be added here without touching any caller.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrik::platform {

class Protector {
 public:
  virtual ~Protector() = default;
  // The store's kind when this protector guards the key; logged at start-up.
  virtual std::string Kind() const = 0;
  // Bytes to keep in the key file in place of the raw key. Never exactly 32 bytes long: a file of
  // that size that Unprotect cannot open is taken for a raw key.
  virtual base::Result<std::string> Protect(std::string_view key) const = 0;
  // The raw key back from what Protect gave.
  virtual base::Result<std::string> Unprotect(std::string_view blob) const = 0;
};

// The protector of this platform, or nullptr when it has none (then the key file holds the raw
// key and the store's kind is "file").
std::shared_ptr<const Protector> PlatformProtector();

}  // namespace dovrik::platform
