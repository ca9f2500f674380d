/*
 * Asks a model provider for its list of models and turns each answer into entries that hold a
 * Model and whether it is usable for chat. FetcherFor picks the provider's fetcher, which builds
 * the address and key header and gets each page through Page and getJSON. The entry functions then
 * map provider fields with the tolerant helpers field, list, count and strs, so an odd member
 * costs a detail and not the whole listing. Fetchers that page stop after kMaxPages and mark the
 * listing partial. Failures come back as fixed texts, typed for transport and status errors.
 */
#include "discovery/fetch.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/urlescape.h"
#include "base/utf8.h"

namespace dovrik::discovery {
namespace {

using base::Json;

// Absent, null and non-string members all give "", so callers need a single test. The paging loops
// rely on this: a null cursor reads as the end of the list.
std::string Str(const Json& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool Bool(const Json* j) { return j != nullptr && j->is_boolean() && j->get<bool>(); }

// substr clamps its length, so an s shorter than p compares unequal and does not throw.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool ContainsFold(const std::vector<std::string>& items, std::string_view want) {
  for (const auto& s : items) {
    if (base::EqualFoldASCII(s, want)) return true;
  }
  return false;
}

// The order matters only for the last two branches: named codes come first, then 500 and up, and
// the rest share one text. 503 gives "503 공급자 서버 오류", while a 302, which is not followed, falls to
// the final branch.
std::string StatusText(int status) {
  std::string_view why;
  if (status == 401 || status == 403) {
    why = "키가 거절됐어요(만료·삭제·오타)";
  } else if (status == 429) {
    why = "요청이 많아 거절됐어요 — 잠시 뒤 다시 확인해 주세요";
  } else if (status == 404) {
    why = "모델 목록 주소가 응답하지 않아요";
  } else if (status >= 500) {
    why = "공급자 서버 오류";
  } else {
    why = "목록 조회가 거절됐어요";
  }
  return fmt::format("{} {}", status, why);
}

// The caller's context is examined first, because ending it also ends the request context derived
// from it. A cancelled check is therefore reported as cancelled and not as a timeout or a failed
// connection.
base::Error Transport(const base::Context& check, const base::Context& request,
                      const base::Error& cause) {
  auto check_err = check.Err();
  if (check_err && check_err->Is(base::ErrCanceled())) {
    return base::Error::Typed(transportError{false}, std::string(kErrCancelled));
  }
  // Any other error on the caller's context counts as a timeout, as does the request's own
  // deadline. The cause is also searched by type and by text, for a timeout the transfer reports
  // itself.
  auto request_err = request.Err();
  bool timeout = check_err.has_value() ||
                 (request_err && request_err->Is(base::ErrDeadlineExceeded())) ||
                 cause.Is(base::ErrDeadlineExceeded()) ||
                 cause.message().find(": timeout: ") != std::string::npos;
  if (timeout) return base::Error::Typed(transportError{true}, std::string(kErrTimeout));
  return base::Error::Typed(transportError{false}, std::string(kErrConnect));
}

// The object answer of one list page.
base::Result<Json> Page(const base::Context& ctx, const httpclient::Limits& client,
                        const std::string& address, const HeaderList& headers) {
  auto j = getJSON(ctx, client, address, headers);
  if (!j) return j;
  // A bare array or string is valid JSON but has no members to look up, so it is refused as
  // unreadable.
  if (!j->is_object()) return base::Fail(base::Error(std::string(kErrUnreadable)));
  return j;
}

using EntryOf = entry (*)(const Json&);

std::vector<entry> Entries(const std::vector<Json>& items, EntryOf f) {
  std::vector<entry> out;
  out.reserve(items.size());
  for (const auto& m : items) out.push_back(f(m));
  return out;
}

// For providers whose whole list is one answer under "data". If that member is absent or not an
// array, the result is an empty listing and not an error.
base::Result<Listing> Single(const base::Context& ctx, const httpclient::Limits& client,
                             std::string_view base, std::string_view key, EntryOf f) {
  auto j = Page(ctx, client, std::string(base) + "/models", bearer(key));
  if (!j) return base::Fail(j.error());
  const Json* data = field(*j, {"data"});
  return Listing{Entries(data ? list(*data) : std::vector<Json>{}, f), false};
}

entry DeepSeekEntry(const Json& m) {
  entry e{{Str(m, "id"), Str(m, "name"), count(field(m, {"context_window"}))}, true};
  applyModalities(e.model, field(m, {"input_modalities"}));
  return e;
}

// Only the id is taken here, so the label stays empty and the context window 0; chat use is judged
// from the id alone.
entry OpenAIEntry(const Json& m) {
  std::string id = Str(m, "id");
  return {{id}, openAIChat(id)};
}

entry MoonshotEntry(const Json& m) {
  entry e{{Str(m, "id"), "", count(field(m, {"context_length"}))}, true};
  e.model.Vision = Bool(field(m, {"supports_image_in"}));
  e.model.Video = Bool(field(m, {"supports_video_in"}));
  return e;
}

entry MiniMaxEntry(const Json& m) {
  std::string id = Str(m, "id");
  return {{id}, HasPrefix(base::ToLowerASCII(id), "minimax-m")};
}

entry AnthropicEntry(const Json& m) {
  entry e{{Str(m, "id"), Str(m, "display_name"), count(field(m, {"max_input_tokens"}))}, true};
  e.model.Vision = Bool(field(m, {"capabilities", "image_input", "supported"}));
  return e;
}

// The name may arrive as "models/gemini-x"; the 7-character prefix is cut before googleChat runs,
// since that function requires the id to begin with "gemini-".
entry GoogleEntry(const Json& m) {
  std::string id = Str(m, "name");
  if (HasPrefix(id, "models/")) id = id.substr(7);
  entry e{{id, Str(m, "displayName"), count(field(m, {"inputTokenLimit"}))}, false};
  e.chat = googleChat(id, strs(field(m, {"supportedGenerationMethods"})));
  return e;
}

// Chat use needs both the "TG" capability and the "function-calling" feature, compared without
// regard to ASCII case. A missing array yields no strings and so makes the entry non-chat.
entry AlibabaEntry(const Json& m) {
  entry e{{Str(m, "model"), Str(m, "name"), count(field(m, {"model_info", "context_window"}))},
          false};
  e.chat = ContainsFold(strs(field(m, {"capabilities"})), "TG") &&
           ContainsFold(strs(field(m, {"features"})), "function-calling");
  applyModalities(e.model, field(m, {"inference_metadata", "request_modality"}));
  return e;
}

base::Result<Listing> fetchDeepSeek(const base::Context& ctx, const httpclient::Limits& c,
                                    std::string_view base, std::string_view key) {
  return Single(ctx, c, base, key, DeepSeekEntry);
}
base::Result<Listing> fetchOpenAI(const base::Context& ctx, const httpclient::Limits& c,
                                  std::string_view base, std::string_view key) {
  return Single(ctx, c, base, key, OpenAIEntry);
}
base::Result<Listing> fetchMoonshot(const base::Context& ctx, const httpclient::Limits& c,
                                    std::string_view base, std::string_view key) {
  return Single(ctx, c, base, key, MoonshotEntry);
}
base::Result<Listing> fetchMiniMax(const base::Context& ctx, const httpclient::Limits& c,
                                   std::string_view base, std::string_view key) {
  return Single(ctx, c, base, key, MiniMaxEntry);
}

// Walks the pages with last_id as the cursor for the next request. A failure on any page drops
// what was gathered and returns the error.
base::Result<Listing> fetchAnthropic(const base::Context& ctx, const httpclient::Limits& c,
                                     std::string_view base, std::string_view key) {
  HeaderList headers = {{"x-api-key", std::string(key)}, {"anthropic-version", "2023-06-01"}};
  Listing out;
  std::string after;
  for (int page = 0; page < kMaxPages; ++page) {
    std::string url = std::string(base) + "/models?limit=1000";
    if (!after.empty()) url += "&after_id=" + base::QueryEscape(after);
    auto j = Page(ctx, c, url, headers);
    if (!j) return base::Fail(j.error());
    const Json* data = field(*j, {"data"});
    for (auto& e : Entries(data ? list(*data) : std::vector<Json>{}, AnthropicEntry)) {
      out.entries.push_back(std::move(e));
    }
    std::string last = Str(*j, "last_id");
    // A repeated cursor ends the walk as well, since it would fetch the same page until the page
    // limit.
    if (!Bool(field(*j, {"has_more"})) || last.empty() || last == after) return out;
    after = last;
  }
  out.partial = true;
  return out;
}

// The configured base must end in "/openai"; those 7 characters are dropped to reach the native
// list, so ".../v1beta/openai" becomes ".../v1beta/models". The key travels in a header, not in
// the address.
base::Result<Listing> fetchGoogle(const base::Context& ctx, const httpclient::Limits& c,
                                  std::string_view base, std::string_view key) {
  if (!HasSuffix(base, "/openai")) return base::Fail(base::Error(std::string(kErrBadAddress)));
  std::string native(base.substr(0, base.size() - 7));
  HeaderList headers = {{"x-goog-api-key", std::string(key)}};
  Listing out;
  std::string token;
  for (int page = 0; page < kMaxPages; ++page) {
    std::string url = native + "/models?pageSize=1000";
    if (!token.empty()) url += "&pageToken=" + base::QueryEscape(token);
    auto j = Page(ctx, c, url, headers);
    if (!j) return base::Fail(j.error());
    const Json* models = field(*j, {"models"});
    for (auto& e : Entries(models ? list(*models) : std::vector<Json>{}, GoogleEntry)) {
      out.entries.push_back(std::move(e));
    }
    // The next token alone tells whether more follows; an empty one, or the one just used, ends
    // the walk.
    std::string next = Str(*j, "nextPageToken");
    if (next.empty() || next == token) return out;
    token = next;
  }
  out.partial = true;
  return out;
}

// Swaps the compatible-mode suffix of the base for the native list path and walks numbered pages,
// starting at 1. With a total of 250 and full pages, seen goes 100, 200, 250 and the third page
// ends the loop.
base::Result<Listing> fetchAlibaba(const base::Context& ctx, const httpclient::Limits& c,
                                   std::string_view base, std::string_view key) {
  constexpr std::string_view kCompat = "/compatible-mode/v1";
  if (!HasSuffix(base, kCompat)) return base::Fail(base::Error(std::string(kErrBadAddress)));
  std::string native(base.substr(0, base.size() - kCompat.size()));
  Listing out;
  std::int64_t seen = 0;
  for (int page = 1; page <= kMaxPages; ++page) {
    auto j = Page(ctx, c, fmt::format("{}/api/v1/models?page_size=100&page_no={}", native, page),
                  bearer(key));
    if (!j) return base::Fail(j.error());
    const Json* models = field(*j, {"output", "models"});
    std::vector<Json> items = models ? list(*models) : std::vector<Json>{};
    // An empty page ends the walk even when seen is still below the stated total, for instance
    // because list dropped items that were not objects.
    if (items.empty()) return out;
    for (auto& e : Entries(items, AlibabaEntry)) out.entries.push_back(std::move(e));
    seen += static_cast<std::int64_t>(items.size());
    if (seen >= count(field(*j, {"output", "total"}))) return out;
  }
  out.partial = true;
  return out;
}

}  // namespace

// Writes only what is known: an empty label, a zero window and false flags are left out.
// ModelFromJSON fills the same defaults for absent members, so the omission loses nothing.
base::OrderedJson ToJSON(const Model& m) {
  base::OrderedJson j;
  j["id"] = m.ID;
  if (!m.Label.empty()) j["label"] = m.Label;
  if (m.ContextWindow != 0) j["context_window"] = m.ContextWindow;
  if (m.Vision) j["vision"] = true;
  if (m.Audio) j["audio"] = true;
  if (m.Video) j["video"] = true;
  return j;
}

// Stricter than the provider parsing: an absent or null member keeps its default, but one of the
// wrong kind fails the whole model. A missing id is accepted and stays empty.
base::Result<Model> ModelFromJSON(const base::Json& j) {
  if (!j.is_object()) return base::Fail(base::Error("model is not an object"));
  Model m;
  bool bad = false;
  auto text = [&](std::string_view key, std::string& out) {
    if (const Json* v = field(j, {key}); v && !v->is_null()) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        bad = true;
    }
  };
  auto flag = [&](std::string_view key, bool& out) {
    if (const Json* v = field(j, {key}); v && !v->is_null()) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        bad = true;
    }
  };
  text("id", m.ID);
  text("label", m.Label);
  if (const Json* v = field(j, {"context_window"}); v && !v->is_null()) {
    // A float is refused even when it is whole, so 8192.0 fails here although count would take it.
    if (v->is_number_integer())
      m.ContextWindow = v->get<std::int64_t>();
    else
      bad = true;
  }
  flag("vision", m.Vision);
  flag("audio", m.Audio);
  flag("video", m.Video);
  if (bad) return base::Fail(base::Error("model member of the wrong kind"));
  return m;
}

httpclient::Limits ClientLimits() {
  httpclient::Limits l;
  l.timeout = std::chrono::seconds(8);
  // A redirect thus arrives in getJSON as a non-200 status and becomes a statusError, and the key
  // headers are not sent on to the address it names.
  l.follow_redirects = false;
  // Past the list cap, so that the read (not the transfer) refuses an answer that is too long.
  l.max_body_bytes = 2 * kMaxListBytes;
  return l;
}

// The table is built once and never changed, so the returned pointer stays valid for later calls.
// An unknown provider gives nullptr, which the caller must check. The transparent comparator
// allows lookup by string_view without building a string.
const Fetcher* FetcherFor(std::string_view provider) {
  static const std::map<std::string, Fetcher, std::less<>> table = {
      {"deepseek", fetchDeepSeek}, {"openai", fetchOpenAI},   {"anthropic", fetchAnthropic},
      {"google", fetchGoogle},     {"alibaba", fetchAlibaba}, {"moonshot", fetchMoonshot},
      {"minimax", fetchMiniMax},
  };
  auto it = table.find(provider);
  return it == table.end() ? nullptr : &it->second;
}

// Does one GET and parses the answer. Every path after the context is made calls cancel before
// returning, so a new early return must do so too.
base::Result<Json> getJSON(const base::Context& ctx, const httpclient::Limits& client,
                           const std::string& address, const HeaderList& headers) {
  if (!HasPrefix(address, "http://") && !HasPrefix(address, "https://")) {
    return base::Fail(base::Error(std::string(kErrBadAddress)));
  }
  httpclient::Request req;
  req.url = address;
  for (const auto& [k, v] : headers) {
    // A caller's Accept header is skipped in any letter case, so that just the one added below is
    // sent.
    if (base::EqualFoldASCII(k, "Accept")) continue;
    req.headers.emplace_back(k, v);
  }
  req.headers.emplace_back("Accept", "application/json");
  req.limits = client;
  // The request's own deadline as a context too, so that running out of time is told apart
  // from a refused connection whatever the transfer reports.
  auto [rctx, cancel] =
      client.timeout.count() > 0 ? base::WithTimeout(ctx, client.timeout) : base::WithCancel(ctx);
  auto resp = httpclient::Open(rctx, std::move(req));
  if (!resp) {
    auto err = Transport(ctx, rctx, resp.error());
    cancel();
    return base::Fail(err);
  }
  int status = (*resp)->status();
  // Only 200 counts as success. The refusal's body is read up to kDrainBytes and discarded, so the
  // provider's own words do not reach the error text.
  if (status != 200) {
    (void)(*resp)->ReadAtMost(kDrainBytes);
    cancel();
    return base::Fail(base::Error::Typed(statusError{status}, StatusText(status)));
  }
  // The extra byte tells a body of exactly kMaxListBytes, which is accepted, from a longer one,
  // which is refused below instead of being parsed cut short.
  auto body = (*resp)->ReadAtMost(kMaxListBytes + 1);
  if (!body) {
    auto err = Transport(ctx, rctx, body.error());
    cancel();
    return base::Fail(err);
  }
  cancel();
  if (body->size() > kMaxListBytes) return base::Fail(base::Error(std::string(kErrUnreadable)));
  auto j = base::ParseJson(*body);
  if (!j) return base::Fail(base::Error(std::string(kErrUnreadable)));
  return j;
}

HeaderList bearer(std::string_view key) {
  return {{"Authorization", "Bearer " + std::string(key)}};
}

// Anything but an array gives an empty list, and elements that are not objects are dropped, so a
// stray null does not become an entry with an empty id. The elements are copies and outlive j.
std::vector<Json> list(const Json& j) {
  std::vector<Json> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (e.is_object()) out.push_back(e);
  }
  return out;
}

// Follows the names one level at a time and gives nullptr as soon as a step is not an object or
// lacks the name. A member that is present but null yields a pointer to that null. The pointer
// refers into j, so j must outlive it.
const Json* field(const Json& j, std::initializer_list<std::string_view> path) {
  const Json* cur = &j;
  for (auto name : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(name);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Reads a positive whole number from the forms providers may use, with 0 meaning unknown. 131072,
// 131072.0 and " 131072 " as a string all give 131072; -1, 1.5 and 3000000000 give 0, the last
// because it exceeds the 32-bit maximum of 2147483647.
std::int64_t count(const Json* j) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (j == nullptr) return 0;
  std::int64_t v = 0;
  // Unsigned values must be tested first: is_number_integer is true for them too, and a huge one
  // read as int64 could come out wrong.
  if (j->is_number_unsigned()) {
    auto u = j->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(kMax) ? static_cast<std::int64_t>(u) : 0;
  }
  if (j->is_number_integer()) {
    v = j->get<std::int64_t>();
  } else if (j->is_number_float()) {
    double d = j->get<double>();
    // The range is checked before the cast, because converting a double that does not fit the
    // integer type is undefined behaviour.
    if (!std::isfinite(d) || d != std::floor(d) || d <= 0 || d > static_cast<double>(kMax))
      return 0;
    v = static_cast<std::int64_t>(d);
  } else if (j->is_string()) {
    std::string_view s = base::TrimSpace(j->get_ref<const std::string&>());
    if (s.empty()) return 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The parse must use up the whole string, so "128k" gives 0 and not 128.
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
  } else {
    return 0;
  }
  return v > 0 && v <= kMax ? v : 0;
}

std::vector<std::string> strs(const Json* j) {
  std::vector<std::string> out;
  if (j == nullptr || !j->is_array()) return out;
  for (const auto& e : *j) {
    if (e.is_string() && !e.get_ref<const std::string&>().empty())
      out.push_back(e.get<std::string>());
  }
  return out;
}

// Flags are only ever set, so a missing list leaves the model as it was; other kinds, such as
// "text", are ignored.
void applyModalities(Model& m, const Json* kinds) {
  for (const auto& k : strs(kinds)) {
    std::string lower = base::ToLowerASCII(k);
    if (lower == "audio") m.Audio = true;
    if (lower == "image") m.Vision = true;
    if (lower == "video") m.Video = true;
  }
}

// Judges chat use by name alone. The id must start with "gpt-" or with "o" and a digit from 1 to
// 9, and must contain none of the listed words. "o3-mini" passes, "gpt-4o-audio-preview" falls to
// "audio", and ids starting with "gpt-6" are refused outright.
bool openAIChat(std::string_view id) {
  std::string s = base::ToLowerASCII(id);
  bool family =
      HasPrefix(s, "gpt-") || (s.size() >= 2 && s[0] == 'o' && s[1] >= '1' && s[1] <= '9');
  if (!family || HasPrefix(s, "gpt-6")) return false;
  for (std::string_view bad :
       {"image", "realtime", "audio", "transcribe", "tts", "search", "embedding", "moderation",
        "live", "-pro", "codex", "computer", "instruct"}) {
    if (s.find(bad) != std::string::npos) return false;
  }
  return true;
}

// The model must offer generateContent, start with "gemini-" and contain none of the listed words.
// With that method, "gemini-2.5-flash" passes and "gemini-2.5-flash-image" does not. An empty
// method list refuses every id.
bool googleChat(std::string_view id, const std::vector<std::string>& methods) {
  if (!ContainsFold(methods, "generateContent")) return false;
  std::string s = base::ToLowerASCII(id);
  if (!HasPrefix(s, "gemini-")) return false;
  for (std::string_view bad :
       {"embedding", "image", "tts", "live", "robotics", "transcribe", "translate", "omni",
        "nano-banana", "native-audio", "computer-use", "aqa"}) {
    if (s.find(bad) != std::string::npos) return false;
  }
  return true;
}

}  // namespace dovrik::discovery
