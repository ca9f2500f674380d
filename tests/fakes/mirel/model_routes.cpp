// The service's OpenAI-compatible model endpoint, which the plan relay calls: a live access token
// is required as on every account route, then the call is answered by the scripted model
// upstream (Models()): JSON or a server-sent event stream as the request asks, or any scripted
// status sequence (401, 402 insufficient_credits, 403 device_unverified, 429, 5xx).
#include "fake_mirel.h"
#include "fake_provider.h"

namespace dovrik::fakes {

void RegisterModelRoutes(FakeMirel& f) {
  auto model = [&f](const httplib::Request& req, httplib::Response& res) {
    if (auto step = f.Begin(req, MirelAuth::kAccount)) return f.Answer(*step, res);
    if (!f.AccountOf(req)) return FakeMirel::Unauthorized(res);
    f.Models().Handle(req, res);
  };
  f.http().Post("/v1/chat/completions", model);
  f.http().Get("/v1/models", model);
}

}  // namespace dovrik::fakes
