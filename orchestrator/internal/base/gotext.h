// Text forms that our messages, files and peers share with Go programs: %q quoting, %v of lists,
// durations ("4h0m0s", "1.5s", "300ms") and RFC 3339 times with the local offset.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dovrik::base {

// Go's %q: double quotes, backslash escapes; printable non-ASCII (Hangul…) stays as it is.
std::string Quote(std::string_view s);
// Go's %v of a list of texts: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

using Duration = std::chrono::nanoseconds;
std::string FormatDuration(Duration d);
// "1h30m", "1.5s", "300ms", "-2m"; units ns, us, µs, ms, s, m, h.
Result<Duration> ParseDuration(std::string_view s);

using SystemTime = std::chrono::system_clock::time_point;
// "2006-01-02T15:04:05+09:00" in the local zone ("Z" for a zero offset).
std::string FormatRFC3339(SystemTime t);
// As FormatRFC3339 with the fraction of a second, trailing zeros trimmed.
std::string FormatRFC3339Nano(SystemTime t);
// The same forms in UTC ("Z").
std::string FormatRFC3339NanoUTC(SystemTime t);
Result<SystemTime> ParseRFC3339(std::string_view s);

}  // namespace dovrik::base
