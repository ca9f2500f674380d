// Percent-encoding for the pieces of URLs we build: a path segment (or a path, when '/' is kept)
// and a form-style query value.
#pragma once

#include <string>
#include <string_view>

namespace dovrik::base {

// Every byte but the unreserved ones (letters, digits, '-', '.', '_', '~') and those in also_keep
// as %XX with upper-case hex.
std::string PathEscape(std::string_view s, std::string_view also_keep = {});

// As PathEscape, with a space as '+'.
std::string QueryEscape(std::string_view s);

}  // namespace dovrik::base
