// Signing with the test key and writing zip archives, for tests and the test release tool only:
// never linked into `ui`.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dovrik::ui::update {

// The configured form of the test public key (what test builds of `ui` carry).
std::string_view TestPublicKey();

// A minisign signature file over `message` made with the test secret key. `prehashed` picks the
// BLAKE2b-512 form ("ED") or the whole-message form ("Ed"); `seed_hex` replaces the secret key
// (64 hex digits) to sign with a key that is not the trusted one.
std::string SignForTest(std::string_view message, bool prehashed = true,
                        std::string_view trusted_comment = "timestamp:0\tfile:test",
                        std::string_view seed_hex = {});

struct ZipEntry {
  std::string name;
  std::string data;       // a link's target for links
  mode_t mode = 0100644;  // type and permission bits as stored for Unix
};
// Writes the entries, in order, exactly as given (no name is cleaned; a name may repeat).
base::Status WriteZip(const std::filesystem::path& out, const std::vector<ZipEntry>& entries);

}  // namespace dovrik::ui::update
