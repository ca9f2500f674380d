// Our reader of .env files: one NAME=value per line, "#" comments, an optional "export" before the
// name, single-quoted (literal) and double-quoted (with backslash escapes) values that may span
// lines. No variable expansion: a "$" is an ordinary character.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrik::config {

// .env files larger than this are refused rather than read.
inline constexpr std::size_t kMaxDotenvBytes = 1 << 20;

// Parses the text of a .env file; a later definition of a name replaces an earlier one.
base::Result<std::map<std::string, std::string>> ParseDotenv(std::string_view text);

// Reads and parses one file of at most kMaxDotenvBytes.
base::Result<std::map<std::string, std::string>> ReadDotenvFile(const std::filesystem::path& path);

}  // namespace dovrik::config
