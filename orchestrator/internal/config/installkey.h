// The install key that tells installations apart, and the device headers sent with every request
// to the account and plan service.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dovrik::config {

inline constexpr std::string_view kHeaderVersion = "X-Dovrik-Version";
inline constexpr std::string_view kHeaderInstall = "X-Dovrik-Install";
inline constexpr std::string_view kHeaderClient = "X-Dovrik-Client";

// The program's version as the build set it, "0.0.0-dev" when it set none.
std::string BuildVersion();
// The platform of the running program as the service knows it.
std::string ClientPlatform();

// The install key (22 URL-safe Base64 characters of 16 random bytes), made and stored in the
// settings on first use and kept in memory afterwards. "" without error when the random source
// failed (the next call tries again). Takes the install-key lock and then the settings lock: never
// call it from inside a settings change.
base::Result<std::string> InstallKey();

// Sets a header, replacing every earlier value of the same name.
using HeaderSetter = std::function<void(std::string_view name, std::string_view value)>;

// Sets X-Dovrik-Version, and X-Dovrik-Install with X-Dovrik-Client when the install key can be
// had. Never fails: without a key the request goes with the version header alone.
void SetDeviceHeaders(const HeaderSetter& set);
// The same on a plain list of headers (names compared without regard to case).
void SetDeviceHeaders(std::vector<std::pair<std::string, std::string>>& headers);

// Forgets the key kept in memory, as a restart would.
void ResetInstallKeyForTests();

}  // namespace dovrik::config
