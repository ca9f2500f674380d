// JSON in and out, one path for all of it.
//
// Writer: every stored and sent JSON text comes out of JsonWriter, in exactly the forms Go's
// encoding/json produces: compact, '<' '>' '&' U+2028 U+2029 escaped (unless asked not to),
// invalid UTF-8 as \ufffd, and Go's number forms (0 not 0.0, 1e+21, 1e-7). History files and
// event frames are compared byte for byte with what earlier versions wrote.
//
// Reader: JsonIn reads one object into a plain record the way Go's decoder does: unknown keys
// are ignored, the last matching key wins, null leaves a field as it is, and a value of the wrong
// type is an error that does not stop the other fields from being read (the first error is the
// one reported). Keys match exactly, or without regard to ASCII letter case with JsonKeys::kFold
// (for peers that send Go's field names in any case).
//
// Records: a record's JSON form is its to_json/from_json, found by argument-dependent lookup and
// written with JsonOut/JsonIn; Marshal/Unmarshal never throw.
//
//   void to_json(base::OrderedJson& j, const Turn& t) {
//     base::JsonOut o(j);
//     o.Always("n", t.n);
//     o.OmitEmpty("diff_ref", t.diff_ref);
//   }
//   void from_json(const base::OrderedJson& j, Turn& t) {
//     base::JsonIn(j, "Turn")("n", t.n)("diff_ref", t.diff_ref);
//   }
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace dovrik::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---- parsing ----

// Parses one JSON text (nothing but white space may follow it).
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

// The message of a failed parse without the input text the decoder quotes after "last read:": that
// text can be a secret (a key in a hand-edited file broken off before its closing quote).
std::string ParseErrorText(const std::exception& e);

// ---- the writer ----

// Appends one JSON value (or a sequence of them) to a string. Commas are placed by the writer.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool escape_html = true)
      : out_(out), escape_html_(escape_html) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // Non-finite numbers have no JSON form: false, and "null" is written so the text stays whole;
  // callers report the failure (see Ok()).
  bool Double(double v);
  void Bool(bool v);
  void Null();
  // An already encoded JSON value, compacted and escaped like everything else. False (and "null"
  // written) when raw is not one valid JSON value.
  bool Raw(std::string_view raw);
  // A nlohmann value (objects of Json come out with sorted keys, as Go's maps do).
  bool Value(const Json& j);
  bool Value(const OrderedJson& j);

  // False once any value could not be written; ErrorText() tells why.
  bool Ok() const { return error_.empty(); }
  const std::string& ErrorText() const { return error_; }

 private:
  void Separate();
  template <class J>
  bool WriteValue(const J& j);

  std::string& out_;
  bool escape_html_;
  std::vector<bool> first_;  // one per open container: no member written yet
  bool after_key_ = false;
  std::string error_;
};

// Go's text of a float64 as encoding/json writes it; "" for NaN and infinities.
std::string FormatGoFloat(double v);
// Appends s as a JSON string literal with Go's escaping.
void AppendGoString(std::string& out, std::string_view s, bool escape_html = true);

// Encodes a nlohmann value the Go way; fails with "json: unsupported value: NaN" (or +Inf, -Inf).
Result<std::string> EncodeGo(const OrderedJson& j, bool escape_html = true);
Result<std::string> EncodeGo(const Json& j, bool escape_html = true);

// Removes insignificant white space from one valid JSON value and applies Go's HTML escaping
// inside strings; fails when raw is not one valid JSON value.
Result<std::string> CompactGo(std::string_view raw, bool escape_html = true);
// The same for text already known to be one valid JSON value (no check is made).
void AppendCompactGo(std::string& out, std::string_view valid_json, bool escape_html = true);
// Go's json.Indent of a compact text: one member per line, two spaces per level.
std::string IndentGo(std::string_view compact);

// Never-failing forms (a number without a JSON form is written as null).
// Compact, HTML-escaped.
std::string DumpCompact(const Json& j);
std::string DumpCompact(const OrderedJson& j);
// Compact without the HTML escaping (for peers that compare bytes, such as request bodies).
std::string DumpPlain(const Json& j);
std::string DumpPlain(const OrderedJson& j);
// Two-space indentation, no HTML escaping.
std::string DumpIndent(const Json& j);
std::string DumpIndent(const OrderedJson& j);

// ---- the reader ----

// Thrown only by a reader used outside any JsonIn or Unmarshal (nlohmann's get<T>() of a record);
// caught by Marshal/Unmarshal (never crosses a module).
class JsonTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "string", "number", "object", … as Go's decoder names JSON values in its messages.
const char* JsonKindName(const OrderedJson& j);
// Reports "json: cannot unmarshal <kind> into field <where> of type <want>" (or "into value of
// type <want>" when where is empty) to the innermost reading in progress.
void JsonTypeMismatch(const OrderedJson& j, std::string_view where, std::string_view want);
// Reports any decoding error to the innermost reading in progress; the first one is kept.
void JsonReportError(Error e);

// Collects the errors of one decoding: the outermost scope on a thread owns the error, inner ones
// pass theirs to it. Made by JsonIn and Unmarshal; scopes end in the reverse order of their making.
class JsonErrorScope {
 public:
  JsonErrorScope();
  ~JsonErrorScope();
  JsonErrorScope(const JsonErrorScope&) = delete;
  JsonErrorScope& operator=(const JsonErrorScope&) = delete;

  const std::optional<Error>& Err() const { return *sink_; }

 private:
  std::optional<Error> own_;
  std::optional<Error>* sink_;
  std::optional<Error>* outer_;
};

// Readers of single values; null leaves the target as it was.
void JsonRead(const OrderedJson& j, std::string& out, std::string_view where);
void JsonRead(const OrderedJson& j, bool& out, std::string_view where);
void JsonRead(const OrderedJson& j, std::int64_t& out, std::string_view where);
void JsonRead(const OrderedJson& j, int& out, std::string_view where);
void JsonRead(const OrderedJson& j, double& out, std::string_view where);
void JsonRead(const OrderedJson& j, OrderedJson& out, std::string_view where);

template <class T>
void JsonRead(const OrderedJson& j, std::vector<T>& out, std::string_view where);
template <class T>
void JsonRead(const OrderedJson& j, std::optional<T>& out, std::string_view where);
template <class T>
void JsonRead(const OrderedJson& j, std::map<std::string, T>& out, std::string_view where);

// Records: their own from_json (found by argument-dependent lookup).
template <class T>
requires requires(const OrderedJson& j, T& t) { from_json(j, t); }
void JsonRead(const OrderedJson& j, T& out, std::string_view) {
  if (j.is_null()) return;
  from_json(j, out);
}

// null empties the list; an item of the wrong type is reported and read as T{}.
template <class T>
void JsonRead(const OrderedJson& j, std::vector<T>& out, std::string_view where) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) return JsonTypeMismatch(j, where, "array");
  out.clear();
  out.reserve(j.size());
  for (const auto& v : j) {
    T item{};
    JsonRead(v, item, where);
    out.push_back(std::move(item));
  }
}

template <class T>
void JsonRead(const OrderedJson& j, std::optional<T>& out, std::string_view where) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  T v{};
  JsonRead(j, v, where);
  out = std::move(v);
}

template <class T>
void JsonRead(const OrderedJson& j, std::map<std::string, T>& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_object()) return JsonTypeMismatch(j, where, "object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    T v{};
    JsonRead(it.value(), v, where);
    out[it.key()] = std::move(v);
  }
}

enum class JsonKeys { kExact, kFold };

// Reads the members of one record. A null value leaves the record as it is; anything but an
// object or null is a type error.
class JsonIn {
 public:
  JsonIn(const OrderedJson& j, std::string_view record, JsonKeys keys = JsonKeys::kExact);

  template <class T>
  JsonIn& operator()(std::string_view key, T& out) {
    if (const OrderedJson* v = Find(key)) JsonRead(*v, out, Where(key));
    return *this;
  }
  // The value for key as compact JSON text (left as it is when absent or null).
  JsonIn& Raw(std::string_view key, std::string& out);

  // The value for key (the last matching one in document order), or nullptr.
  const OrderedJson* Find(std::string_view key) const;
  // Records an error found by a caller's own reading of a member; the first one is kept.
  void Fail(std::string message);
  // Reports v as the wrong type for key.
  void TypeError(const OrderedJson& v, std::string_view key, std::string_view want);

  // The first error of this decoding so far.
  Status Result() const;
  const std::optional<Error>& Err() const { return scope_.Err(); }

 private:
  std::string Where(std::string_view key) const;
  JsonErrorScope scope_;
  const OrderedJson* obj_ = nullptr;
  std::string_view record_;
  JsonKeys keys_;
};

// Parses text as one JSON value and hands it to read as a JsonIn (null reads nothing). The errors
// are those of the parse, of a value that is not an object and of the members.
template <class F>
Status DecodeObject(std::string_view text, JsonKeys keys, F&& read) {
  auto parsed = ParseOrderedJson(text);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return Ok();
  JsonIn in(*parsed, "", keys);
  if (parsed->is_object()) read(in);
  return in.Result();
}

// ---- the record convention ----

// Empty as Go's omitempty has it: "", 0, false, an empty list or map, an absent record.
inline bool JsonEmpty(const std::string& v) { return v.empty(); }
inline bool JsonEmpty(bool v) { return !v; }
inline bool JsonEmpty(std::int64_t v) { return v == 0; }
inline bool JsonEmpty(int v) { return v == 0; }
inline bool JsonEmpty(double v) { return v == 0; }
template <class T>
bool JsonEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool JsonEmpty(const std::map<std::string, T>& v) {
  return v.empty();
}
template <class T>
bool JsonEmpty(const std::optional<T>& v) {
  return !v.has_value();
}

// Writes the members of one record in the order they are given.
class JsonOut {
 public:
  explicit JsonOut(OrderedJson& j) : j_(j) { j_ = OrderedJson::object(); }

  template <class T>
  JsonOut& Always(const char* key, const T& v) {
    Put(key, v);
    return *this;
  }
  template <class T>
  JsonOut& OmitEmpty(const char* key, const T& v) {
    if (!JsonEmpty(v)) Put(key, v);
    return *this;
  }

 private:
  template <class T>
  void Put(const char* key, const T& v) {
    j_[key] = ToOrdered(v);
  }
  template <class T>
  static OrderedJson ToOrdered(const T& v) {
    return OrderedJson(v);
  }
  template <class T>
  static OrderedJson ToOrdered(const std::optional<T>& v) {
    return v ? ToOrdered(*v) : OrderedJson(nullptr);
  }
  template <class T>
  static OrderedJson ToOrdered(const std::vector<T>& v) {
    // Lists that are always written come out as [] when empty.
    OrderedJson a = OrderedJson::array();
    for (const auto& item : v) a.push_back(ToOrdered(item));
    return a;
  }
  OrderedJson& j_;
};

// Go-compatible text of any record with a to_json, or of a nlohmann value.
template <class T>
Result<std::string> Marshal(const T& v, bool escape_html = true) {
  try {
    // Filling a constructed value (rather than constructing from v) keeps a to_json that throws
    // half way from leaking what it had built.
    OrderedJson j;
    if constexpr (requires { to_json(j, v); }) {
      to_json(j, v);
    } else {
      j = v;
    }
    return EncodeGo(j, escape_html);
  } catch (const std::exception& e) {
    return Fail(Error("json: " + ParseErrorText(e)));
  }
}

// Reads a parsed value into out; on failure out holds everything that could be read (the first
// error is returned).
template <class T>
Status JsonDecode(const OrderedJson& j, T& out) {
  JsonErrorScope scope;
  try {
    JsonRead(j, out, "");
  } catch (const JsonTypeError& e) {
    JsonReportError(Error(e.what()));
  } catch (const std::exception& e) {
    JsonReportError(Error(std::string("json: ") + e.what()));
  }
  if (scope.Err()) return Fail(*scope.Err());
  return Ok();
}

// Decodes text into out, as JsonDecode.
template <class T>
Status UnmarshalInto(std::string_view text, T& out) {
  OrderedJson j;
  try {
    j = OrderedJson::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(Error("invalid JSON: " + ParseErrorText(e)));
  }
  return JsonDecode(j, out);
}

template <class T>
Result<T> Unmarshal(std::string_view text) {
  T out{};
  auto st = UnmarshalInto(text, out);
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace dovrik::base
