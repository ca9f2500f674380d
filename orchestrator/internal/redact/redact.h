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

// A text kept or shown as it stands when its stream may have been cut (a draft, the entry made of
// it, a log line) can end inside a secret: a trailing part of at least this many bytes that is a
// secret's beginning is no chance match, and is masked too.
inline constexpr std::size_t kMinCutSecret = 8;

// Redact, and a secret's leading part (kMinCutSecret bytes or more) at the text's end becomes mask
// as well.
std::string RedactKept(std::string_view text, const std::vector<std::string>& secrets,
                       std::string_view mask = kMask);

// Whether the text holds a secret or at least its first kMinCutSecret bytes: a quick test before
// taking a text apart to mask it.
bool MayHoldSecret(std::string_view text, const std::vector<std::string>& secrets);

// A text that goes out in pieces (a reply streaming to the window), held to the rule of RedactKept:
// no piece carries a secret or kMinCutSecret bytes of one in clear. A piece's end that is a
// secret's beginning of that length is held back until the next piece tells; a shorter one (any
// word could be that) goes out, and should the next piece go on with the secret, its part of it
// is masked there.
class StreamMasker {
 public:
  // What may go out once this piece arrived.
  std::string Push(std::string_view piece, const std::vector<std::string>& secrets,
                   std::string_view mask = kMask);
  // The stream ended: what was held back, masked (it is a secret's beginning).
  std::string Finish(std::string_view mask = kMask);
  // Bytes held back now.
  std::size_t Held() const { return held_.size(); }

 private:
  std::string held_;
  // The end of what went out, as it came: a secret that began there may go on in the next piece.
  std::string sent_tail_;
};

// Credentials recognised by their shape become kMask; an assignment keeps its name.
std::string MaskCredentials(std::string_view text);

}  // namespace dovrik::redact
