// What the version check may hand the window: FetchVersionInfo (tokens.h) follows no redirect, so
// only the configured service answers, and leaves out a download URL that is not on it.
#pragma once

#include <string_view>

namespace dovrik::mirel {

// url is https on the host and port of base_url (the configured service).
bool DownloadOnService(std::string_view url, std::string_view base_url);

}  // namespace dovrik::mirel
