#include "model/entry.h"

#include <charconv>
#include <optional>

#include "base/gojson.h"
#include "base/utf8.h"

namespace dovrik::model {

using base::OrderedJson;

void to_json(OrderedJson& j, const Entry& e) {
  // Parsed before j is touched: a payload that is not JSON throws here, and Marshal reports it.
  OrderedJson payload;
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
  in("id", e.id)("task_id", e.task_id)("turn", e.turn)("lane", e.lane)("type", e.type)("at",
                                                                                       e.at);
  if (j.is_object()) {
    auto it = j.find("payload");
    if (it != j.end()) {
      auto enc = base::EncodeGo(*it);
      if (!enc) throw base::JsonTypeError(enc.error().message());
      e.payload = std::move(*enc);
    }
  }
}

bool AppendEntry(std::string& out, const Entry& e) {
  std::size_t mark = out.size();
  base::JsonWriter w(out);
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
  explicit EntryScanner(std::string_view s) : s_(s) {}

  base::Result<Entry> Decode() {
    Entry e;
    Space();
    if (!Eat('{')) return Bad("expected an object");
    Space();
    if (Eat('}')) return Finish(e);
    while (true) {
      Space();
      std::string key;
      if (!String(&key)) return Bad("expected a key");
      Space();
      if (!Eat(':')) return Bad("expected ':'");
      Space();
      if (auto st = Member(key, e); !st) return base::Fail(st.error());
      Space();
      if (Eat(',')) continue;
      if (Eat('}')) break;
      return Bad("expected ',' or '}'");
    }
    return Finish(e);
  }

 private:
  base::Result<Entry> Finish(Entry& e) {
    Space();
    if (i_ != s_.size()) return Bad("text after the object");
    return std::move(e);
  }

  static bool Is(std::string_view key, std::string_view name) {
    if (key.size() != name.size()) return false;
    for (std::size_t k = 0; k < key.size(); ++k) {
      char c = key[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != name[k]) return false;
    }
    return true;
  }

  base::Status Member(const std::string& key, Entry& e) {
    std::string* text = nullptr;
    if (Is(key, "id")) text = &e.id;
    else if (Is(key, "task_id")) text = &e.task_id;
    else if (Is(key, "lane")) text = &e.lane;
    else if (Is(key, "type")) text = &e.type;
    if (text != nullptr) {
      if (Null()) return base::Ok();
      if (!String(text)) return TypeError(key, "string");
      return base::Ok();
    }
    if (Is(key, "turn")) {
      if (Null()) return base::Ok();
      std::size_t start = i_;
      if (!SkipValue()) return BadStatus("invalid value");
      auto parsed = ParseInt(s_.substr(start, i_ - start));
      if (!parsed) return TypeError(key, "int64");
      e.turn = *parsed;
      return base::Ok();
    }
    if (Is(key, "at")) {
      if (Null()) return base::Ok();
      std::string at;
      if (!String(&at)) return TypeError(key, "time");
      auto t = Time::Parse(at);
      if (!t) return base::Fail(t.error());
      e.at = *t;
      return base::Ok();
    }
    std::size_t start = i_;
    if (!SkipValue()) return BadStatus("invalid value");
    if (Is(key, "payload")) {
      e.payload.clear();
      base::AppendCompactGo(e.payload, s_.substr(start, i_ - start));
    }
    return base::Ok();
  }

  static std::optional<std::int64_t> ParseInt(std::string_view v) {
    std::int64_t out = 0;
    auto res = std::from_chars(v.data(), v.data() + v.size(), out);
    if (res.ec != std::errc() || res.ptr != v.data() + v.size()) return std::nullopt;
    return out;
  }

  base::Result<Entry> Bad(const char* what) {
    return base::Fail(base::Errorf("invalid JSON at byte {}: {}", i_, what));
  }
  base::Status BadStatus(const char* what) {
    return base::Fail(base::Errorf("invalid JSON at byte {}: {}", i_, what));
  }
  base::Status TypeError(std::string_view key, std::string_view want) {
    return base::Fail(
        base::Errorf("json: cannot unmarshal value into field Entry.{} of type {}", key, want));
  }

  void Space() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool Null() { return Word("null"); }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool Hex4(char32_t& out) {
    if (i_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      int h = Hex(s_[i_ + k]);
      if (h < 0) return false;
      out = (out << 4) | static_cast<char32_t>(h);
    }
    i_ += 4;
    return true;
  }

  // A string literal; its decoded text goes to out unless out is null.
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    if (out) out->clear();
    std::size_t run = i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        if (out) out->append(s_.data() + run, i_ - run);
        ++i_;
        // Invalid bytes read as U+FFFD, as the standard decoder reads them.
        if (out && !base::ValidUTF8(*out)) *out = base::ToValidUTF8(*out);
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        ++i_;
        continue;
      }
      if (out) out->append(s_.data() + run, i_ - run);
      ++i_;
      if (i_ >= s_.size()) return false;
      char esc = s_[i_++];
      char32_t r = 0;
      switch (esc) {
        case '"': r = '"'; break;
        case '\\': r = '\\'; break;
        case '/': r = '/'; break;
        case 'b': r = '\b'; break;
        case 'f': r = '\f'; break;
        case 'n': r = '\n'; break;
        case 'r': r = '\r'; break;
        case 't': r = '\t'; break;
        case 'u': {
          if (!Hex4(r)) return false;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate pairs with a following low one; alone it becomes U+FFFD.
            std::size_t save = i_;
            char32_t lo = 0;
            if (Word("\\u") && Hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = save;
              r = 0xFFFD;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = 0xFFFD;
          }
          break;
        }
        default:
          return false;
      }
      if (out) base::AppendRune(*out, r);
      run = i_;
    }
    return false;
  }

  bool Number() {
    std::size_t start = i_;
    Eat('-');
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return false;
    }
    if (Eat('.')) {
      std::size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == d) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!Eat('+')) Eat('-');
      std::size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == d) return false;
    }
    return i_ > start;
  }

  bool SkipValue(int depth = 0) {
    if (depth > 1000) return false;
    Space();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') return String(nullptr);
    if (c == '{') {
      ++i_;
      Space();
      if (Eat('}')) return true;
      while (true) {
        Space();
        if (!String(nullptr)) return false;
        Space();
        if (!Eat(':')) return false;
        if (!SkipValue(depth + 1)) return false;
        Space();
        if (Eat(',')) continue;
        return Eat('}');
      }
    }
    if (c == '[') {
      ++i_;
      Space();
      if (Eat(']')) return true;
      while (true) {
        if (!SkipValue(depth + 1)) return false;
        Space();
        if (Eat(',')) continue;
        return Eat(']');
      }
    }
    if (c == 't') return Word("true");
    if (c == 'f') return Word("false");
    if (c == 'n') return Word("null");
    return Number();
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

base::Result<Entry> DecodeEntry(std::string_view text) { return EntryScanner(text).Decode(); }

base::Result<Entry> NewEntryRaw(std::string task_id, std::int64_t turn, Lane lane, EntryType type,
                                std::string encoded_payload, Time at) {
  std::string payload;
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
