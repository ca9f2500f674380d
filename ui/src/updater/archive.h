// Unpacking a verified release archive (zip) into a staging folder, with every entry kept inside
// it: no absolute names, no "..", no links that lead out, no writes through a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace dovrik::ui::update {

struct UnpackLimits {
  std::size_t max_entries = 50000;
  std::uint64_t max_entry_bytes = 1ull << 30;  // inflated, per file
  std::uint64_t max_total_bytes = 3ull << 30;  // inflated, all files
};

// An entry name the unpacker accepts: relative, "/"-separated, no empty, "." or ".." component,
// no backslash or control character, at most 4096 bytes. A trailing "/" marks a folder.
bool SafeEntryName(std::string_view name);
// A link target that stays inside: relative, without any ".." component, so that following any
// chain of such links only ever goes deeper.
bool SafeLinkTarget(std::string_view target);

// Unpacks `archive` into `dest`, which must exist and be empty. Files keep only their executable
// bit (0755 or 0644); everything is synced before success. On an error part of the archive may
// have been written; the caller removes `dest`.
base::Status UnpackConfined(const std::filesystem::path& archive, const std::filesystem::path& dest,
                            const UnpackLimits& limits = {});

}  // namespace dovrik::ui::update
