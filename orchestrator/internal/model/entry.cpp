/*
 * Turns a log entry into JSON and back by two routes. to_json and from_json go through a JSON
 * tree, while AppendEntry and EntryScanner work on the text directly and build none. On both
 * routes the payload stays encoded text: NewEntryRaw compacts it, AppendEntry checks it while
 * writing, and the scanner compacts it again on the way in. The two writers must keep the same
 * keys in the same order, with the payload last.
 */
#include "model/entry.h"

#include <charconv>
#include <optional>

#include "base/json.h"
#include "base/jsonscan.h"
#include "base/utf8.h"

namespace dovrik::model {

using base::OrderedJson;

void to_json(OrderedJson& j, const Entry& e) {
  // Parsed before j is touched: a payload that is not JSON throws here, and Marshal reports it.
  OrderedJson payload;
  // Empty text is not JSON and would make parse throw, so an entry without a payload skips this.
  if (!e.payload.empty()) payload = OrderedJson::parse(e.payload);
  base::JsonOut o(j);
  o.Always("id", e.id)
      .Always("task_id", e.task_id)
      .Always("turn", e.turn)
      .Always("lane", e.lane)
      .Always("type", e.type)
      .Always("at", e.at);
  if (!e.payload.empty()) j["payload"] = std::move(payload);
}

void from_json(const OrderedJson& j, Entry& e) {
  base::JsonIn in(j, "Entry");
  in("id", e.id)("task_id", e.task_id)("turn", e.turn)("lane", e.lane)("type", e.type)("at", e.at);
  if (j.is_object()) {
    auto it = j.find("payload");
    if (it != j.end()) {
      // A payload of null counts as present and is kept as the text "null", so it is written back;
      // only a missing key leaves e.payload alone.
      auto enc = base::EncodeGo(*it);
      if (!enc) return base::JsonReportError(enc.error());
      e.payload = std::move(*enc);
    }
  }
}

namespace {
// Everything but the payload and the closing brace.
void AppendEntryHead(base::JsonWriter& w, const Entry& e) {
  w.BeginObject();
  w.Key("id");
  w.String(e.id);
  w.Key("task_id");
  w.String(e.task_id);
  w.Key("turn");
  w.Int(e.turn);
  w.Key("lane");
  w.String(e.lane);
  w.Key("type");
  w.String(e.type);
  w.Key("at");
  w.String(e.at.Format());
}
}  // namespace

// The payload goes straight to out and not through the writer, so the comma, the key and the
// closing brace are added by hand. Nothing here checks the payload: text that is not JSON would
// spoil the line.
void AppendDecodedEntry(std::string& out, const Entry& e) {
  base::JsonWriter w(out);
  AppendEntryHead(w, e);
  if (!e.payload.empty()) out.append(",\"payload\":").append(e.payload);
  out.push_back('}');
}

bool AppendEntry(std::string& out, const Entry& e) {
  // out may already hold other entries. On failure it is cut back to this length, so if 100 bytes
  // were there before, 100 remain.
  std::size_t mark = out.size();
  base::JsonWriter w(out);
  AppendEntryHead(w, e);
  if (!e.payload.empty()) {
    w.Key("payload");
    w.Raw(e.payload);
  }
  w.EndObject();
  if (!w.Ok()) {
    out.resize(mark);
    return false;
  }
  return true;
}

base::Result<std::string> EncodeEntry(const Entry& e) {
  std::string out;
  if (!AppendEntry(out, e)) {
    // AppendEntry reports only that it failed, so the payload is compacted once more to learn the
    // cause. The general message covers a payload that passes this second check.
    auto check = base::CompactGo(e.payload);
    return base::Fail(check ? base::Error("json: invalid entry") : check.error());
  }
  return out;
}

namespace {

// A reader of one entry's JSON text that keeps the payload as its raw text. Loading a long
// history decodes every line, so this avoids building a tree per line; it checks the grammar as
// strictly as a full parser does.
class EntryScanner {
 public:
  explicit EntryScanner(std::string_view s, bool ids_only = false) : sc_(s), ids_only_(ids_only) {}

  base::Result<Entry> Decode() {
    Entry e;
    sc_.Space();
    if (!sc_.Eat('{')) return Bad("expected an object");
    sc_.Space();
    // No member is required: "{}" decodes to an entry with default fields.
    if (sc_.Eat('}')) return Finish(e);
    while (true) {
      sc_.Space();
      std::string key;
      if (!sc_.String(&key)) return Bad("expected a key");
      sc_.Space();
      if (!sc_.Eat(':')) return Bad("expected ':'");
      sc_.Space();
      if (auto st = Member(key, e); !st) return base::Fail(st.error());
      sc_.Space();
      // After a comma the loop insists on another key, so a trailing comma as in {"turn":1,} is an
      // error.
      if (sc_.Eat(',')) continue;
      if (sc_.Eat('}')) break;
      return Bad("expected ',' or '}'");
    }
    return Finish(e);
  }

 private:
  base::Result<Entry> Finish(Entry& e) {
    sc_.Space();
    if (!sc_.AtEnd()) return Bad("text after the object");
    // e is a reference here, so without the move the whole entry would be copied.
    return std::move(e);
  }

  static bool Is(std::string_view key, std::string_view name) {
    return base::EqualFoldASCII(key, name);
  }

  // Reads one value, with the scanner standing at its first character. A null leaves the field as
  // it was, and a key that is not known has its value checked and dropped.
  base::Status Member(const std::string& key, Entry& e) {
    std::string* text = nullptr;
    if (Is(key, "id"))
      text = &e.id;
    else if (Is(key, "task_id"))
      text = &e.task_id;
    else if (Is(key, "lane"))
      text = &e.lane;
    else if (Is(key, "type"))
      text = &e.type;
    // Checking only: lane and type are read as strings but not kept.
    if (ids_only_ && (text == &e.lane || text == &e.type)) text = &scratch_;
    if (text != nullptr) {
      if (sc_.Null()) return base::Ok();
      if (!sc_.String(text)) return TypeError(key, "string");
      return base::Ok();
    }
    if (Is(key, "turn")) {
      if (sc_.Null()) return base::Ok();
      // The value is first passed over as JSON of whatever kind and then parsed as a whole, so 1.5
      // or "1" is valid JSON but gives a type error.
      std::size_t start = sc_.Pos();
      if (!sc_.SkipValue()) return BadStatus("invalid value");
      auto parsed = ParseInt(sc_.Text().substr(start, sc_.Pos() - start));
      if (!parsed) return TypeError(key, "int64");
      e.turn = *parsed;
      return base::Ok();
    }
    if (Is(key, "at")) {
      if (sc_.Null()) return base::Ok();
      std::string at;
      if (!sc_.String(&at)) return TypeError(key, "time");
      auto t = Time::Parse(at);
      if (!t) return base::Fail(t.error());
      e.at = *t;
      return base::Ok();
    }
    // The value must be skipped first: that both checks it and finds where it ends. With ids_only_
    // a payload is still checked but not stored.
    std::size_t start = sc_.Pos();
    if (!sc_.SkipValue()) return BadStatus("invalid value");
    if (Is(key, "payload") && !ids_only_) {
      // The compacted text is appended, so a repeated payload key would otherwise leave two values
      // run together.
      e.payload.clear();
      base::AppendCompactGo(e.payload, sc_.Text().substr(start, sc_.Pos() - start));
    }
    return base::Ok();
  }

  // The whole text must be used up and fit 64 bits: "1e3" stops after the 1 and
  // 9223372036854775808 is out of range, so both give nullopt.
  static std::optional<std::int64_t> ParseInt(std::string_view v) {
    std::int64_t out = 0;
    auto res = std::from_chars(v.data(), v.data() + v.size(), out);
    if (res.ec != std::errc() || res.ptr != v.data() + v.size()) return std::nullopt;
    return out;
  }

  base::Result<Entry> Bad(const char* what) {
    return base::Fail(base::Errorf("invalid JSON at byte {}: {}", sc_.Pos(), what));
  }
  base::Status BadStatus(const char* what) {
    return base::Fail(base::Errorf("invalid JSON at byte {}: {}", sc_.Pos(), what));
  }
  base::Status TypeError(std::string_view key, std::string_view want) {
    return base::Fail(
        base::Errorf("json: cannot unmarshal value into field Entry.{} of type {}", key, want));
  }

  base::JsonScanner sc_;
  bool ids_only_;
  std::string scratch_;
};

}  // namespace

base::Result<Entry> DecodeEntry(std::string_view text) { return EntryScanner(text).Decode(); }

base::Status CheckEntry(std::string_view text, std::string& id, std::string& task_id) {
  auto e = EntryScanner(text, /*ids_only=*/true).Decode();
  if (!e) return base::Fail(e.error());
  // Reached only after a full decode, so a failure leaves the caller's id and task_id untouched.
  id = std::move(e->id);
  task_id = std::move(e->task_id);
  return base::Ok();
}

base::Result<Entry> NewEntryRaw(std::string task_id, std::int64_t turn, Lane lane, EntryType type,
                                std::string encoded_payload, Time at) {
  std::string payload;
  // Empty means no payload and is not an error. Other text is brought to compact form, and bad
  // JSON fails before an id is made.
  if (!encoded_payload.empty()) {
    auto compact = base::CompactGo(encoded_payload);
    if (!compact) return base::Fail(base::Wrapf(compact.error(), "marshal {} payload", type));
    payload = std::move(*compact);
  }
  Entry e;
  e.id = NewID();
  e.task_id = std::move(task_id);
  e.turn = turn;
  e.lane = std::move(lane);
  e.type = std::move(type);
  e.at = at;
  e.payload = std::move(payload);
  return e;
}

}  // namespace dovrik::model
