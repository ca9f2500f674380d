// The account's access tokens: one TokenSource per process turns the session stored in the
// settings (the refresh token) into short-lived access tokens for calls to the account service.
// Every caller that talks to the service on the account's behalf gets its token here, so a
// refresh happens once for all of them and a rotated refresh token is stored before it is used.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/settings.h"

namespace dovrik::mirel {

// No refresh token is stored: nobody is signed in.
const base::Error& ErrNoSession();  // "미렐 계정으로 로그인하지 않았어요"
// The service refused the stored session; a new sign-in is needed.
const base::Error& ErrSessionExpired();  // "미렐 세션이 만료됐어요 — 다시 로그인해 주세요"

// An access token is taken to live this long from its arrival, and is not handed out in its last
// kTokenMargin: the service's tokens carry no lifetime we read.
inline constexpr std::chrono::minutes kTokenLifetime{10};
inline constexpr std::chrono::minutes kTokenMargin{2};
// A refresh runs to its end under its own limit, whatever its caller does meanwhile.
inline constexpr std::chrono::seconds kRefreshTimeout{20};
// Every request of the source's own client.
inline constexpr std::chrono::seconds kClientTimeout{30};

struct TokenSourceOptions {
  // The service's address; every trailing "/" is removed.
  std::string base_url;
  // Where plan-models.json lives; empty: the user's configuration folder.
  std::string config_dir;
  // Wall clock; default system_clock::now.
  std::function<std::chrono::system_clock::time_point()> now;
  // The settings store's change; default config::UpdateSettings. Tests make it fail.
  std::function<base::Result<config::Settings>(const config::SettingsChange&)> update_settings;
};

class TokenSource {
 public:
  explicit TokenSource(TokenSourceOptions options);
  TokenSource(const TokenSource&) = delete;
  TokenSource& operator=(const TokenSource&) = delete;

  // The service's address without trailing "/".
  const std::string& BaseURL() const { return base_url_; }

  // A usable access token: the cached one, else one refresh (concurrent callers wait for it and
  // share its result). Errors: ErrNoSession; ErrSessionExpired (wrapped with the service's
  // detail; the stored session is then cleared); "미렐 서버 연결 실패: …" when the service could
  // not be reached (the session is kept); "미렐 응답 파싱 실패: …", "미렐 토큰 갱신 실패: …",
  // "설정 읽기 실패: …" and "갱신된 세션 저장 실패(로그아웃 방지를 위해 중단): …".
  base::Result<std::string> Token(const base::Context& ctx);

  // Drops the cached access token (after the service refused it with 401, and at sign-in and
  // sign-out). Waits for a refresh in flight.
  void Invalidate();

  // A usable token is cached, or the settings can be read and hold a refresh token. Never calls
  // the service.
  bool HasSession();

  // Runs fn while holding the token lock, so that no refresh is in flight and none starts until
  // fn returns; the cache is dropped before fn runs. Sign-out clears the stored session through
  // this, so a refresh racing it cannot store a rotated token after the clearing.
  base::Status WithSessionLock(const std::function<base::Status()>& fn);

  // Token, with a failure replaced by ErrNoSession when no session remains afterwards.
  base::Result<std::string> accountToken(const base::Context& ctx);

 private:
  base::Result<std::string> refreshLocked(const base::Context& ctx);
  base::Result<config::Settings> updateSettings(const config::SettingsChange& change);
  std::chrono::system_clock::time_point now() const;
  bool usableLocked() const;

  const std::string base_url_;
  const std::string config_dir_;
  const std::function<std::chrono::system_clock::time_point()> now_;
  const std::function<base::Result<config::Settings>(const config::SettingsChange&)> update_;

  // Held for the whole of a Token call, refresh included; taken before the settings lock.
  std::mutex mu_;
  std::string access_;
  std::chrono::system_clock::time_point expires_{};
};

}  // namespace dovrik::mirel
