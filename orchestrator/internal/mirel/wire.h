// What the account module's calls to the service share: the status line of a reply, the JSON
// bodies it sends, and the device headers.
#pragma once

#include <string>

#include "config/settings.h"
#include "httpclient/httpclient.h"

namespace dovrik::mirel {

// The service's address as the calls join paths to it: every trailing "/" removed.
std::string TrimSlashes(std::string url);

// "503 Service Unavailable": code and reason, the reason filled in when the reply had none.
std::string StatusLine(int status, const std::string& status_text);

// A JSON body of one string member, the only shape the session calls send.
std::string OneMember(const char* key, const std::string& value);

// The limits every request of the module runs under: 30 s, a reply of at most 1 MiB, and no
// redirect followed. Each of them carries a credential (the access token, the refresh token, a
// sign-in code or ID token), and a redirect would re-send it to whatever host the reply names.
httpclient::Limits ClientLimits();

// The stored session, cleared as one change: the account is signed out exactly when the refresh
// token is empty, and its name and address go with it.
void ClearSession(config::Settings& s);

}  // namespace dovrik::mirel
