// Sealing and opening the secret fields of a whole settings record (used by loading and saving).
#pragma once

#include "base/error.h"
#include "config/settings.h"

namespace dovrik::config {

// Associated data of each kind of sealed field.
inline constexpr std::string_view kSealDeepSeek = "deepseek_api_key";
inline constexpr std::string_view kSealTavily = "tavily_api_key";
inline constexpr std::string_view kSealMirelRefresh = "mirel_refresh_token";
inline constexpr std::string_view kSealProviderKey = "provider_key";
inline constexpr std::string_view kSealMCP = "mcp_secret";

// A copy with every secret field sealed (or its kept sealed text when the value is empty). The
// caller's record is not changed. A value is never left in clear: when the data key file cannot
// be read it is moved aside and a new key made, and when no key can be had at all the copy is
// refused with why (in Korean).
base::Result<Settings> SealSettings(const Settings& s);
// Opens the sealed fields in place. A value that cannot be opened becomes empty and its sealed
// text is kept in the record; the number of such values is logged, never the values.
void UnsealSettings(Settings& s);

}  // namespace dovrik::config
