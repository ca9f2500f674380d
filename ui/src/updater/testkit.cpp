#include "updater/testkit.h"

#include <openssl/evp.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "base/base64.h"
#include "updater/test_key.h"

namespace dovrik::ui::update {

namespace {

constexpr std::string_view kTestSeed =
    "ab0236f20b23b4ad53de0cbc1a8c7ef7c27076d9b9e4133e8f5e9e4d033935fb";
constexpr std::string_view kTestKeyId = "188221ffeeba088e";

// Reads two digits at a time, so "0aff" gives the bytes 0x0a and 0xff; a lone last digit is
// dropped.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(
        static_cast<char>(std::strtoul(std::string(hex.substr(i, 2)).c_str(), nullptr, 16)));
  }
  return out;
}

std::string Sign(const std::string& seed, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(seed.data()),
                                   seed.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  // Ed25519 does its own hashing, so the digest type passed to init is null and the message is
  // signed in a single call.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    // The plain string result has no room for an error, so a seed of the wrong length ends the
    // process here.
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(sig), len);
}

}  // namespace

std::string_view TestPublicKey() { return kTestPublicKey; }

std::string SignForTest(std::string_view message, bool prehashed, std::string_view trusted_comment,
                        std::string_view seed_hex) {
  // 64 hex digits become the 32 raw bytes that an Ed25519 private key needs.
  std::string seed = Unhex(seed_hex.empty() ? kTestSeed : seed_hex);
  std::string signed_bytes(message);
  if (prehashed) {
    unsigned char digest[64];
    unsigned int len = 0;
    EVP_Digest(message.data(), message.size(), digest, &len, EVP_blake2b512(), nullptr);
    signed_bytes.assign(reinterpret_cast<const char*>(digest), len);
  }
  std::string sig = Sign(seed, signed_bytes);
  // The second signature covers the first one plus the comment text without its "trusted comment:
  // " label, so changing either one invalidates it.
  std::string global = Sign(seed, sig + std::string(trusted_comment));
  // The decoded line is 2 algorithm letters, 8 key id bytes and 64 signature bytes: 74 in all. The
  // key id stays the same when seed_hex replaces the seed.
  std::string head = std::string(prehashed ? "ED" : "Ed") + Unhex(kTestKeyId) + sig;
  return "untrusted comment: signature from test key\n" + base::Base64Encode(head) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base::Base64Encode(global) +
         "\n";
}

namespace {

// A name of the same length that no entry uses, for a repeated name (libzip refuses to hold one
// name twice; a hostile archive may).
std::string StandIn(const std::string& name, std::size_t n) {
  std::string s = name;
  // For "ui" with n = 0 this gives "AB", which the next line turns into "~B"; n = 1 gives "~C".
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('A' + (n + i) % 26);
  s[0] = '~';
  return s;
}

// Low byte first: 0x02 0x01 reads as 258. The unsigned casts keep bytes above 0x7f from being
// sign-extended.
std::uint16_t Le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

// Puts the real names back in the local and central headers of the written archive.
base::Status RestoreNames(const std::filesystem::path& out,
                          const std::vector<std::pair<std::string, std::string>>& standins) {
  std::ifstream in(out, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Header {
    std::string_view sig;
    std::size_t len_at, name_at;
  };
  for (const Header& h : {Header{std::string_view("PK\x03\x04", 4), 26, 30},
                          Header{std::string_view("PK\x01\x02", 4), 28, 46}}) {
    for (std::size_t at = bytes.find(h.sig); at != std::string::npos;
         at = bytes.find(h.sig, at + 1)) {
      // The length field lies before the name, so this check also covers the two bytes Le16 reads.
      if (at + h.name_at > bytes.size()) continue;
      std::size_t len = Le16(bytes, at + h.len_at);
      if (at + h.name_at + len > bytes.size()) continue;
      for (const auto& [standin, real] : standins) {
        if (bytes.compare(at + h.name_at, len, standin) == 0) {
          // Both names have the same length, so no offset stored in the archive moves, and the
          // entry checksums cover data rather than names.
          bytes.replace(at + h.name_at, len, real);
        }
      }
    }
  }
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  o << bytes;
  return o ? base::Status(base::Ok())
           : base::Fail(base::Errorf("zip: cannot write {}", out.string()));
}

}  // namespace

base::Status WriteZip(const std::filesystem::path& out, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* zip = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (zip == nullptr) return base::Fail(base::Errorf("zip: cannot create {}", out.string()));
  std::set<std::string> seen;
  std::vector<std::pair<std::string, std::string>> standins;
  for (const ZipEntry& e : entries) {
    std::string name = e.name;
    if (!seen.insert(name).second) {
      name = StandIn(name, standins.size());
      standins.emplace_back(name, e.name);
    }
    zip_source_t* src = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
    zip_int64_t i = src == nullptr ? -1 : zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_RAW);
    if (i < 0) {
      // The message belongs to the archive, so it is copied before zip_discard frees it.
      std::string why = zip_strerror(zip);
      // libzip takes over the source only when the add succeeds; after a failure it is still ours
      // to free.
      if (src != nullptr) zip_source_free(src);
      zip_discard(zip);
      return base::Fail(base::Errorf("zip: cannot add {}: {}", e.name, why));
    }
    // Unix mode bits sit in the upper 16 bits of the attributes: 0100644 is 0x81a4 and is stored
    // as 0x81a40000.
    zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  // The buffers above are read only here.
  if (zip_close(zip) != 0) {
    // A failed close leaves the archive open, so it still has to be released.
    zip_discard(zip);
    return base::Fail(base::Errorf("zip: cannot write {}", out.string()));
  }
  if (standins.empty()) return base::Ok();
  return RestoreNames(out, standins);
}

}  // namespace dovrik::ui::update
