#include "secretstore/secretstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/base64.h"
#include "base/file.h"
#include "logging/log.h"

namespace dovrik::secretstore {
namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr std::size_t kTagSize = 16;
// A key file is a few dozen bytes; anything much larger is not ours.
constexpr std::size_t kMaxKeyFile = 64 * 1024;

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() = default;
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

Result<std::string> RandomBytesOrError(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(Error("crypto/rand: the random source failed"));
  }
  return out;
}

Error CipherError() { return Error("cipher: message authentication failed"); }

// The key file's bytes; a file longer than any key reads as its first kMaxKeyFile + 1 bytes,
// which give no key.
Result<std::string> ReadKeyFile(int fd, const fs::path& path) {
  std::string out;
  char buf[4096];
  while (out.size() <= kMaxKeyFile) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      OPENSSL_cleanse(out.data(), out.size());
      OPENSSL_cleanse(buf, sizeof buf);
      return Fail(base::Errorf("read {}: {}", path.string(), std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

struct OpenedKey {
  std::string key;
  std::string kind;
};

// The key in an existing file, or nullopt when the file gives none.
std::optional<OpenedKey> KeyFromFile(int fd, const std::string& data,
                                     const std::shared_ptr<const Protector>& protector) {
  if (protector) {
    auto raw = protector->Unprotect(data);
    if (raw && raw->size() == kKeySize) return OpenedKey{*raw, protector->Kind()};
    if (raw) {
      // Opened, but not to a key: the file is not a raw key either.
      OPENSSL_cleanse(raw->data(), raw->size());
      return std::nullopt;
    }
  }
  if (data.size() != kKeySize) return std::nullopt;
  // A raw key is protected only by its permissions: keep them owner-only (through the descriptor
  // the key was read from, never through a name that could lead elsewhere).
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  return OpenedKey{data, std::string(kKindFile)};
}

Result<OpenedKey> NewKey(const fs::path& folder, const fs::path& path,
                         const std::shared_ptr<const Protector>& protector) {
  auto key = RandomBytesOrError(kKeySize);
  if (!key) return Fail(key.error());
  OpenedKey out{*key, std::string(kKindFile)};
  std::string contents = *key;
  if (protector) {
    if (auto blob = protector->Protect(*key)) {
      contents = *blob;
      out.kind = protector->Kind();
    }
  }
  if (auto st = base::EnsureDir(folder, 0700); !st) return Fail(st.error());
  auto st = base::WriteFileAtomic(path, contents, 0600);
  if (out.kind == kKindFile) OPENSSL_cleanse(contents.data(), contents.size());
  if (!st) return Fail(st.error());
  return out;
}

// Open, also for sealing: with replace_unreadable a key file that cannot be read goes aside.
Result<std::shared_ptr<const Store>> OpenKey(const std::string& folder,
                                             const std::shared_ptr<const Protector>& protector,
                                             bool replace_unreadable);

}  // namespace

bool IsSealed(std::string_view value) { return value.starts_with(kSealedPrefix); }

Store::Store(std::string_view key, std::string kind) : kind_(std::move(kind)) {
  std::memcpy(key_.data(), key.data(), std::min(key.size(), key_.size()));
}

Store::~Store() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::string> Store::Seal(std::string_view value, std::string_view field) const {
  if (value.empty() || IsSealed(value)) return std::string(value);
  auto nonce = RandomBytesOrError(kNonceSize);
  if (!nonce) return Fail(nonce.error());
  std::string out = *nonce;
  out.resize(kNonceSize + value.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx c;
  int len = 0;
  bool ok =
      c.ctx != nullptr &&
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key_.data(), dst) == 1 &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(field.data()),
                        static_cast<int>(field.size())) == 1 &&
      EVP_EncryptUpdate(c.ctx, dst + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size())) == 1 &&
      EVP_EncryptFinal_ex(c.ctx, dst + kNonceSize + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, dst + kNonceSize + value.size()) ==
          1;
  if (!ok) return Fail(Error("cipher: encryption failed"));
  return std::string(kSealedPrefix) + base::Base64Encode(out);
}

Result<std::string> Unseal(const Store* store, std::string_view value, std::string_view field) {
  if (!IsSealed(value)) return std::string(value);
  if (store == nullptr) return Fail(Error("봉인된 값인데 데이터 키가 없다"));
  return store->Unseal(value, field);
}

Result<std::string> Store::Unseal(std::string_view value, std::string_view field) const {
  if (!IsSealed(value)) return std::string(value);
  auto raw = base::Base64DecodeStrict(value.substr(kSealedPrefix.size()));
  if (!raw) return Fail(raw.error());
  if (raw->size() < kNonceSize) return Fail(Error("봉인 값이 너무 짧다"));
  if (raw->size() < kNonceSize + kTagSize) return Fail(CipherError());
  const auto* src = reinterpret_cast<const unsigned char*>(raw->data());
  std::size_t ct_len = raw->size() - kNonceSize - kTagSize;
  std::string plain(ct_len, '\0');
  std::string tag = raw->substr(kNonceSize + ct_len);
  CipherCtx c;
  int len = 0;
  bool ok =
      c.ctx != nullptr &&
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key_.data(), src) == 1 &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(field.data()),
                        static_cast<int>(field.size())) == 1 &&
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                        src + kNonceSize, static_cast<int>(ct_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail(CipherError());
  }
  return plain;
}

Result<std::shared_ptr<const Store>> Open(const std::string& folder) {
  return Open(folder, PlatformProtector());
}

Result<std::shared_ptr<const Store>> Open(const std::string& folder,
                                          const std::shared_ptr<const Protector>& protector) {
  return OpenKey(folder, protector, false);
}

Result<std::shared_ptr<const Store>> OpenForSealing(
    const std::string& folder, const std::shared_ptr<const Protector>& protector) {
  return OpenKey(folder, protector, true);
}

namespace {

Result<std::shared_ptr<const Store>> OpenKey(const std::string& folder,
                                             const std::shared_ptr<const Protector>& protector,
                                             bool replace_unreadable) {
  if (folder.empty()) return Fail(Error("데이터 키를 둘 곳이 없다"));
  fs::path dir(folder);
  fs::path path = dir / kKeyFileName;
  std::optional<OpenedKey> opened;
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec && status.type() != fs::file_type::not_found) {
    return Fail(base::Errorf("stat {}: {}", path.string(), ec.message()));
  }
  if (status.type() != fs::file_type::not_found) {
    // A key file we cannot read (no permission, a folder, a link, a FIFO) is kept as it is: it
    // may still be made readable, and a new key would leave every sealed value dark for good.
    // Sealing a value the user enters again cannot wait for that: the file goes aside (never
    // deleted) and a new key is made, so the value is not stored in clear.
    auto fd = base::OpenRegular(path, O_RDONLY | O_NOFOLLOW);
    std::optional<Error> unread;
    if (!fd) {
      unread = fd.error();
    } else {
      auto data = ReadKeyFile(*fd, path);
      if (!data) {
        unread = data.error();
      } else {
        opened = KeyFromFile(*fd, *data, protector);
        OPENSSL_cleanse(data->data(), data->size());
      }
      ::close(*fd);
    }
    if (unread && !replace_unreadable) {
      return Fail(base::Wrapf(
          *unread, "데이터 키를 읽을 수 없어 봉인된 자격증명을 쓸 수 없다(키 파일은 그대로 둔다)"));
    }
    // A file that was read and gave no key is replaced; one that could not be read only when
    // sealing.
    if (!opened) {
      auto aside = base::SetAside(path, "unreadable");
      if (!aside) return Fail(aside.error());
      logging::Printf("secrets: 데이터 키 파일을 열 수 없어 {}(으)로 옮기고 새 키를 만든다",
                      fs::path(*aside).filename().string());
    }
  }
  if (!opened) {
    auto made = NewKey(dir, path, protector);
    if (!made) return Fail(made.error());
    opened = std::move(*made);
  }
  auto store = std::make_shared<const Store>(opened->key, opened->kind);
  OPENSSL_cleanse(opened->key.data(), opened->key.size());
  return std::shared_ptr<const Store>(std::move(store));
}

}  // namespace

}  // namespace dovrik::secretstore
