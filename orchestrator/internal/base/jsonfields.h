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

namespace dovrik::base {

// The decoder's word for a value's type in its messages ("string", "number", "bool", ...).
const char* JsonTypeWord(const OrderedJson& v);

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
  // null empties the list; a null item reads as the empty text.
  JsonFields& StrList(std::string_view key, std::vector<std::string>& out);
  // The value as compact JSON text (left as it is when absent or null).
  JsonFields& Raw(std::string_view key, std::string& out);

  // Records an error found by a caller's own reading of a nested value; the first one is kept.
  void Fail(std::string message);
  // Records "json: cannot unmarshal <type of v> into field <key> of type <want>".
  void TypeError(const OrderedJson& v, std::string_view key, std::string_view want);

  const std::optional<Error>& Err() const { return err_; }
  Status Result() const;

 private:
  const OrderedJson* obj_ = nullptr;
  std::optional<Error> err_;
};

}  // namespace dovrik::base
