/*
 * Encodes bytes as base64 text and decodes such text strictly, in the standard padded form and the
 * URL-safe unpadded form. The public functions only pick an alphabet and a padding mode; Encode
 * and Decode do the work for both forms. Decode looks characters up in a 256-entry reverse table
 * that Table derives from the same alphabet, and it stops at the first fault it meets with an
 * input byte offset in the message.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace dovrik::base {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                      (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One or two bytes may remain: one gives 8 bits, written as two characters with four zero bits
  // at the end; two give 16 bits, written as three characters with two zero bits.
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                      (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::array<int, 256> Table(std::string_view alphabet) {
  std::array<int, 256> t;
  // -1 marks characters outside the alphabet, '=' included, so Decode refuses them wherever they
  // turn up in the data.
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[std::uint8_t(alphabet[i])] = int(i);
  return t;
}

// Without fmt: the agent's command shell, a static program, decodes base64 too.
Error Illegal(std::size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at));
}

Result<std::string> Decode(std::string_view text, const std::array<int, 256>& table, bool pad) {
  std::size_t data_len = text.size();
  if (pad) {
    if (text.size() % 4 != 0) return Fail(Illegal(text.size() - text.size() % 4));
    if (data_len > 0 && text[data_len - 1] == '=') {
      --data_len;
      // At most two '=' are taken off; further ones stay in the data and fail the table lookup, so
      // "Z===" is refused at byte 1.
      if (data_len > 0 && text[data_len - 1] == '=' && (data_len - 1) % 4 == 2) --data_len;
    }
  }
  // A lone last character holds just 6 bits, too few for a byte.
  if (data_len % 4 == 1) return Fail(Illegal(data_len - 1));
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = table[std::uint8_t(text[i])];
    if (v < 0) return Fail(Illegal(i));
    // Old bits may shift out of the top of acc; at most 6 are still pending here, so those lost
    // have already been written to out.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  // Bits left over in the last character must be zero, or two texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail(Illegal(data_len - 1));
  // With padding, the padding must be exactly what the data length calls for.
  if (pad && text.size() - data_len != (4 - data_len % 4) % 4) return Fail(Illegal(data_len));
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStd, true); }
std::string Base64RawURLEncode(std::string_view bytes) { return Encode(bytes, kURL, false); }

Result<std::string> Base64DecodeStrict(std::string_view text) {
  static const auto table = Table(kStd);
  return Decode(text, table, true);
}

Result<std::string> Base64RawURLDecodeStrict(std::string_view text) {
  static const auto table = Table(kURL);
  return Decode(text, table, false);
}

}  // namespace dovrik::base
