// Keeping secrets out of text that leaves the process: the known secrets of the moment replaced
// wherever they occur, and credentials recognised by their shape (assignments such as api_key=…,
// bearer tokens, vendor key prefixes). Run errors, live tool output, check output and the log
// all mask through here.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrik::redact {

// What a masked secret is replaced with, unless a caller's format says otherwise.
inline constexpr std::string_view kMask = "[가림]";

// Answers the texts to mask at the moment it is asked (keys can change while the program runs).
using SecretsSource = std::function<std::vector<std::string>()>;

// The list ready for Redact: each entry once, entries shorter than min_bytes (after trimming
// white space from both ends, when trim is set) left out, longest first, so that a secret that
// contains a shorter one is masked whole.
std::vector<std::string> PrepareSecrets(const std::vector<std::string>& list,
                                        std::size_t min_bytes = 1, bool trim = false);

// Every occurrence of each secret, one secret after the other in list order, becomes mask.
std::string Redact(std::string_view text, const std::vector<std::string>& secrets,
                   std::string_view mask = kMask);

// Credentials recognised by their shape become kMask; an assignment keeps its name.
std::string MaskCredentials(std::string_view text);

}  // namespace dovrik::redact
