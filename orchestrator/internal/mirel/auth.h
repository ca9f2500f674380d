// Signing in to the account with Google (the installed-application flow with PKCE and a loopback
// redirect), the sign-in status and signing out. The session itself is the refresh token the
// service hands back, kept sealed in the settings with the account's name and address.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "mirel/tokens.h"

namespace dovrik::mirel {

inline constexpr std::string_view kGoogleAuthURL = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kGoogleTokenURL = "https://oauth2.googleapis.com/token";
// A sign-in nobody finishes ends by itself after this.
inline constexpr std::chrono::seconds kLoginWindow{180};

inline constexpr std::string_view kErrNotConfigured =
    "구글 데스크톱 클라이언트가 설정되지 않았어요 (DOVRIK_GOOGLE_CLIENT_ID / "
    "DOVRIK_GOOGLE_CLIENT_SECRET)";
inline constexpr std::string_view kErrLoginPending =
    "로그인이 이미 진행 중이에요 — 브라우저를 확인하세요";

struct AuthOptions {
  std::string base_url;  // the account service; trailing "/" removed
  std::string client_id;
  std::string client_secret;
  // Google's endpoints; only tests point them elsewhere.
  std::string google_auth_url{kGoogleAuthURL};
  std::string google_token_url{kGoogleTokenURL};
  // The process's token source: its cache is dropped, and sign-in and sign-out store under its
  // lock. May be null (tests of the flow alone).
  std::shared_ptr<TokenSource> tokens;
  std::chrono::milliseconds login_window{kLoginWindow};
};

// The reply of /api/auth/status.
struct AuthStatus {
  bool configured = false;
  bool logged_in = false;
  std::string nickname;
  std::string email;
  bool pending = false;
};
void to_json(base::OrderedJson& j, const AuthStatus& s);

class Auth {
 public:
  explicit Auth(AuthOptions options);
  // Ends a sign-in in progress.
  ~Auth();
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // Client id and secret are both set.
  bool Configured() const;
  // Replaces the callback run after a sign-in or sign-out (not after a refused refresh).
  void OnSessionChange(std::function<void()> fn);
  // Never fails: an unreadable settings file reads as signed out.
  AuthStatus Status();
  // Opens the consent page through open and returns; the outcome arrives through the settings and
  // the session-change callback. Fails with kErrNotConfigured, kErrLoginPending, "루프백 리스너
  // 실패: …" or "브라우저 열기 실패: …" (the attempt then stays pending until it times out).
  base::Status StartLogin(const std::function<base::Status(const std::string& url)>& open);
  // Tells the service (whatever it answers) and clears the stored session.
  base::Status Logout();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Google's client for this installation when the environment names none: "google-client.json"
// ({"client_id", "client_secret"}) in dir. Empty values when the file is absent or unreadable.
struct InstalledClient {
  std::string client_id;
  std::string client_secret;
};
InstalledClient LoadInstalledClient(const std::string& dir);

}  // namespace dovrik::mirel
