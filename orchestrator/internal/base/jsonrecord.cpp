/*
 * Reads single JSON values into C++ variables with strict types, throwing JsonTypeError on a
 * mismatch. JsonIn checks that a record is an object and builds the field path that the JsonRead
 * overloads put in their messages. The first fault ends the read, and UnmarshalInto in the header
 * turns the exception into an error status.
 */
#include "base/jsonrecord.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace dovrik::base {

const char* JsonKindName(const OrderedJson& j) {
  switch (j.type()) {
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::boolean: return "bool";
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
    case OrderedJson::value_t::number_float: return "number";
    case OrderedJson::value_t::string: return "string";
    case OrderedJson::value_t::array: return "array";
    case OrderedJson::value_t::object: return "object";
    default: return "value";
  }
}

void ThrowJsonType(const OrderedJson& j, std::string_view where, std::string_view want) {
  // An empty path means the value is not a named field, as at the top level of a document.
  if (where.empty()) {
    throw JsonTypeError(fmt::format("json: cannot unmarshal {} into value of type {}",
                                    JsonKindName(j), want));
  }
  throw JsonTypeError(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                  JsonKindName(j), where, want));
}

void JsonRead(const OrderedJson& j, std::string& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_string()) ThrowJsonType(j, where, "string");
  out = j.get_ref<const std::string&>();
}

void JsonRead(const OrderedJson& j, bool& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_boolean()) ThrowJsonType(j, where, "bool");
  out = j.get<bool>();
}

void JsonRead(const OrderedJson& j, std::int64_t& out, std::string_view where) {
  if (j.is_null()) return;
  // is_number_integer also holds for unsigned values, so these are excluded here and range-checked
  // below. 9223372036854775807 is accepted; one more falls through to the throw.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<std::int64_t>();
    return;
  }
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return;
    }
  }
  // A fraction, an exponent or a value out of range cannot be an integer field.
  ThrowJsonType(j, where, "int64");
}

void JsonRead(const OrderedJson& j, int& out, std::string_view where) {
  // Tested here as well because the int64 reader would leave v at 0 for null, and that 0 would
  // then overwrite out.
  if (j.is_null()) return;
  std::int64_t v = 0;
  // A fraction is refused inside this call and reported as int64; only a whole number too large or
  // small for int is reported as int.
  JsonRead(j, v, where);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    ThrowJsonType(j, where, "int");
  }
  out = static_cast<int>(v);
}

void JsonRead(const OrderedJson& j, double& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_number()) ThrowJsonType(j, where, "float64");
  out = j.get<double>();
}

// Copies any value, null included, so unlike the readers above it does replace the target on null.
void JsonRead(const OrderedJson& j, OrderedJson& out, std::string_view) { out = j; }

// Keeps a pointer to j and a view of record, so both must outlive this object. With null, obj_
// stays unset and reads do nothing.
JsonIn::JsonIn(const OrderedJson& j, std::string_view record) : record_(record) {
  if (j.is_null()) return;
  if (!j.is_object()) ThrowJsonType(j, "", record.empty() ? "object" : record);
  obj_ = &j;
}

// Record Turn with key n gives Turn.n.
std::string JsonIn::Where(std::string_view key) const {
  if (record_.empty()) return std::string(key);
  return fmt::format("{}.{}", record_, key);
}

}  // namespace dovrik::base
