// Whole-file reads and writes for test set-up and checks (tests may write non-atomically).
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace dovrik::testkit {

// The file's bytes; "" when it cannot be read. A read that fails part way (a /proc file of a
// process that just ended) makes the file buffer throw, whatever the stream's exception mask.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  try {
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return "";
  }
}

// Creates missing parent folders; true when every byte was written.
inline bool WriteFile(const std::filesystem::path& p, std::string_view bytes) {
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace dovrik::testkit
