/*
 * Reads the feed's JSON into a Release for one platform and puts version strings in order. Fields
 * are taken one after another, and the first bad one ends parsing with an error that names it.
 * Both entry points rely on the same version parser: the feed uses it to refuse an unreadable
 * version, the comparison to get numbers and pre-release identifiers.
 */
#include "updater/feed.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <vector>

#include "base/base64.h"

namespace dovrik::ui::update {

namespace {

constexpr std::size_t kMaxVersion = 64;
constexpr std::size_t kMaxUrl = 4096;
constexpr std::size_t kMaxSignature = 4096;

base::Error FeedError(std::string_view what) {
  return base::Errorf("갱신 정보가 올바르지 않습니다: {}", what);
}

// Gives at least one piece and keeps empty ones, so "1..3" has an empty middle piece that
// Numeric() refuses.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool Numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// `pre` points into the string given to ParseVersion(), so a Parsed must not outlive it.
struct Parsed {
  std::vector<unsigned long long> core;
  std::vector<std::string_view> pre;
};

std::optional<Parsed> ParseVersion(std::string_view v) {
  if (v.empty() || v.size() > kMaxVersion) return std::nullopt;
  if (v.front() == 'v') v.remove_prefix(1);
  // The build part goes first; otherwise the dash in "1.2.3+a-b" would start a pre-release.
  v = v.substr(0, v.find('+'));
  Parsed p;
  std::size_t dash = v.find('-');
  auto core = Split(v.substr(0, dash), '.');
  if (core.size() != 3) return std::nullopt;
  for (std::string_view c : core) {
    unsigned long long n = 0;
    // from_chars also reports overflow, which a check for digits alone would let through.
    if (!Numeric(c) || std::from_chars(c.data(), c.data() + c.size(), n).ec != std::errc()) {
      return std::nullopt;
    }
    p.core.push_back(n);
  }
  if (dash != std::string_view::npos) {
    p.pre = Split(v.substr(dash + 1), '.');
    for (std::string_view id : p.pre) {
      if (id.empty()) return std::nullopt;
    }
  }
  return p;
}

int ComparePre(std::string_view a, std::string_view b) {
  bool na = Numeric(a), nb = Numeric(b);
  if (na && nb) {
    // Comparing lengths puts "2" before "10" without converting to integers, so long identifiers
    // cannot overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (na != nb) {
    return na ? -1 : 1;  // numeric identifiers sort first
  }
  return a < b ? -1 : (a > b ? 1 : 0);
}

// A JSON null counts as missing. An optional field that is missing comes back as an empty string,
// and `max` counts bytes.
base::Result<std::string> Text(const nlohmann::json& obj, const char* key, std::size_t max,
                               bool required) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) return base::Fail(FeedError(std::string(key) + " 없음"));
    return std::string();
  }
  // The type test must come first, since get_ref throws on a value that is not a string.
  if (!it->is_string() || it->get_ref<const std::string&>().size() > max) {
    return base::Fail(FeedError(std::string(key) + " 형식"));
  }
  return it->get<std::string>();
}

}  // namespace

base::Result<int> CompareVersions(std::string_view a, std::string_view b) {
  auto pa = ParseVersion(a);
  auto pb = ParseVersion(b);
  if (!pa || !pb) {
    return base::Fail(base::Errorf("버전을 읽을 수 없습니다: {}", !pa ? a : b));
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (pa->core[i] != pb->core[i]) return pa->core[i] < pb->core[i] ? -1 : 1;
  }
  // With equal numbers, the side without a pre-release wins: "1.0.0" against "1.0.0-rc" gives 1.
  if (pa->pre.empty() || pb->pre.empty()) {
    if (pa->pre.empty() && pb->pre.empty()) return 0;
    return pa->pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < std::min(pa->pre.size(), pb->pre.size()); ++i) {
    if (int c = ComparePre(pa->pre[i], pb->pre[i]); c != 0) return c;
  }
  // The shared identifiers are equal here, so the longer list is newer: "1.0.0-rc" is below
  // "1.0.0-rc.1".
  if (pa->pre.size() == pb->pre.size()) return 0;
  return pa->pre.size() < pb->pre.size() ? -1 : 1;
}

base::Result<Release> ParseFeed(std::string_view json, std::string_view platform) {
  // Checked before parsing, so an oversized document costs no parser work.
  if (json.size() > kMaxFeedBytes) return base::Fail(FeedError("너무 큽니다"));
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return base::Fail(FeedError("JSON 객체가 아닙니다"));
  Release r;
  auto version = Text(doc, "version", kMaxVersion, true);
  if (!version) return base::Fail(version.error());
  if (!ParseVersion(*version)) return base::Fail(FeedError("version 형식"));
  r.version = *version;
  auto notes = Text(doc, "notes", kMaxFeedBytes, false);
  auto date = Text(doc, "pub_date", 64, false);
  if (!notes || !date) return base::Fail(!notes ? notes.error() : date.error());
  r.notes = *notes;
  r.pub_date = *date;
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return base::Fail(FeedError("platforms 없음"));
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return base::Fail(FeedError(std::string(platform) + "용 패키지가 없습니다"));
  }
  auto url = Text(*entry, "url", kMaxUrl, true);
  if (!url) return base::Fail(url.error());
  if (!url->starts_with("https://")) return base::Fail(FeedError("패키지 주소가 https가 아닙니다"));
  r.url = *url;
  // Base64 turns 4096 bytes into 5464 characters, so 8192 leaves room; the decoded size is checked
  // again below.
  auto sig = Text(*entry, "signature", kMaxSignature * 2, true);
  if (!sig) return base::Fail(sig.error());
  auto decoded = base::Base64DecodeStrict(*sig);
  if (!decoded || decoded->size() > kMaxSignature) return base::Fail(FeedError("signature 형식"));
  // Only decoded here, not verified against the package.
  r.signature = std::move(*decoded);
  return r;
}

}  // namespace dovrik::ui::update
