// What the account module's calls to the service share: the status line of a reply, the JSON
// bodies it sends, and the device headers.
#pragma once

#include <string>

#include "httpclient/httpclient.h"

namespace dovrik::mirel {

// The service's address as the calls join paths to it: every trailing "/" removed.
std::string TrimSlashes(std::string url);

// "503 Service Unavailable": code and reason, the reason filled in when the reply had none.
std::string StatusLine(int status, const std::string& status_text);

// A JSON body of one string member, the only shape the session calls send.
std::string OneMember(const char* key, const std::string& value);

}  // namespace dovrik::mirel
