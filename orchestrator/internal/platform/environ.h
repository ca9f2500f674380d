// The environment handed to children that run model-written commands: without secrets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dovrik::platform {

// The process environment as "NAME=value" entries in their order, without entries that lack "="
// and without those whose name, upper-cased, ends in _API_KEY, _TOKEN, _SECRET or _PASSWORD.
std::vector<std::string> ScrubbedEnviron();

// The same filter over a given list of entries.
std::vector<std::string> ScrubEnviron(const std::vector<std::string>& entries);

// Whether a variable of this name is kept out of scrubbed environments.
bool IsSecretEnvName(std::string_view name);

}  // namespace dovrik::platform
