/*
 * Reads chosen members of a JSON object into caller variables, in chained calls. The constructor
 * keeps a pointer to the object, each reader looks its key up through Find, and a mismatch goes to
 * Fail, which holds on to the first error while later reads carry on. Callers check Result after
 * the chain, since the variables may be only partly filled.
 */
#include "base/jsonfields.h"

#include <limits>

#include <fmt/format.h>

#include "base/utf8.h"

namespace dovrik::base {

// The default covers the signed, unsigned and floating kinds, which messages do not tell apart.
const char* JsonTypeWord(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::string: return "string";
    case OrderedJson::value_t::boolean: return "bool";
    case OrderedJson::value_t::array: return "array";
    case OrderedJson::value_t::object: return "object";
    case OrderedJson::value_t::null: return "null";
    default: return "number";
  }
}

// Only a pointer to obj is stored, so obj must outlive this reader. For null no error is recorded,
// yet obj_ stays null and each lookup finds nothing.
JsonFields::JsonFields(const OrderedJson& obj) {
  if (obj.is_object()) {
    obj_ = &obj;
  } else if (!obj.is_null()) {
    Fail(fmt::format("json: cannot unmarshal {} into an object", JsonTypeWord(obj)));
  }
}

const OrderedJson* JsonFields::Find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  const OrderedJson* found = nullptr;
  // The scan does not stop at a match, because a later one replaces it: with Name and then NAME, a
  // lookup of name returns the value of NAME.
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) found = &it.value();
  }
  return found;
}

void JsonFields::Fail(std::string message) {
  if (!err_) err_ = Error(std::move(message));
}

void JsonFields::TypeError(const OrderedJson& v, std::string_view key, std::string_view want) {
  Fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", JsonTypeWord(v), key, want));
}

Status JsonFields::Result() const {
  // The base:: prefix is needed because the member Fail hides the free function of that name.
  if (err_) return base::Fail(*err_);
  return Ok();
}

JsonFields& JsonFields::Str(std::string_view key, std::string& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    TypeError(*v, key, "string");
    return *this;
  }
  out = v->get<std::string>();
  return *this;
}

JsonFields& JsonFields::Bool(std::string_view key, bool& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_boolean()) {
    TypeError(*v, key, "bool");
    return *this;
  }
  out = v->get<bool>();
  return *this;
}

JsonFields& JsonFields::Int(std::string_view key, std::int64_t& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  // True for signed and unsigned integers alike; a number parsed as floating point, such as 1.5,
  // is a type error.
  if (!v->is_number_integer()) {
    TypeError(*v, key, "int");
    return *this;
  }
  // Checked before converting, because 18446744073709551615 would otherwise wrap to -1 as an
  // int64.
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    Fail(fmt::format("json: number out of range for field {}", key));
    return *this;
  }
  out = v->get<std::int64_t>();
  return *this;
}

JsonFields& JsonFields::Float(std::string_view key, double& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_number()) {
    TypeError(*v, key, "float");
    return *this;
  }
  out = v->get<double>();
  return *this;
}

JsonFields& JsonFields::StrList(std::string_view key, std::vector<std::string>& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr) return *this;
  if (v->is_null()) {
    out.clear();
    return *this;
  }
  if (!v->is_array()) {
    TypeError(*v, key, "[]string");
    return *this;
  }
  // Items gather in a local list that replaces out at the end. An item of the wrong type records
  // an error but still takes an empty slot, so positions hold: ["a",1,"b"] gives a, an empty text,
  // and b.
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (item.is_string()) {
      items.push_back(item.get<std::string>());
      continue;
    }
    if (!item.is_null()) TypeError(item, key, "string");
    items.emplace_back();
  }
  out = std::move(items);
  return *this;
}

JsonFields& JsonFields::Raw(std::string_view key, std::string& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  // DumpPlain leaves HTML characters unescaped, and the text is rebuilt from the parsed value, so
  // the source's spacing is not kept.
  out = DumpPlain(*v);
  return *this;
}

}  // namespace dovrik::base
