// The process-wide log: every line goes to standard error and then to the rotating log file.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace dovrik::logging {

// Writes one line: "YYYY/MM/DD hh:mm:ss message\n". Messages begin with an area word and a colon.
// Never pass a secret.
void Print(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// Formats a line as written (with the local date and time).
std::string FormatLine(std::string_view message);

}  // namespace dovrik::logging
