// Reading the agent server's JSON objects into plain records the way Go's decoder does (see
// base/jsonfields.h): keys match without regard to ASCII case, the last match wins, null leaves a
// field as it is, and a value of the wrong type is an error that does not stop the other fields.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/jsonfields.h"

namespace dovrik::harness {

using base::JsonFields;

// Parses text as one JSON value and hands it to read when it is an object (null is accepted and
// reads nothing). The errors are those of the parse, of a non-object and of the fields.
template <class F>
base::Status DecodeObject(std::string_view text, F&& read) {
  auto parsed = base::ParseOrderedJson(text);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->is_null()) return base::Ok();
  JsonFields fields(*parsed);
  if (!parsed->is_object()) return fields.Result();
  read(fields);
  return fields.Result();
}

}  // namespace dovrik::harness
