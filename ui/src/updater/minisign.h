// Signatures of update packages: the minisign formats (Ed25519 over the file, or over its
// BLAKE2b-512 digest), checked with OpenSSL against the one public key the program carries.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrik::ui::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The configured form: Base64 of the two-line public-key file (a comment line, then the key line).
base::Result<PublicKey> ParsePublicKey(std::string_view configured);
// The key line alone: Base64 of "Ed", the key id and the 32-byte key.
base::Result<PublicKey> ParsePublicKeyLine(std::string_view line);

struct Signature {
  bool prehashed = true;  // "ED": the signature covers the BLAKE2b-512 digest of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // covers signature + trusted comment
};

// The four-line signature file; bounded, strict Base64, known algorithms only.
base::Result<Signature> ParseSignature(std::string_view text);

// Checks the file's signature, its key id and the signed trusted comment. Only a success means
// the file may be opened further.
base::Status VerifyFile(const PublicKey& key, const Signature& sig,
                        const std::filesystem::path& file);
base::Status VerifyBytes(const PublicKey& key, const Signature& sig, std::string_view message);

// Largest file whose whole-message (not prehashed) signature is checked: that form needs it in
// memory.
inline constexpr std::size_t kMaxUnhashedFile = 64 * 1024 * 1024;

}  // namespace dovrik::ui::update
