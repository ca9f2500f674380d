/*
 * Finds out which models a provider key can list, reduces the raw listing to a bounded record, and
 * keeps one record per provider in memory and in a JSON file. Refresh drives a check: it takes a
 * generation number, lets check fetch and fold the listing without holding a lock, stores the
 * outcome if that number is still current, then writes the file through save. Prune moves the
 * numbers on, so a check that was running when its key went away cannot bring the record back.
 * Load replaces the whole in-memory map, so it belongs before the first Refresh. Offered and Views
 * work on a Results map passed in and need no lock.
 */
#include "discovery/store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.h"
#include "base/utf8.h"
#include "config/catalog.h"
#include "logging/log.h"

namespace dovrik::discovery {
namespace {

using base::Json;

// A cache holds at most 8 providers of 2,000 ids and 300 models: far below this.
constexpr std::size_t kMaxCacheBytes = 16u << 20;
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Empty input is rejected, and so is anything but ASCII digits, which lets realMonthDay call
// std::stoi without it throwing on a non-number.
bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts 1 to 128 bytes of ASCII that start with a letter or digit: "org/model" passes,
// "-leading" and "has space" do not.
bool ValidID(std::string_view id) {
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (id.empty() || id.size() > 128 || !alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && std::string_view("._:/@+-").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Every catalog id and every retired id is already known to the program.
bool InCatalog(std::string_view id) {
  for (const auto& p : config::Catalog()) {
    for (const auto& m : p.models) {
      if (m.id == id) return true;
    }
  }
  // A retired id maps to a different current id, so a changed result marks the id as known.
  return config::CanonicalModelID(id) != id;
}

// The caller's context ended (cancelled, or its own deadline passed).
bool Ended(const base::Context& ctx) { return ctx.Err().has_value(); }

}  // namespace

// ---- records ----

base::OrderedJson ToJSON(const Result& r) {
  base::OrderedJson j;
  j["status"] = r.Status;
  // An unset time is written as the zero time, which ResultFromJSON turns back into unset, so the
  // record survives a round trip.
  j["checked_at"] = r.CheckedAt ? base::FormatRFC3339NanoUTC(*r.CheckedAt) : std::string(kZeroTime);
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.IDs.empty()) j["ids"] = r.IDs;
  if (!r.Models.empty()) {
    base::OrderedJson models = base::OrderedJson::array();
    for (const auto& m : r.Models) models.push_back(ToJSON(m));
    j["models"] = std::move(models);
  }
  if (r.Partial) j["partial"] = true;
  return j;
}

// A member that is absent or null keeps its default. A member of the wrong kind fails the whole
// record, and Load then gives up the whole file.
base::Result<Result> ResultFromJSON(const Json& j) {
  if (!j.is_object()) return base::Fail(base::Error("result is not an object"));
  Result r;
  auto wrong = [](std::string_view key) {
    return base::Fail(base::Errorf("result member {} has the wrong kind", key));
  };
  for (auto [key, out] : {std::pair{"status", &r.Status}, std::pair{"error", &r.Error}}) {
    if (const Json* v = field(j, {key}); v && !v->is_null()) {
      if (!v->is_string()) return wrong(key);
      *out = v->get<std::string>();
    }
  }
  if (const Json* v = field(j, {"checked_at"}); v && !v->is_null()) {
    if (!v->is_string()) return wrong("checked_at");
    // Go's zero time (year 1) is out of our clock's range: it reads as "never checked".
    if (v->get_ref<const std::string&>() != kZeroTime) {
      auto t = base::ParseRFC3339(v->get<std::string>());
      if (!t) return base::Fail(base::Wrapf(t.error(), "checked_at"));
      r.CheckedAt = *t;
    }
  }
  if (const Json* v = field(j, {"ids"}); v && !v->is_null()) {
    if (!v->is_array()) return wrong("ids");
    for (const auto& id : *v) {
      if (!id.is_string()) return wrong("ids");
      r.IDs.push_back(id.get<std::string>());
    }
  }
  if (const Json* v = field(j, {"models"}); v && !v->is_null()) {
    if (!v->is_array()) return wrong("models");
    for (const auto& m : *v) {
      auto model = ModelFromJSON(m);
      if (!model) return base::Fail(model.error());
      r.Models.push_back(std::move(*model));
    }
  }
  if (const Json* v = field(j, {"partial"}); v && !v->is_null()) {
    if (!v->is_boolean()) return wrong("partial");
    r.Partial = v->get<bool>();
  }
  return r;
}

// Status and count are written even when they are "" and 0; the other members appear only when
// they hold something.
base::OrderedJson ToJSON(const View& v) {
  base::OrderedJson j;
  j["status"] = v.Status;
  if (!v.CheckedAt.empty()) j["checked_at"] = v.CheckedAt;
  if (!v.Error.empty()) j["error"] = v.Error;
  j["count"] = v.Count;
  if (!v.Extra.empty()) {
    base::OrderedJson extra = base::OrderedJson::array();
    for (const auto& m : v.Extra) extra.push_back(ToJSON(m));
    j["extra"] = std::move(extra);
  }
  if (!v.Missing.empty()) j["missing"] = v.Missing;
  return j;
}

base::OrderedJson ToJSON(const Offer& o) {
  base::OrderedJson j;
  j["provider"] = o.Provider;
  // items() only refers to its object, so the model needs a name that outlives the loop below.
  base::OrderedJson model = ToJSON(o.model);
  for (auto& [k, v] : model.items()) j[k] = v;
  return j;
}

std::string FormatCheckedAt(base::SystemTime t) {
  // Whole seconds: the fraction of the nanosecond form drops away.
  return base::FormatRFC3339NanoUTC(std::chrono::floor<std::chrono::seconds>(t));
}

// ---- folding ----

bool realMonthDay(std::string_view month, std::string_view day) {
  // Month and day are checked separately, 1 to 12 and 1 to 31, without matching the day to the
  // month. The digit check has to come before std::stoi.
  if (!IsDigits(month) || !IsDigits(day)) return false;
  int m = std::stoi(std::string(month)), d = std::stoi(std::string(day));
  return m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

// Returns the id without its trailing date, or "" when it does not end in one. "gpt-4o-20240513"
// gives "gpt-4o"; "m-20261232" gives "" because there is no day 32.
std::string snapshotBase(std::string_view id) {
  // "<family>-YYYY-MM-DD"
  if (id.size() > 11) {
    // The size check above keeps substr in range and leaves at least one byte of family. In
    // "claude-x-2026-02-28" (19 bytes) the tail starts at 8, which leaves "claude-x".
    std::string_view tail = id.substr(id.size() - 11);
    if (tail[0] == '-' && IsDigits(tail.substr(1, 4)) && tail[5] == '-' &&
        IsDigits(tail.substr(6, 2)) && tail[8] == '-' && IsDigits(tail.substr(9, 2)) &&
        realMonthDay(tail.substr(6, 2), tail.substr(9, 2))) {
      return std::string(id.substr(0, id.size() - 11));
    }
  }
  // "<family>-[YYYY]MMDD": the digits after the last "-", eight or four of them.
  std::size_t dash = id.rfind('-');
  // A dash at position 0 would leave an empty family, so "-0101" is no snapshot.
  if (dash != std::string_view::npos && dash > 0) {
    std::string_view digits = id.substr(dash + 1);
    if (IsDigits(digits) && (digits.size() == 4 || digits.size() == 8)) {
      // In both lengths the last four digits are the month and day; the year of the longer form is
      // not checked.
      std::string_view md = digits.substr(digits.size() - 4);
      if (realMonthDay(md.substr(0, 2), md.substr(2, 2))) return std::string(id.substr(0, dash));
    }
  }
  return "";
}

std::string cleanLabel(std::string_view label) {
  std::vector<std::string> pieces;
  std::string cur;
  for (std::size_t i = 0; i < label.size();) {
    std::size_t len = 0;
    char32_t r = base::DecodeRune(label, i, len);
    i += len;
    if (base::IsSpace(r)) {
      if (!cur.empty()) pieces.push_back(std::move(cur));
      // cur has just been moved from, so its content is unspecified until it is cleared.
      cur.clear();
      continue;
    }
    // An unprintable rune vanishes without splitting the word around it, while a space of any kind
    // ends the piece.
    if (base::IsPrint(r)) base::AppendRune(cur, r);
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  std::string joined;
  for (const auto& p : pieces) {
    if (!joined.empty()) joined += ' ';
    joined += p;
  }
  std::string cut(base::CutRunes(joined, 80));
  // The cut can fall right after a joining space: 79 letters, a space and another word would leave
  // that space at the end.
  return std::string(base::TrimSpace(cut));
}

// Works in two passes, because a family may be listed after its snapshot: the first pass cleans
// and collects, the second can then ask whether a family is present anywhere in the listing.
Result fold(const std::vector<entry>& entries, bool partial) {
  Result r;
  r.Status = kStatusOK;
  r.Partial = partial;
  std::unordered_set<std::string> seen;
  std::vector<Model> candidates;
  for (const auto& e : entries) {
    const std::string& id = e.model.ID;
    // The first entry with a given id wins; later duplicates are dropped along with their label
    // and context window.
    if (!ValidID(id) || !seen.insert(id).second) continue;
    if (r.IDs.size() >= kMaxIDs) {
      // The entry is not skipped here: past the id cap it can still become a chat candidate, so
      // Models may hold an id that IDs lacks.
      r.Partial = true;
    } else {
      r.IDs.push_back(id);
    }
    // Ids with "/" or ":" stay in IDs but are kept out of Models.
    if (e.chat && id.find_first_of("/:") == std::string::npos) {
      Model m = e.model;
      m.Label = cleanLabel(m.Label);
      // 0 stands for an unknown window; values outside 1 to 100,000,000 are treated as unknown.
      if (m.ContextWindow < 1 || m.ContextWindow > 100'000'000) m.ContextWindow = 0;
      candidates.push_back(std::move(m));
    }
  }
  std::unordered_set<std::string> listed;
  for (const auto& c : candidates) listed.insert(c.ID);
  for (const auto& c : candidates) {
    std::string family = snapshotBase(c.ID);
    // Only chat candidates count as listed here, so a snapshot whose family is listed as a
    // non-chat entry is kept unless the catalog knows that family.
    if (!family.empty() && (listed.contains(family) || InCatalog(family))) continue;
    // The cap applies in listing order, before the sort: the first 300 models listed survive, not
    // the 300 lowest ids.
    if (r.Models.size() >= kMaxModels) {
      r.Partial = true;
      break;
    }
    r.Models.push_back(c);
  }
  std::stable_sort(r.Models.begin(), r.Models.end(),
                   [](const Model& a, const Model& b) { return a.ID < b.ID; });
  return r;
}

std::vector<std::string> missing(const std::vector<std::string>& listed,
                                 std::string_view provider) {
  // A key may list a model under its retired id (or a snapshot of it) while the provider serves
  // the current id as well: that model is listed, not missing.
  std::unordered_set<std::string> have;
  for (const auto& id : listed) {
    have.insert(id);
    have.insert(config::CanonicalModelID(id));
    // Four spellings are entered for each dated id. "deepseek-v4-flash-2026-03-01" yields the
    // family "deepseek-v4-flash" and, through the retired id, "deepseek-flash", so that catalog
    // model counts as listed.
    if (auto family = snapshotBase(id); !family.empty()) {
      have.insert(family);
      have.insert(config::CanonicalModelID(family));
    }
  }
  std::vector<std::string> out;
  const auto* p = config::CatalogProviderByID(provider);
  if (p == nullptr) return out;
  for (const auto& m : p->models) {
    if (!have.contains(m.id)) out.push_back(m.id);
  }
  return out;
}

// Turns each outcome into a Result instead of an error: no fetcher gives unsupported, a failed
// fetch gives failed with its message. CheckedAt stays unset; Refresh stamps it.
Result check(const base::Context& ctx, const httpclient::Limits& client,
             std::chrono::milliseconds timeout, std::string_view provider, std::string_view base,
             std::string_view key) {
  const Fetcher* fetch = FetcherFor(provider);
  if (fetch == nullptr) return Result{.Status = std::string(kStatusUnsupported)};
  // The time limit hangs under the caller's context, so whichever ends first stops the fetch.
  auto [cctx, cancel] = base::WithTimeout(ctx, timeout);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  auto listing = (*fetch)(cctx, client, base, key);
  cancel();
  if (!listing) {
    return Result{.Status = std::string(kStatusFailed), .Error = listing.error().message()};
  }
  Result r = fold(listing->entries, listing->partial);
  // A listing whose ids were all rejected counts as a failure; as an ok result it would offer
  // nothing and explain nothing.
  if (r.IDs.empty()) {
    return Result{.Status = std::string(kStatusFailed), .Error = std::string(kErrEmptyList)};
  }
  return r;
}

// ---- offers and views ----

std::vector<Offer> Offered(const Results& results, const Keyed& keyed) {
  std::vector<Offer> out;
  // Shared across providers, so a model that several keys can list is offered once, by the first
  // provider in catalog order.
  std::unordered_set<std::string> taken;
  for (const auto& p : config::Catalog()) {
    if (!keyed.contains(p.id)) continue;
    auto it = results.find(p.id);
    if (it == results.end() || it->second.Status != kStatusOK) continue;
    for (const auto& m : it->second.Models) {
      if (InCatalog(m.ID) || !taken.insert(m.ID).second) continue;
      out.push_back({p.id, m});
    }
  }
  return out;
}

std::map<std::string, View> Views(const Results& results, const Keyed& keyed) {
  std::map<std::string, std::vector<Model>> extra;
  // Offers are worked out over all keyed providers at once, before the views are built; doing it
  // per provider would show a shared model under each of them.
  for (auto& o : Offered(results, keyed)) extra[o.Provider].push_back(std::move(o.model));
  std::map<std::string, View> out;
  for (const auto& p : config::Catalog()) {
    if (!keyed.contains(p.id)) continue;
    View v;
    auto it = results.find(p.id);
    if (it == results.end()) {
      // "" tells a provider that can be checked but has no result yet from one that has no
      // fetcher.
      v.Status = FetcherFor(p.id) == nullptr ? std::string(kStatusUnsupported) : "";
      out[p.id] = std::move(v);
      continue;
    }
    const Result& r = it->second;
    v.Status = r.Status;
    v.Error = r.Error;
    if (r.CheckedAt) v.CheckedAt = FormatCheckedAt(*r.CheckedAt);
    if (r.Status == kStatusOK) {
      v.Count = static_cast<std::int64_t>(r.Models.size());
      v.Extra = extra[p.id];
      // A cut-off listing cannot prove that a model is absent, so partial results report nothing
      // missing.
      if (!r.Partial && !r.IDs.empty()) v.Missing = missing(r.IDs, p.id);
    }
    out[p.id] = std::move(v);
  }
  return out;
}

// ---- the store ----

Store::Store(const std::filesystem::path& config_dir)
    : client_(ClientLimits()), now_([] { return std::chrono::system_clock::now(); }) {
  // With no directory path_ stays empty, which turns Load and save into no-ops.
  if (!config_dir.empty()) path_ = config_dir / kCacheFile;
}

void Store::Load() {
  if (path_.empty()) return;
  auto text = base::ReadFileLimited(path_, kMaxCacheBytes);
  if (!text) return;
  // Records are gathered here and moved into results_ only after the whole file decoded, so a bad
  // file leaves the store as it was.
  Results loaded;
  auto decode = [&]() -> base::Status {
    auto j = base::ParseJson(*text);
    if (!j) return base::Fail(j.error());
    if (!j->is_object()) return base::Fail(base::Error("cache is not a JSON object"));
    const Json* providers = field(*j, {"providers"});
    if (providers == nullptr || providers->is_null()) return base::Ok();
    if (!providers->is_object()) return base::Fail(base::Error("\"providers\" is not an object"));
    for (const auto& [id, value] : providers->items()) {
      auto r = ResultFromJSON(value);
      if (!r) return base::Fail(base::Wrapf(r.error(), "{}", id));
      // Providers that are not in the catalog are dropped, but only after decoding: a malformed
      // record under an unknown id still rejects the file.
      if (config::CatalogProviderByID(id) != nullptr) loaded[id] = std::move(*r);
    }
    return base::Ok();
  };
  if (auto st = decode(); !st) {
    logging::Printf("discovery: 캐시를 읽지 못해 비운다: {}", st.error().message());
    return;
  }
  std::lock_guard lock(mu_);
  results_ = std::move(loaded);
}

Results Store::Snapshot() const {
  std::lock_guard lock(mu_);
  return results_;
}

// A failed check is stale at once, whatever its age. An ok or unsupported one lasts 24 hours, and
// at exactly 24 hours it is still fresh. The clock runs with mu_ held, so it must not call back
// into the store.
bool Store::Stale(std::string_view provider) const {
  std::lock_guard lock(mu_);
  auto it = results_.find(std::string(provider));
  if (it == results_.end() || it->second.Status == kStatusFailed) return true;
  if (!it->second.CheckedAt) return true;
  return now_() - *it->second.CheckedAt > std::chrono::hours(24);
}

void Store::Prune(const Keyed& keyed) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    for (auto it = results_.begin(); it != results_.end();) {
      if (!keyed.contains(it->first)) {
        it = results_.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
    // Raising the number disowns a check in flight: one that took 1 finds 2 when it returns and is
    // discarded. The entry is kept, not erased, because a counter restarted at 1 could match that
    // old check again.
    for (auto& [id, gen] : generations_) {
      if (!keyed.contains(id)) ++gen;
    }
  }
  // save takes mu_ again through Snapshot, so calling it inside the locked block would deadlock.
  if (removed) save();
}

Result Store::Refresh(const base::Context& ctx, const std::string& provider, std::string_view base,
                      std::string_view key) {
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    // A second Refresh of the same provider raises the number too, so of two overlapping checks
    // only the later started one can be stored.
    gen = ++generations_[provider];
  }
  // No lock is held during the network call, so Snapshot, Stale and Prune stay usable while it
  // runs.
  Result r = check(ctx, client_, check_timeout_, provider, base, key);
  r.CheckedAt = now_();
  // This looks at the caller's context only. When the check's own time limit runs out, the
  // caller's context is still alive and the failure is stored; a cancelled check leaves the
  // earlier record in place.
  if (Ended(ctx)) {
    logging::Printf("discovery: {} 확인 중단 — 이전 결과를 둔다", provider);
    return r;
  }
  bool current = false;
  {
    std::lock_guard lock(mu_);
    if (generations_[provider] == gen) {
      results_[provider] = r;
      current = true;
    }
  }
  if (!current) {
    logging::Printf("discovery: {} 확인 결과를 버린다 — 그사이 새 확인이나 키 삭제가 있었다",
                    provider);
    return r;
  }
  save();
  if (r.Status == kStatusFailed) {
    logging::Printf("discovery: {} 확인 실패 — {}", provider, r.Error);
  } else {
    logging::Printf("discovery: {} {} — id {}개, chat {}개", provider, r.Status, r.IDs.size(),
                    r.Models.size());
  }
  return r;
}

void Store::RefreshAll(const base::Context& ctx, const std::vector<std::string>& providers,
                       const std::function<std::string(const std::string&)>& key_of,
                       const std::function<std::string(const std::string&)>& base_of) {
  // The jthreads join when this vector is destroyed, so the call blocks until the last check is
  // done and the reference to ctx stays valid throughout.
  std::vector<std::jthread> tasks;
  for (const auto& p : providers) {
    // key_of and base_of run on the calling thread, one provider at a time; an empty key skips the
    // provider.
    std::string key = key_of(p);
    if (key.empty()) continue;
    std::string base = base_of(p);
    // Refresh takes string views of base and key, so the closure owns both strings for as long as
    // the thread runs.
    tasks.emplace_back([this, &ctx, p, base = std::move(base), key = std::move(key)] {
      Refresh(ctx, p, base, key);
    });
  }
}

void Store::save() {
  if (path_.empty()) return;
  // Taken before the snapshot, so that writers queue up and each writes the state as of its turn.
  // With the copy made first, a slow writer could put an older state over a newer one. The order
  // is saveMu_, then mu_.
  std::lock_guard save_lock(saveMu_);
  Results copy = Snapshot();
  base::OrderedJson providers = base::OrderedJson::object();
  for (const auto& [id, r] : copy) providers[id] = ToJSON(r);  // std::map: ascending byte order
  base::OrderedJson doc;
  doc["providers"] = std::move(providers);
  std::string text = base::IndentGo(base::DumpCompact(doc));
  // A failed write is only logged: the results stay in memory, and the next save writes them all
  // again.
  if (auto st = base::WriteFileAtomic(path_, text, 0600); !st) {
    logging::Printf("discovery: 캐시 저장 실패: {}", st.error().message());
  }
}

}  // namespace dovrik::discovery
