// Small helpers the provider clients share for reading loosely typed JSON and bounding transfers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "httpclient/httpclient.h"

namespace dovrik::chat::wire {

// Error bodies are read this far; the rest says nothing a person needs.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;
// One event-stream line; a larger one fails the stream.
inline constexpr std::size_t kMaxStreamLine = 8u << 20;

// The text member, "" when absent or of another type.
std::string Str(const base::Json& j, std::string_view key);
// The integer member, 0 when absent or of another type.
std::int64_t Int(const base::Json& j, std::string_view key);
// Raw JSON text as a value: blank gives null, invalid JSON an error.
base::Result<base::Json> RawJSON(std::string_view text);
// The message of an error object sent inside a stream ({"error": {...}} or {"error": "..."}),
// with secrets masked.
std::string StreamErrorMessage(std::string_view payload);
// Transfers of model calls: no overall time-out (the caller's context bounds them), but a reply
// that stays silent for ten minutes is given up, and bodies are capped.
httpclient::Limits DefaultLimits(bool stream);

}  // namespace dovrik::chat::wire
