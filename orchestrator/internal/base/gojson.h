// JSON text in exactly the forms Go's encoding/json produces: compact, '<' '>' '&' U+2028 U+2029
// escaped, invalid UTF-8 as \ufffd, and Go's number forms (0 not 0.0, 1e+21, 1e-7). Our history
// files and event frames are compared byte for byte with what earlier versions wrote, so records
// go through this writer rather than nlohmann's dump.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace dovrik::base {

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

  // False once any value could not be written; Error() tells why.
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

}  // namespace dovrik::base
