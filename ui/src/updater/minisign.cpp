/*
 * Parses minisign keys and signatures and checks packages against them with OpenSSL. Parsing
 * checks the decoded length first and then copies fields from fixed offsets. The two verifying
 * entry points differ in where the bytes come from; both pick either the message itself or its
 * BLAKE2b-512 digest by the prehashed flag, then meet in one function that checks the key id, the
 * signature and the signed trusted comment, in that order. No state is kept between calls.
 */
#include "updater/minisign.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "base/owned_fd.h"

namespace dovrik::ui::update {

namespace {

// Checked before any splitting or decoding, so oversized input costs nothing more.
constexpr std::size_t kMaxSignatureText = 4096;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

base::Error SigError(std::string_view what) { return base::Errorf("서명 확인 실패: {}", what); }

// Splits at "\n", dropping one "\r" before it; a final line without a line break counts.
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into text, which must outlive them. "a\r\nb\n" gives "a" and "b": the last
  // line break leaves nothing behind it, so no empty line is added, while "a\n\n" gives "a" and
  // "".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Copies exactly N bytes without checking src, so callers must have verified the decoded length:
// 42 = 2 + 8 + 32 for a key, 74 = 2 + 8 + 64 for a signature.
template <std::size_t N>
void CopyInto(std::array<std::uint8_t, N>& dst, std::string_view src) {
  std::memcpy(dst.data(), src.data(), N);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// sig must point at 64 bytes. A failure inside OpenSSL also gives false, so an error can never
// pass as a valid signature.
bool Ed25519Verify(const PublicKey& key, const std::uint8_t* sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing; it also takes the message
  // in one call, not in pieces.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The result is 0 for a mismatch and may be negative for other errors, so only an exact 1
  // counts.
  return EVP_DigestVerify(ctx.get(), sig, 64,
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Gives the 64 raw digest bytes, not hex, since those bytes are what a prehashed signature covers.
base::Result<std::string> Blake2bFile(const std::filesystem::path& file) {
  auto fd = base::OpenRegular(file, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  base::OwnedFd owned(*fd);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) {
    return base::Fail(SigError("BLAKE2b를 쓸 수 없습니다"));
  }
  // Reading in 64 KiB pieces keeps memory use constant whatever the package size.
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(owned.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("패키지 읽기 실패: {}", std::strerror(errno)));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[64];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != sizeof digest) {
    return base::Fail(SigError("BLAKE2b 계산 실패"));
  }
  return std::string(reinterpret_cast<const char*>(digest), len);
}

base::Status VerifyMessage(const PublicKey& key, const Signature& sig,
                           std::string_view signed_bytes) {
  // The id is only a label, not proof; comparing it first lets a package signed with another key
  // get its own message instead of a plain mismatch.
  if (sig.key_id != key.key_id) return base::Fail(SigError("다른 키로 서명된 패키지입니다"));
  if (!Ed25519Verify(key, sig.signature.data(), signed_bytes)) {
    return base::Fail(SigError("서명이 공개키와 맞지 않습니다"));
  }
  // The second signature covers the 64 signature bytes followed by the comment text without its
  // prefix. This ties the comment to this one signature, so it cannot be carried over from
  // another.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (!Ed25519Verify(key, sig.global_signature.data(), global)) {
    return base::Fail(SigError("신뢰 주석의 서명이 맞지 않습니다"));
  }
  return base::Ok();
}

}  // namespace

base::Result<PublicKey> ParsePublicKeyLine(std::string_view line) {
  auto raw = base::Base64DecodeStrict(line);
  // The key line is marked "Ed" for both signature forms; "ED" occurs in signatures alone.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") {
    return base::Fail(base::Error("공개키 형식이 올바르지 않습니다"));
  }
  PublicKey k;
  CopyInto(k.key_id, std::string_view(*raw).substr(2, 8));
  CopyInto(k.key, std::string_view(*raw).substr(10, 32));
  return k;
}

base::Result<PublicKey> ParsePublicKey(std::string_view configured) {
  if (configured.size() > 1024) return base::Fail(base::Error("공개키 형식이 올바르지 않습니다"));
  // Two layers of Base64: this one unwraps the file text, and the key line inside it is decoded
  // separately.
  auto file = base::Base64DecodeStrict(configured);
  if (!file) return base::Fail(base::Error("공개키 형식이 올바르지 않습니다"));
  auto lines = Lines(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return base::Fail(base::Error("공개키 형식이 올바르지 않습니다"));
  }
  return ParsePublicKeyLine(lines[1]);
}

base::Result<Signature> ParseSignature(std::string_view text) {
  if (text.size() > kMaxSignatureText) return base::Fail(SigError("서명이 너무 깁니다"));
  auto lines = Lines(text);
  // The order is comment, signature, trusted comment, global signature. One extra or missing line
  // refuses the whole text.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return base::Fail(SigError("서명 형식이 올바르지 않습니다"));
  }
  auto sig = base::Base64DecodeStrict(lines[1]);
  auto global = base::Base64DecodeStrict(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return base::Fail(SigError("서명 형식이 올바르지 않습니다"));
  }
  Signature s;
  // The two names differ in the case of one letter, so the comparison must stay case-sensitive.
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg == "ED") {
    s.prehashed = true;
  } else if (alg == "Ed") {
    s.prehashed = false;
  } else {
    return base::Fail(SigError("알 수 없는 서명 방식입니다"));
  }
  CopyInto(s.key_id, std::string_view(*sig).substr(2, 8));
  CopyInto(s.signature, std::string_view(*sig).substr(10, 64));
  // The prefix is cut off because the global signature does not cover it.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  CopyInto(s.global_signature, *global);
  return s;
}

base::Status VerifyBytes(const PublicKey& key, const Signature& sig, std::string_view message) {
  if (!sig.prehashed) return VerifyMessage(key, sig, message);
  unsigned char digest[64];
  unsigned int len = 0;
  if (EVP_Digest(message.data(), message.size(), digest, &len, EVP_blake2b512(), nullptr) != 1) {
    return base::Fail(SigError("BLAKE2b 계산 실패"));
  }
  return VerifyMessage(key, sig, std::string_view(reinterpret_cast<const char*>(digest), len));
}

base::Status VerifyFile(const PublicKey& key, const Signature& sig,
                        const std::filesystem::path& file) {
  if (sig.prehashed) {
    auto digest = Blake2bFile(file);
    if (!digest) return base::Fail(digest.error());
    return VerifyMessage(key, sig, *digest);
  }
  // This form needs the whole file in memory, so anything above 64 MiB is refused, not read in
  // part.
  auto bytes = base::ReadFileLimited(file, kMaxUnhashedFile);
  if (!bytes) return base::Fail(SigError("패키지가 너무 크거나 읽을 수 없습니다"));
  return VerifyMessage(key, sig, *bytes);
}

}  // namespace dovrik::ui::update
