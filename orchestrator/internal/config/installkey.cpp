/*
 * Makes, stores and hands out the install key, and builds the device headers from it. InstallKey
 * answers from memory when it can and otherwise goes through UpdateSettings; SetDeviceHeaders
 * turns its failure into a log line and fewer headers.
 */
#include "config/installkey.h"

#include <mutex>

#include <openssl/rand.h>

#include "base/base64.h"
#include "base/utf8.h"
#include "config/settings.h"
#include "logging/log.h"

#ifndef DOVRIK_VERSION
#define DOVRIK_VERSION ""
#endif

namespace dovrik::config {
namespace {

struct KeyState {
  std::mutex mu;
  std::string key;
};

KeyState& InstallState() {
  static KeyState state;
  return state;
}

std::string newInstallKey() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    logging::Printf("설치키 생성 실패 — 이 실행에서는 기기 식별 헤더를 보내지 않는다: {}",
                    "crypto/rand: the random source failed");
    return "";
  }
  // 16 bytes are 128 bits, at 6 bits a character 22 characters without padding.
  return base::Base64RawURLEncode(
      std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

std::string BuildVersion() {
  std::string_view v = DOVRIK_VERSION;
  return v.empty() ? std::string("0.0.0-dev") : std::string(v);
}

std::string ClientPlatform() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

base::Result<std::string> InstallKey() {
  // Tested before the mutex is taken, because the update below would start a second settings
  // change within the first.
  if (InsideSettingsChange()) {
    return base::Fail(base::Error("install key: asked for from inside a settings change"));
  }
  KeyState& st = InstallState();
  // Held across the settings update, so of several first callers one makes the key and the others
  // wait and find it in memory.
  std::lock_guard lock(st.mu);
  if (!st.key.empty()) return st.key;
  // The file is written back even when the key was already there, as every update is.
  auto updated = UpdateSettings([](Settings& s) {
    if (s.install_key.empty()) s.install_key = newInstallKey();
  });
  if (!updated) return base::Fail(updated.error());
  st.key = updated->install_key;
  return st.key;
}

void SetDeviceHeaders(const HeaderSetter& set) {
  set(kHeaderVersion, BuildVersion());
  auto key = InstallKey();
  if (!key) {
    logging::Printf("설치키를 읽지 못했다 — 기기 식별 헤더 없이 보낸다: {}", key.error().message());
    return;
  }
  if (key->empty()) return;
  set(kHeaderInstall, *key);
  set(kHeaderClient, ClientPlatform());
}

void SetDeviceHeaders(std::vector<std::pair<std::string, std::string>>& headers) {
  SetDeviceHeaders([&](std::string_view name, std::string_view value) {
    // Erasing before appending leaves one entry per name, moved to the end of the list.
    std::erase_if(headers, [&](const auto& h) { return base::EqualFoldASCII(h.first, name); });
    headers.emplace_back(std::string(name), std::string(value));
  });
}

void ResetInstallKeyForTests() {
  KeyState& st = InstallState();
  std::lock_guard lock(st.mu);
  st.key.clear();
}

}  // namespace dovrik::config
