#include "redact/redact.h"

#include <algorithm>

#include <re2/re2.h>

#include "base/utf8.h"

namespace dovrik::redact {
namespace {

// Credentials given as an assignment ("api_key=…", "password: '…'") or after "bearer". Matched
// anywhere, inside longer words too, so "client_secret=…" is caught as well.
const RE2& AssignmentPattern() {
  static const RE2 re(
      "(?i)((?:bearer\\s+|(?:api[_-]?key|access[_-]?token|refresh[_-]?token|secret|password|"
      "x-dovrik-token)[\"']?\\s*[:=]\\s*[\"']?))[^\\s,;\"']+");
  return re;
}

// Vendor key prefixes: OpenAI-style secret keys and GitHub's personal, OAuth and fine-grained
// tokens.
const RE2& VendorTokenPattern() {
  static const RE2 re("\\b(?:sk-|ghp_|gho_|github_pat_)[A-Za-z0-9_-]+");
  return re;
}

}  // namespace

std::vector<std::string> PrepareSecrets(const std::vector<std::string>& list, std::size_t min_bytes,
                                        bool trim) {
  std::vector<std::string> out;
  for (const auto& raw : list) {
    std::string s(trim ? base::TrimSpace(raw) : std::string_view(raw));
    if (s.empty() || s.size() < min_bytes) continue;
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string Redact(std::string_view text, const std::vector<std::string>& secrets,
                   std::string_view mask) {
  std::string out(text);
  for (const auto& s : secrets) {
    if (s.empty() || out.find(s) == std::string::npos) continue;
    std::string next;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = out.find(s, pos)) != std::string::npos; pos = hit + s.size()) {
      next.append(out, pos, hit - pos);
      next.append(mask);
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

namespace {

// The length of the longest end of text that is the beginning of a secret (and not a whole one,
// which Redact has taken already), at least min_bytes long; 0 when there is none.
std::size_t SecretBeginningAtEnd(std::string_view text, const std::vector<std::string>& secrets,
                                 std::size_t min_bytes) {
  std::size_t best = 0;
  for (const auto& s : secrets) {
    if (s.size() < 2) continue;
    for (std::size_t n = std::min(s.size() - 1, text.size()); n > best && n >= min_bytes; --n) {
      if (text.ends_with(std::string_view(s).substr(0, n))) {
        best = n;
        break;
      }
    }
  }
  return best;
}

}  // namespace

std::string RedactKept(std::string_view text, const std::vector<std::string>& secrets,
                       std::string_view mask) {
  std::string out = Redact(text, secrets, mask);
  if (std::size_t cut = SecretBeginningAtEnd(out, secrets, kMinCutSecret); cut > 0) {
    out.replace(out.size() - cut, cut, mask);
  }
  return out;
}

bool MayHoldSecret(std::string_view text, const std::vector<std::string>& secrets) {
  return std::any_of(secrets.begin(), secrets.end(), [&](const std::string& s) {
    return !s.empty() &&
           text.find(std::string_view(s).substr(0, kMinCutSecret)) != std::string_view::npos;
  });
}

std::string StreamMasker::Push(std::string_view piece, const std::vector<std::string>& secrets,
                               std::string_view mask) {
  // All that is looked at: the end already sent, what was held, the new piece. Only what follows
  // the sent end goes out now.
  const std::string all = sent_tail_ + held_ + std::string(piece);
  const std::size_t from = sent_tail_.size();
  std::vector<bool> secret(all.size(), false);
  std::size_t longest = 0;
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    longest = std::max(longest, s.size());
    for (std::size_t at = all.find(s); at != std::string::npos; at = all.find(s, at + 1)) {
      std::fill(secret.begin() + static_cast<std::ptrdiff_t>(at),
                secret.begin() + static_cast<std::ptrdiff_t>(at + s.size()), true);
    }
  }
  const std::size_t cut = SecretBeginningAtEnd(all, secrets, kMinCutSecret);
  const std::size_t end = std::max(from, all.size() - cut);
  std::string out;
  for (std::size_t i = from; i < end; ++i) {
    if (!secret[i]) {
      out.push_back(all[i]);
    } else if (i == from || !secret[i - 1]) {
      out.append(mask);
    }
  }
  held_ = all.substr(end);
  const std::size_t keep = longest > 0 ? longest - 1 : 0;
  sent_tail_ = all.substr(end > keep ? end - keep : 0, end > keep ? keep : end);
  return out;
}

std::string StreamMasker::Finish(std::string_view mask) {
  std::string rest = held_.empty() ? std::string() : std::string(mask);
  held_.clear();
  sent_tail_.clear();
  return rest;
}

std::string MaskCredentials(std::string_view text) {
  std::string s(text);
  std::string mask(kMask);
  RE2::GlobalReplace(&s, AssignmentPattern(), "\\1" + mask);
  RE2::GlobalReplace(&s, VendorTokenPattern(), mask);
  return s;
}

}  // namespace dovrik::redact
