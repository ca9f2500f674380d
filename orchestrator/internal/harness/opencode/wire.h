// The client's own wire helpers: failed replies, path escaping and the server's form of session
// rules. Internal to harness/opencode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "harness/harness.h"

namespace dovrik::harness::opencode {

// A reply outside 2xx. The text is "METHOD PATH: status N: body" (or without ": body").
struct v2HTTPError {
  std::string method;
  std::string path;
  int status = 0;
  std::string body;
  std::string Text() const;
};

// The body text of a failed reply: "_tag message" when the body carries them, else the body;
// secrets masked, white space collapsed, at most 300 characters (then "…").
std::string v2ErrorText(std::string_view body);

// A 2xx reply that is not JSON: the server does not have the route (the real server answers
// unknown paths with its web page).
const base::Error& ErrNotSupported();  // "route not supported by this server"

// A shell's output as followed: at most 512 KiB, cut to begin at a whole line.
std::string v2CapOutput(std::string_view text);

// Escapes one path segment (RFC 3986 unreserved characters pass).
std::string escapePathSegment(std::string_view s);

// The server's rules from the engine's: deny rules only, "task" as "subagent", no duplicates.
struct v2Rule {
  std::string action;
  std::string resource;
  std::string effect;
  bool operator==(const v2Rule&) const = default;
};
std::vector<v2Rule> v2DenyRules(const std::vector<PermissionRule>& rules);

}  // namespace dovrik::harness::opencode
