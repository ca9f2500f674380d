// Helpers for hand-written to_json/from_json of records whose JSON form is a fixed external
// format: keys in a fixed order, "omitted when empty" rules, strict types on reading (a string
// where a number belongs is an error, as Go's decoder has it), unknown keys ignored, null read as
// "absent". Records then go through Marshal/Unmarshal, which never throw.
//
//   void to_json(base::OrderedJson& j, const Turn& t) {
//     base::JsonOut o(j);
//     o.Always("n", t.n);
//     o.OmitEmpty("diff_ref", t.diff_ref);
//   }
//   void from_json(const base::OrderedJson& j, Turn& t) {
//     base::JsonIn in(j, "Turn");
//     in("n", t.n);
//     in("diff_ref", t.diff_ref);
//   }
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gojson.h"
#include "base/json.h"

namespace dovrik::base {

// Thrown by JsonIn on a value of the wrong type; caught by Unmarshal (never crosses a module).
class JsonTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "string", "number", "object", … as Go's decoder names JSON values in its messages.
const char* JsonKindName(const OrderedJson& j);
[[noreturn]] void ThrowJsonType(const OrderedJson& j, std::string_view where,
                                std::string_view want);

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

template <class T>
void JsonRead(const OrderedJson& j, std::vector<T>& out, std::string_view where) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) ThrowJsonType(j, where, "array");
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
  if (!j.is_object()) ThrowJsonType(j, where, "object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    T v{};
    JsonRead(it.value(), v, where);
    out[it.key()] = std::move(v);
  }
}

// Reads the members of one record. A null value leaves the record as it is; anything but an
// object or null is a type error.
class JsonIn {
 public:
  JsonIn(const OrderedJson& j, std::string_view record);

  template <class T>
  JsonIn& operator()(std::string_view key, T& out) {
    if (!obj_) return *this;
    auto it = obj_->find(key);
    if (it == obj_->end()) return *this;
    JsonRead(*it, out, Where(key));
    return *this;
  }

 private:
  std::string Where(std::string_view key) const;
  const OrderedJson* obj_ = nullptr;
  std::string_view record_;
};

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

// Decodes text into out; on failure out holds what was read before the fault.
template <class T>
Status UnmarshalInto(std::string_view text, T& out) {
  OrderedJson j;
  try {
    j = OrderedJson::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(Error("invalid JSON: " + ParseErrorText(e)));
  }
  try {
    JsonRead(j, out, "");
  } catch (const JsonTypeError& e) {
    return Fail(Error(e.what()));
  } catch (const std::exception& e) {
    return Fail(Error(std::string("json: ") + e.what()));
  }
  return Ok();
}

template <class T>
Result<T> Unmarshal(std::string_view text) {
  T out{};
  auto st = UnmarshalInto(text, out);
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace dovrik::base
