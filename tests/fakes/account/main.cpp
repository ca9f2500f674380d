// dovrik-account-fakes: the loopback account service and Google sign-in as one program, for the
// browser suite. Prints one JSON line with their addresses, then serves until SIGINT or SIGTERM:
//   {"mirel": base URL, "google_auth": URL, "google_token": URL, "client_id", "client_secret"}
// Scripted over control routes on the account service's address (never recorded as requests):
//   POST /_fake/set          {"name", "value"}: a value the route groups answer from (fake_mirel.h)
//   POST /_fake/google-user  {"name", "email"}: who the next Google sign-in is
//   GET  /_fake/requests     [{"method", "path", "body", "problems"}] of every service request
#include <pthread.h>
#include <csignal>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "fake_google.h"
#include "fake_mirel.h"

namespace {

using json = nlohmann::json;

constexpr const char* kClientID = "e2e-desktop.apps.example";
constexpr const char* kClientSecret = "e2e-client-secret";

// Control bodies are a test's own small JSON; anything else is refused.
json Body(const httplib::Request& req, httplib::Response& res) {
  json j = req.body.size() <= (1 << 20) ? json::parse(req.body, nullptr, false) : json();
  if (!j.is_object()) dovrik::fakes::FakeMirel::Json(res, 400, {{"error", "want a JSON object"}});
  return j.is_object() ? j : json();
}

void AddControl(dovrik::fakes::FakeMirel& mirel) {
  using dovrik::fakes::FakeMirel;
  mirel.http().Post("/_fake/set", [&mirel](const httplib::Request& req, httplib::Response& res) {
    json j = Body(req, res);
    if (j.is_null()) return;
    if (!j["name"].is_string()) return FakeMirel::Json(res, 400, {{"error", "name missing"}});
    mirel.Set(j["name"], j.value("value", json()));
    FakeMirel::Json(res, 200, json::object());
  });
  mirel.http().Post("/_fake/google-user",
                    [&mirel](const httplib::Request& req, httplib::Response& res) {
                      json j = Body(req, res);
                      if (j.is_null()) return;
                      mirel.SetGoogleUser(j.value("name", ""), j.value("email", ""));
                      FakeMirel::Json(res, 200, json::object());
                    });
  mirel.http().Get("/_fake/requests", [&mirel](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    for (const auto& r : mirel.Requests()) {
      out.push_back(
          {{"method", r.method}, {"path", r.path}, {"body", r.body}, {"problems", r.problems}});
    }
    FakeMirel::Json(res, 200, out);
  });
}

}  // namespace

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the servers' threads inherit the mask

  dovrik::fakes::FakeGoogle google(kClientID, kClientSecret);
  dovrik::fakes::FakeMirel mirel;
  AddControl(mirel);
  if (!google.Start() || !mirel.Start()) {
    std::fprintf(stderr, "dovrik-account-fakes: cannot listen on loopback\n");
    return 1;
  }
  json ready = {{"mirel", mirel.BaseURL()},
                {"google_auth", google.AuthURL()},
                {"google_token", google.TokenURL()},
                {"client_id", kClientID},
                {"client_secret", kClientSecret}};
  std::printf("%s\n", ready.dump().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  mirel.Stop();
  google.Stop();
  return 0;
}
