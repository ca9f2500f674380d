// A loopback stand-in for Google's OAuth 2.0 endpoints as an installed application meets them:
// the consent page (GET /o/oauth2/v2/auth), which signs the user in at once and redirects to the
// application's loopback address with a code, and the token endpoint (POST /token), which gives
// an ID token for that code only to the client that proves the PKCE verifier behind its challenge.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dovrik::fakes {

struct GoogleRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
};

class FakeGoogle {
 public:
  FakeGoogle(std::string client_id, std::string client_secret);
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  bool Start(int port = 0);
  void Stop();
  std::string BaseURL() const;
  std::string AuthURL() const { return BaseURL() + "/o/oauth2/v2/auth"; }
  std::string TokenURL() const { return BaseURL() + "/token"; }

  // The consent page redirects with error=access_denied instead of a code.
  void SetRefuse(bool refuse);
  // The ID tokens handed out so far.
  std::vector<std::string> IDTokens() const;
  std::vector<GoogleRequest> Requests() const;
  // Why the token endpoint refused each refused exchange (e.g. "code_verifier does not match").
  std::vector<std::string> Refusals() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The user's browser on a consent URL: asks it with a real HTTP client, follows Google's redirect
// to the application's loopback callback and gives what the callback answered.
struct BrowserVisit {
  std::string consent_url;
  std::string callback_url;  // empty when the consent page did not redirect
  int status = 0;            // of the last page shown; 0 when nothing answered
  std::string content_type;
  std::string nosniff;  // the X-Content-Type-Options header
  std::string body;
};
// rewrite, when given, changes the callback URL before it is asked (a forged or damaged redirect).
BrowserVisit FollowConsent(const std::string& consent_url,
                           const std::function<std::string(std::string)>& rewrite = {});

}  // namespace dovrik::fakes
