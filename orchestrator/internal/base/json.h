// JSON in and out. Building and parsing use nlohmann/json; output never throws on invalid UTF-8.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace dovrik::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact, with Go's escaping of '<', '>', '&', U+2028 and U+2029, invalid UTF-8 as U+FFFD.
std::string DumpCompact(const Json& j);
std::string DumpCompact(const OrderedJson& j);
// Compact without the HTML escaping (for peers that compare bytes, such as request bodies).
std::string DumpPlain(const Json& j);
std::string DumpPlain(const OrderedJson& j);
// Two-space indentation, no HTML escaping, invalid UTF-8 as U+FFFD.
std::string DumpIndent(const Json& j);
std::string DumpIndent(const OrderedJson& j);

// Parses one JSON text (nothing but white space may follow it).
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

// The message of a failed parse without the input text the decoder quotes after "last read:": that
// text can be a secret (a key in a hand-edited file broken off before its closing quote).
std::string ParseErrorText(const std::exception& e);

// Go's HTML-safe escaping applied to an already encoded JSON text.
std::string EscapeHTMLInJSON(std::string_view encoded);

}  // namespace dovrik::base
