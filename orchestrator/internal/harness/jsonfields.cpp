/*
 * Reads the members of one JSON object into caller-supplied fields through chained calls. The
 * constructor keeps a pointer to the object, each reader looks its key up with Find, and a value
 * of the wrong type goes to Fail. Reading goes on after an error and the first one is kept, so
 * call Result after the last reader.
 */
#include "harness/jsonfields.h"

#include <cmath>
#include <limits>

namespace dovrik::harness {

using base::Errorf;
using base::Ok;

namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* TypeWord(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::string: return "string";
    case OrderedJson::value_t::boolean: return "bool";
    case OrderedJson::value_t::array: return "array";
    case OrderedJson::value_t::object: return "object";
    case OrderedJson::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace

JsonFields::JsonFields(const OrderedJson& obj) {
  // The object is not copied, so it must outlive this reader. Null and non-objects leave obj_
  // unset, which Find answers with nullptr, so the outputs stay as they are; only the non-object
  // is an error.
  if (obj.is_object()) {
    obj_ = &obj;
  } else if (!obj.is_null()) {
    err_ = Errorf("json: cannot unmarshal {} into an object", TypeWord(obj));
  }
}

const OrderedJson* JsonFields::Find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  const OrderedJson* found = nullptr;
  // There is no early exit because the last match must win: {"a":1,"A":2} gives 2.
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) found = &it.value();
  }
  return found;
}

void JsonFields::Fail(std::string message) {
  if (!err_) err_ = Error(std::move(message));
}

Status JsonFields::Result() const {
  if (err_) return base::Fail(*err_);
  return Ok();
}

JsonFields& JsonFields::Str(std::string_view key, std::string& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    Fail(fmt::format("json: cannot unmarshal {} into field {} of type string", TypeWord(*v), key));
    return *this;
  }
  out = v->get<std::string>();
  return *this;
}

JsonFields& JsonFields::Bool(std::string_view key, bool& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_boolean()) {
    Fail(fmt::format("json: cannot unmarshal {} into field {} of type bool", TypeWord(*v), key));
    return *this;
  }
  out = v->get<bool>();
  return *this;
}

JsonFields& JsonFields::Int(std::string_view key, std::int64_t& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (v->is_number_integer()) {
    // The parser stores non-negative integers as unsigned. 9223372036854775808 is one above the
    // largest int64 and would turn negative in the conversion below, so it is refused.
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      Fail(fmt::format("json: number out of range for field {}", key));
      return *this;
    }
    out = v->get<std::int64_t>();
    return *this;
  }
  // A number with a fraction or exponent lands here too, even 2.0, because it is held as floating
  // point.
  Fail(fmt::format("json: cannot unmarshal {} into field {} of type int", TypeWord(*v), key));
  return *this;
}

JsonFields& JsonFields::Float(std::string_view key, double& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_number()) {
    Fail(fmt::format("json: cannot unmarshal {} into field {} of type float", TypeWord(*v), key));
    return *this;
  }
  out = v->get<double>();
  return *this;
}

JsonFields& JsonFields::StrList(std::string_view key, std::vector<std::string>& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr) return *this;
  // Unlike in the other readers, null empties the output here.
  if (v->is_null()) {
    out.clear();
    return *this;
  }
  if (!v->is_array()) {
    Fail(fmt::format("json: cannot unmarshal {} into field {} of type []string", TypeWord(*v), key));
    return *this;
  }
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      // A misfit keeps its place as an empty string, so ["a",5,"b"] gives a, empty, b together
      // with the error.
      Fail(fmt::format("json: cannot unmarshal {} into field {} of type string", TypeWord(item), key));
      items.emplace_back();
    }
  }
  out = std::move(items);
  return *this;
}

JsonFields& JsonFields::Raw(std::string_view key, std::string& out) {
  const OrderedJson* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  // The value is written out anew, so its spacing may differ from the input text.
  out = base::DumpPlain(*v);
  return *this;
}

}  // namespace dovrik::harness
