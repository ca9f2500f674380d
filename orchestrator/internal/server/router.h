// Routes as data: each route names its methods, a path pattern with named parameters, who may call
// it and its handler. The router answers every refusal of its own (404, 405, the page-only 403) in
// one place, so no handler checks its method or its caller.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http.h"

namespace dovrik::server {

// Who made a request that passed the token guard.
enum class Caller {
  kPage,      // the launch token: the desktop page and the engine itself
  kCodeLane,  // the coding agent's token
};

// Who may call a route.
enum class Access {
  kPage,     // the launch token only; the code-lane token gets the route's refusal
  kAnyToken  // the launch token or the code-lane token
};

// The page-only refusals (403) the code-lane token gets.
inline constexpr std::string_view kUITokenRequired = "ui token required";
inline constexpr std::string_view kUIOnlyChange = "이 변경은 앱 화면에서만 할 수 있어요";
inline constexpr std::string_view kUIOnlyDecision = "이 승인은 앱 화면에서만 할 수 있습니다";

// The named parameters a pattern took from the path, decoded as the path was.
class Params {
 public:
  // The value of name; "" when the pattern has no such parameter.
  std::string_view Get(std::string_view name) const;
  void Set(std::string name, std::string value);

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

using RouteHandler = std::function<void(ResponseWriter&, Request&, const Params&)>;

// A pattern is a rooted path of segments: a literal, "{name}" (one non-empty segment) or, last
// only, "{name...}" (the rest of the path, slashes included, possibly empty).
struct Route {
  std::vector<std::string> methods;  // empty: every method
  std::string pattern;
  Access access = Access::kPage;
  std::string_view refusal = kUITokenRequired;  // the code-lane token's 403 on a kPage route
  RouteHandler handler;
};

class Router {
 public:
  // A malformed pattern is a programming error: the program stops at start-up.
  void Add(Route route);

  // Whether some route's pattern matches path, whatever the method.
  bool Knows(std::string_view path) const;

  // Unclean paths are redirected to their clean form (301); then the most specific matching
  // pattern is chosen (literal before "{name}" before "{name...}"): none is the plain-text 404,
  // none for the method is 405 "method not allowed" with an Allow header naming the methods
  // served, a caller the route does not admit gets its refusal (403).
  void Serve(ResponseWriter& w, Request& r, Caller caller) const;

 private:
  struct Segment {
    enum class Kind { kLiteral, kParam, kRest } kind;
    std::string text;  // the literal, or the parameter's name
  };
  struct Entry {
    Route route;
    std::vector<Segment> segments;
  };
  static bool Match(const std::vector<Segment>& segments, std::string_view path, Params* params);
  static bool MoreSpecific(const std::vector<Segment>& a, const std::vector<Segment>& b);

  std::vector<Entry> entries_;
};

}  // namespace dovrik::server
