// The standard reason phrase of an HTTP status, for the replies we write and for replies that
// arrive without one.
#pragma once

#include <string_view>

namespace dovrik::base {

// "Not Found" for 404; "" for a status without a known phrase.
std::string_view StatusText(int status);

}  // namespace dovrik::base
