// The account's access tokens: one TokenSource per process turns the session stored in the
// settings (the refresh token) into short-lived access tokens for calls to the account service.
// Every caller that talks to the service on the account's behalf gets its token here, so a
// refresh happens once for all of them and a rotated refresh token is stored before it is used.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/settings.h"
#include "httpclient/httpclient.h"
#include "mirel/records.h"
#include "model/records.h"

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
// Calls about the account's own data and the plan.
inline constexpr std::chrono::seconds kAccountCallTimeout{8};
inline constexpr std::chrono::seconds kReportTimeout{30};
inline constexpr std::chrono::seconds kRenderTimeout{90};
inline constexpr std::chrono::seconds kVersionTimeout{5};
inline constexpr std::size_t kMaxDocumentBytes = 64u << 20;

// A document the service rendered, with its note for the user.
struct RenderedDocument {
  std::string bytes;
  std::string note;
};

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

// `FetchVersionInfo`: the service's version policy for this build; status "unknown" (and a log
// line) on any failure. No account needed.
VersionInfo FetchVersionInfo(const base::Context& ctx, const std::string& base_url);

class TokenSource;
// `SyncProfile`: start-up's mirror of the account profile into settings s; the account wins, and
// local values only seed an empty account. Gives s unchanged with the error on failure.
base::Result<config::Settings> SyncProfile(const base::Context& ctx, TokenSource* tokens,
                                           config::Settings s);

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

  // ---- the plan and documents ----

  // Hosted rendering of a "docx" or "pptx" document from its JSON description; bounded by 90 s
  // and 64 MiB. A 401 drops the cached token.
  base::Result<RenderedDocument> RenderDocument(const base::Context& ctx, const std::string& format,
                                                const std::string& spec_json);
  // `PlanCatalog`: the service's catalog (kept in plan-models.json), else the kept one, else an
  // empty catalog. Never fails.
  PlanCatalog Catalog(const base::Context& ctx);
  // The weekly credits; the error texts are for the user as they stand.
  base::Result<model::PlanUsageBudget> PlanUsageBudget(const base::Context& ctx);

  // ---- the account's profile, reports and subscription ----

  base::Result<Profile> FetchProfile(const base::Context& ctx);
  base::Result<Profile> SaveProfile(const base::Context& ctx, const Profile& p);
  // Fetches the profile and stores it in the settings when it differs. A failed store gives the
  // profile and the error both.
  struct Pulled {
    Profile profile;
    std::optional<base::Error> error;
  };
  Pulled PullProfile(const base::Context& ctx);
  base::Result<ReportResult> SendReport(const base::Context& ctx, const Report& r);
  base::Result<SubscriptionInfo> FetchSubscription(const base::Context& ctx);
  // The billing-management page, an https address.
  base::Result<std::string> SubscribeLink(const base::Context& ctx);

 private:
  base::Result<std::string> refreshLocked(const base::Context& ctx);
  base::Result<config::Settings> updateSettings(const config::SettingsChange& change);
  // One request of the account: the token, the device headers and, with a body, its JSON type.
  struct Call {
    std::string method;
    std::string path;
    std::optional<std::string> body;
  };
  httpclient::Request accountRequest(const Call& call, const std::string& token) const;
  std::string catalogPath() const;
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
