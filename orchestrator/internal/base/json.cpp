/*
 * Parses JSON text and reads parsed values into C++ fields, collecting type errors rather than
 * stopping at the first. JsonIn finds a member, a JsonRead overload checks its kind and stores it,
 * and a mismatch travels through JsonTypeMismatch to JsonReportError. The error lands in a slot
 * that the outermost JsonErrorScope opens for its thread, so nested records share one result. A
 * decoding must therefore stay on the thread that began it.
 */
#include "base/json.h"

#include <limits>

#include <fmt/format.h>

#include "base/utf8.h"

namespace dovrik::base {

// ---- parsing ----

std::string ParseErrorText(const std::exception& e) {
  std::string_view what = e.what();
  // Without the marker find gives npos, and substr then keeps the whole message.
  return std::string(what.substr(0, what.find("; last read:")));
}

namespace {
template <class J>
Result<J> Parse(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error("invalid JSON: " + ParseErrorText(e)));
  }
}
}  // namespace

Result<Json> ParseJson(std::string_view text) { return Parse<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return Parse<OrderedJson>(text); }

// ---- errors of a decoding ----

namespace {
thread_local std::optional<Error>* tl_sink = nullptr;
}  // namespace

JsonErrorScope::JsonErrorScope() : outer_(tl_sink) {
  // An inner scope leaves own_ unused and shares the outer slot, so its Err() also shows errors
  // reported before it began.
  sink_ = outer_ != nullptr ? outer_ : &own_;
  tl_sink = sink_;
}

// After the outermost scope this is null again, so no later report can write into a destroyed
// slot.
JsonErrorScope::~JsonErrorScope() { tl_sink = outer_; }

void JsonReportError(Error e) {
  if (tl_sink == nullptr) throw JsonTypeError(e.message());
  if (!*tl_sink) *tl_sink = std::move(e);
}

const char* JsonKindName(const OrderedJson& j) {
  switch (j.type()) {
    case OrderedJson::value_t::null:
      return "null";
    case OrderedJson::value_t::boolean:
      return "bool";
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
    case OrderedJson::value_t::number_float:
      return "number";
    case OrderedJson::value_t::string:
      return "string";
    case OrderedJson::value_t::array:
      return "array";
    case OrderedJson::value_t::object:
      return "object";
    default:
      return "value";
  }
}

void JsonTypeMismatch(const OrderedJson& j, std::string_view where, std::string_view want) {
  if (where.empty()) {
    JsonReportError(Error(
        fmt::format("json: cannot unmarshal {} into value of type {}", JsonKindName(j), want)));
    return;
  }
  JsonReportError(Error(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                    JsonKindName(j), where, want)));
}

// ---- single values ----

void JsonRead(const OrderedJson& j, std::string& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_string()) return JsonTypeMismatch(j, where, "string");
  out = j.get_ref<const std::string&>();
}

void JsonRead(const OrderedJson& j, bool& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_boolean()) return JsonTypeMismatch(j, where, "bool");
  out = j.get<bool>();
}

void JsonRead(const OrderedJson& j, std::int64_t& out, std::string_view where) {
  if (j.is_null()) return;
  // The parser stores non-negative integers as unsigned, and is_number_integer() is true for both
  // kinds, so this branch takes only the signed ones.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<std::int64_t>();
    return;
  }
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    // 18446744073709551615 fails this test and falls through to the mismatch, leaving out as it
    // was.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return;
    }
  }
  // A fraction, an exponent or a value out of range cannot be an integer field.
  JsonTypeMismatch(j, where, "int64");
}

void JsonRead(const OrderedJson& j, int& out, std::string_view where) {
  if (j.is_null()) return;
  std::int64_t v = 0;
  // Checked before the int64 reader runs, so that 1.5 is reported against int and not int64.
  if (!j.is_number_integer()) return JsonTypeMismatch(j, where, "int");
  JsonRead(j, v, where);
  // 3000000000 fits int64 but not int; it is reported here instead of being narrowed to another
  // number.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return JsonTypeMismatch(j, where, "int");
  }
  out = static_cast<int>(v);
}

void JsonRead(const OrderedJson& j, double& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_number()) return JsonTypeMismatch(j, where, "float64");
  out = j.get<double>();
}

// Null is copied like any other value here, so the target does not keep its old content.
void JsonRead(const OrderedJson& j, OrderedJson& out, std::string_view) { out = j; }

// ---- records ----

JsonIn::JsonIn(const OrderedJson& j, std::string_view record, JsonKeys keys)
    : record_(record), keys_(keys) {
  // For null and for a wrong type obj_ stays nullptr, which makes Find return nothing and leaves
  // all fields untouched.
  if (j.is_null()) return;
  if (!j.is_object()) {
    JsonTypeMismatch(j, "", record.empty() ? "object" : record);
    return;
  }
  // Only the address is kept, so j must outlive this reader.
  obj_ = &j;
}

const OrderedJson* JsonIn::Find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  if (keys_ == JsonKeys::kExact) {
    auto it = obj_->find(key);
    return it == obj_->end() ? nullptr : &*it;
  }
  const OrderedJson* found = nullptr;
  // The loop has no early exit, because a later member that matches must replace an earlier one.
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) found = &it.value();
  }
  return found;
}

JsonIn& JsonIn::Raw(std::string_view key, std::string& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  out = DumpPlain(*v);
  return *this;
}

void JsonIn::Fail(std::string message) { JsonReportError(Error(std::move(message))); }

void JsonIn::TypeError(const OrderedJson& v, std::string_view key, std::string_view want) {
  JsonTypeMismatch(v, Where(key), want);
}

Status JsonIn::Result() const {
  // Qualified because the member Fail would otherwise hide the function that builds a failed
  // Status.
  if (scope_.Err()) return base::Fail(*scope_.Err());
  return Ok();
}

std::string JsonIn::Where(std::string_view key) const {
  // With record "Inner" the key "n" is named "Inner.n" in messages; without a record it is just
  // "n".
  if (record_.empty()) return std::string(key);
  return fmt::format("{}.{}", record_, key);
}

}  // namespace dovrik::base
