// Shared pieces of the server module's tests: a launch token, an allowed host, in-memory requests
// and a server wired for them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "server/server.h"
#include "testkit/result.h"

namespace dovrik::server::testing {

inline const std::string kLaunch(64, 'f');
inline const std::string kHost = "127.0.0.1:43117";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline Request Req(std::string method, std::string path, const HeaderList& h) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  for (const auto& [k, v] : h) r.headers.Add(k, v);
  return r;
}

// A server with the launch token kLaunch that accepts kHost; o.token is replaced.
inline std::shared_ptr<Server> NewServer(Options o = {}) {
  o.token = kLaunch;
  auto s = Server::NewWithBuilder(std::move(o));
  EXPECT_THAT(s, testkit::IsOk());
  (*s)->SetHostsForTests(*hostSet(kHost));
  return *s;
}

// One request through the whole handler: guards, router, route.
inline ResponseRecorder Call(Server& s, std::string method, std::string path, const HeaderList& h) {
  ResponseRecorder w;
  Request r = Req(std::move(method), std::move(path), h);
  s.Handler()(w, r);
  return w;
}

// A request from the page: the launch token (or the one given) and a body.
inline ResponseRecorder Send(Server& s, std::string method, std::string path, std::string body = "",
                             const std::string& token = kLaunch) {
  ResponseRecorder w;
  Request r = Req(std::move(method), std::move(path), {{"Host", kHost}, {"X-Dovrik-Token", token}});
  r.SetBodyForTests(std::move(body));
  s.Handler()(w, r);
  return w;
}

// The answer's JSON; discarded when it is not JSON.
inline base::Json Body(const ResponseRecorder& w) {
  return base::Json::parse(w.body(), nullptr, false);
}

// The answer's "error", or the start of its body when it has none.
inline std::string ErrorOf(const ResponseRecorder& w) {
  auto j = Body(w);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>()
                                              : w.body().substr(0, 200);
}

}  // namespace dovrik::server::testing
