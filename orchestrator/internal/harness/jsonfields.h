// Reading JSON objects into plain records the way Go's decoder does: keys match field names
// without regard to ASCII letter case, the last matching key wins, unknown keys are ignored, null
// leaves a field as it is, and a value of the wrong type is an error that does not stop the other
// fields from being read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace dovrik::harness {

using base::Error;
using base::OrderedJson;
using base::Status;

class JsonFields {
 public:
  // obj should be an object; anything else (null aside) makes every read a no-op and Err() an
  // error.
  explicit JsonFields(const OrderedJson& obj);

  // The value for key (exact or case-folded match, the last one in document order), or nullptr.
  const OrderedJson* Find(std::string_view key) const;

  JsonFields& Str(std::string_view key, std::string& out);
  JsonFields& Bool(std::string_view key, bool& out);
  JsonFields& Int(std::string_view key, std::int64_t& out);
  JsonFields& Float(std::string_view key, double& out);
  JsonFields& StrList(std::string_view key, std::vector<std::string>& out);
  // The value as compact JSON text (empty when absent or null).
  JsonFields& Raw(std::string_view key, std::string& out);

  // Records a type error found by a caller's own reading of a nested value.
  void Fail(std::string message);

  // The first error met, if any.
  const std::optional<Error>& Err() const { return err_; }
  Status Result() const;

 private:
  const OrderedJson* obj_ = nullptr;
  std::optional<Error> err_;
};

// Parses text as one JSON value and hands it to read when it is an object (null is accepted and
// reads nothing). The errors are those of the parse, of a non-object and of the fields.
template <class F>
Status DecodeObject(std::string_view text, F&& read) {
  auto parsed = base::ParseOrderedJson(text);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->is_null()) return base::Ok();
  JsonFields fields(*parsed);
  if (!parsed->is_object()) return fields.Result();
  read(fields);
  return fields.Result();
}

}  // namespace dovrik::harness
