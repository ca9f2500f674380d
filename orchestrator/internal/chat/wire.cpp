/*
 * Lenient JSON readers that turn a missing or mistyped member into an empty value instead of an
 * error, plus the limits for model transfers.
 */
#include "chat/wire.h"

#include "base/utf8.h"
#include "model/run_error.h"

namespace dovrik::chat::wire {

std::string Str(const base::Json& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::int64_t Int(const base::Json& j, std::string_view key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  // A fraction is dropped toward zero, so 12.9 reads as 12.
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  return 0;
}

base::Result<base::Json> RawJSON(std::string_view text) {
  if (base::TrimSpace(text).empty()) return base::Json();
  return base::ParseJson(text);
}

std::string StreamErrorMessage(std::string_view payload) {
  // With exceptions off, a payload that is not JSON comes back as a discarded value and falls
  // through to the raw text below.
  base::Json j = base::Json::parse(payload, nullptr, false);
  std::string msg;
  if (!j.is_discarded() && j.is_object() && j.contains("error")) {
    const base::Json& e = j["error"];
    if (e.is_string()) {
      msg = e.get<std::string>();
    } else if (e.is_object()) {
      msg = Str(e, "message");
    }
  }
  // Also reached when the error has no text message, so the caller still sees up to 200 bytes of
  // the payload.
  if (msg.empty()) msg = std::string(base::CutBytes(payload, 200));
  return model::CleanErrorMessage(msg);
}

httpclient::Limits DefaultLimits(bool stream) {
  httpclient::Limits l;
  l.low_speed_bytes = 1;
  l.low_speed_time = std::chrono::seconds(600);
  // 256 MiB for a stream, 64 MiB otherwise.
  l.max_body_bytes = stream ? (256u << 20) : (64u << 20);
  return l;
}

}  // namespace dovrik::chat::wire
