/*
 * Keeps the route table and picks the handler for each request. Add parses a pattern into typed
 * segments once, and Match compares those segments with the split path of a request. Serve first
 * redirects an unclean path, then finds the best pattern, then the route of that pattern that
 * takes the method, then checks the caller, and last fills the parameters and runs the handler.
 * Serve and Knows are const and read the table that Add extends.
 */
#include "server/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace dovrik::server {

namespace {

// The path must start with "/", since the first character is dropped unread. Empty segments are
// kept: "/a/" gives "a" and "", and "/" gives a single "". The views point into the caller's text
// and must not outlive it.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);  // rooted
  for (;;) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A route table is fixed in the code; a malformed pattern must stop the program before it serves.
[[noreturn]] void BadPattern(std::string_view pattern) {
  std::fprintf(stderr, "server: bad route pattern \"%.*s\"\n", static_cast<int>(pattern.size()),
               pattern.data());
  std::abort();
}

}  // namespace

std::string_view Params::Get(std::string_view name) const {
  for (const auto& [k, v] : values_) {
    // The first value stored under a name wins, as Set appends without looking for duplicates. The
    // view returned points into this object.
    if (k == name) return v;
  }
  return {};
}

void Params::Set(std::string name, std::string value) {
  values_.emplace_back(std::move(name), std::move(value));
}

void Router::Add(Route route) {
  std::string_view pattern = route.pattern;
  if (!pattern.starts_with('/')) BadPattern(pattern);
  std::vector<Segment> segments;
  std::vector<std::string_view> parts = SplitPath(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (p.starts_with('{') && p.ends_with('}')) {
      std::string_view name = p.substr(1, p.size() - 2);
      bool rest = name.ends_with("...");
      if (rest) name.remove_suffix(3);
      // After the braces and dots are removed a name must remain, and a rest segment must be the
      // last one because Match stops reading there.
      if (name.empty() || (rest && i + 1 != parts.size())) BadPattern(pattern);
      segments.push_back({rest ? Segment::Kind::kRest : Segment::Kind::kParam, std::string(name)});
    } else {
      segments.push_back({Segment::Kind::kLiteral, std::string(p)});
    }
  }
  entries_.push_back({std::move(route), std::move(segments)});
}

bool Router::Match(const std::vector<Segment>& segments, std::string_view path, Params* params) {
  std::vector<std::string_view> parts = SplitPath(path);
  std::size_t i = 0;
  for (const Segment& s : segments) {
    if (s.kind == Segment::Kind::kRest) {
      // The rest starts at this segment's place; "/a/" gives "" and "/a" does not match.
      if (i >= parts.size()) return false;
      std::size_t at = 1;
      // Each earlier part adds its length and one slash. For "/api/tasks/t1/toolout/a/b" with the
      // rest at part 4, at is 1+4+6+3+8 = 22, so the value is "a/b".
      for (std::size_t k = 0; k < i; ++k) at += parts[k].size() + 1;
      if (params) params->Set(s.text, std::string(path.substr(at)));
      return true;
    }
    if (i >= parts.size()) return false;
    if (s.kind == Segment::Kind::kLiteral) {
      if (parts[i] != s.text) return false;
    } else {
      if (parts[i].empty()) return false;
      if (params) params->Set(s.text, std::string(parts[i]));
    }
    ++i;
  }
  // Parts left over mean the path is longer than the pattern, which is no match.
  return i == parts.size();
}

bool Router::MoreSpecific(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    // The first differing kind decides, by the declaration order of Kind: literal, parameter,
    // rest. Reordering that enum would change which route wins.
    if (a[i].kind != b[i].kind) return a[i].kind < b[i].kind;
  }
  return a.size() > b.size();
}

bool Router::Knows(std::string_view path) const {
  if (!path.starts_with('/')) return false;
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return Match(e.segments, path, nullptr); });
}

void Router::Serve(ResponseWriter& w, Request& r, Caller caller) const {
  // Unclean paths are sent to their clean form, so "/api/x/../../y" never reaches a handler
  // under a prefix it does not belong to.
  std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    std::string location = clean;
    if (!r.raw_query.empty()) location += "?" + r.raw_query;
    w.Header().Set("Location", location);
    writePlain(w, 301, "<a href=\"" + location + "\">Moved Permanently</a>.");
    return;
  }
  // The most specific pattern that matches; routes sharing it differ by method.
  const Entry* best = nullptr;
  for (const Entry& e : entries_) {
    // Params stay null while searching, because a match that fails late would already have stored
    // earlier parameters.
    if (!Match(e.segments, r.path, nullptr)) continue;
    if (best == nullptr || MoreSpecific(e.segments, best->segments)) best = &e;
  }
  if (best == nullptr) {
    writePlain(w, 404, "404 page not found");
    return;
  }
  const Entry* chosen = nullptr;
  std::vector<std::string_view> allowed;
  for (const Entry& e : entries_) {
    // Routes belong together when their pattern text is equal, so parameter names must be spelled
    // alike for the methods to be pooled.
    if (e.route.pattern != best->route.pattern) continue;
    const auto& m = e.route.methods;
    if (m.empty() || std::find(m.begin(), m.end(), r.method) != m.end()) {
      chosen = &e;
      break;
    }
    allowed.insert(allowed.end(), m.begin(), m.end());
  }
  if (chosen == nullptr) {
    // std::unique removes adjacent duplicates only, so the sort must come first; it also makes the
    // Allow order independent of registration.
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (std::string_view m : allowed) allow += (allow.empty() ? "" : ", ") + std::string(m);
    w.Header().Set("Allow", allow);
    writeError(w, 405, "method not allowed");
    return;
  }
  // This comes after the method check, so a wrong method gets 405 whichever token was used.
  if (caller == Caller::kCodeLane && chosen->route.access == Access::kPage) {
    writeError(w, 403, chosen->route.refusal);
    return;
  }
  Params params;
  Match(chosen->segments, r.path, &params);
  chosen->route.handler(w, r, params);
}

}  // namespace dovrik::server
