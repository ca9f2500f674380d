// The update feed: a JSON release document naming the newest version and, per platform, where its
// package is and the package's signature.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrik::ui::update {

// This build's key in the feed's "platforms" object.
inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::size_t kMaxFeedBytes = 256 * 1024;

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // https only
  std::string signature;  // the signature file's text (the feed carries it Base64-encoded)
};

// {"version", "notes", "pub_date", "platforms": {"<platform>": {"url", "signature"}}}.
base::Result<Release> ParseFeed(std::string_view json, std::string_view platform = kPlatform);

// Orders versions "MAJOR.MINOR.PATCH" with an optional "-pre.release" part (a version without one
// is the newer) and an ignored "+build" part; an unreadable version is an error.
base::Result<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace dovrik::ui::update
