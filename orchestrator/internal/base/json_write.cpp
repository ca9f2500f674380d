/*
 * Turns JSON values into text in Go's encoding style, and re-spaces JSON that is already text. A
 * JsonWriter appends to a string its caller supplies, and Separate, run before each key or value,
 * decides on commas from a stack with one entry per open container. WriteValue walks a parsed tree
 * through those same calls. Raw text goes through CompactGo, which validates before
 * AppendCompactGo copies. Encode turns a recorded error into a failure, while Dump returns the
 * text regardless.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/jsonscan.h"
#include "base/utf8.h"

namespace dovrik::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// True means the byte needs a closer look, not that it will be escaped: bytes from 0x80 up are
// sent on to be decoded as UTF-8, and most characters then pass unchanged.
bool NeedsEscape(unsigned char c, bool escape_html) {
  if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return true;
  return escape_html && (c == '<' || c == '>' || c == '&');
}

}  // namespace

void AppendGoString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!NeedsEscape(c, escape_html)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    std::size_t len = 0;
    char32_t r = DecodeRune(s, i, len);
    // A length of 1 marks a byte that did not decode. A real U+FFFD takes three bytes in UTF-8, so
    // it fails this test and is copied as it stands.
    if (r == 0xFFFD && len == 1) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // Escaped with or without HTML escaping, as Go's encoder does.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    // A valid multi-byte character stays in the pending run, so start does not move.
    i += len;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// Without a precision, to_chars gives the shortest digits that read back as the same double. Fixed
// notation serves zero and magnitudes from 1e-6 up to but not including 1e21, which keeps the text
// well inside the buffer. NaN and infinities give an empty string, so a caller has to test for
// them first.
std::string FormatGoFloat(double v) {
  if (!std::isfinite(v)) return "";
  char buf[64];
  double a = std::fabs(v);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    // Go writes e-07 as e-7 (but keeps e+21).
    std::size_t n = s.size();
    // For 1.5e-07 the last four characters are e-07; the 7 moves over the 0 and the end is
    // dropped, giving 1.5e-7. Exponents such as e-10 or e-100 do not match.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

// Must run exactly once before each key or value. A value after a key uses up after_key_ and gets
// no comma; otherwise a comma is written unless this is the container's first item. For
// {"a":1,"b":2} only the call made by the second Key writes one. At top level the stack is empty
// and nothing is written.
void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  // Pushed after Separate, so that the comma decision is made for the enclosing container and not
  // for this new one.
  first_.push_back(true);
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  // Needs a matching BeginObject, since pop_back on an empty stack is undefined. The enclosing
  // container's state is on top again afterwards.
  first_.pop_back();
}

void JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  first_.pop_back();
}

// The next call must write a value: after_key_ stays set until a Separate consumes it.
void JsonWriter::Key(std::string_view key) {
  Separate();
  AppendGoString(out_, key, escape_html_);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  Separate();
  AppendGoString(out_, s, escape_html_);
}

void JsonWriter::Int(std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the buffer cannot run out.
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::Uint(std::uint64_t v) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

bool JsonWriter::Double(double v) {
  Separate();
  if (!std::isfinite(v)) {
    if (error_.empty()) {
      error_ = std::string("json: unsupported value: ") +
               (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    }
    // A null stands in for the number so that the output stays well formed and writing can go on.
    // Only the first error is kept.
    out_ += "null";
    return false;
  }
  out_ += FormatGoFloat(v);
  return true;
}

void JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  Separate();
  out_ += "null";
}

// The text is checked before Separate runs, because on failure Null calls Separate itself; calling
// it earlier as well could put in a second comma.
bool JsonWriter::Raw(std::string_view raw) {
  auto compact = CompactGo(raw, escape_html_);
  if (!compact) {
    if (error_.empty()) error_ = compact.error().message();
    Null();
    return false;
  }
  Separate();
  out_ += *compact;
  return true;
}

// Recurses through the tree and returns false if a number in it was not finite. The recursive call
// stands left of && so that a failure earlier in a container does not short-circuit the writing of
// later items.
template <class J>
bool JsonWriter::WriteValue(const J& j) {
  using V = nlohmann::json::value_t;
  switch (j.type()) {
    case V::null:
    case V::discarded:
      Null();
      return true;
    case V::boolean:
      Bool(j.template get<bool>());
      return true;
    case V::number_integer:
      Int(j.template get<std::int64_t>());
      return true;
    // Kept apart from signed integers so that values above the int64 maximum print unchanged.
    case V::number_unsigned:
      Uint(j.template get<std::uint64_t>());
      return true;
    case V::number_float:
      return Double(j.template get<double>());
    case V::string:
      String(j.template get_ref<const std::string&>());
      return true;
    // Binary values have no JSON form; they become null without an error being recorded.
    case V::binary:
      Null();
      return true;
    case V::array: {
      bool ok = true;
      BeginArray();
      for (const auto& v : j) ok = WriteValue(v) && ok;
      EndArray();
      return ok;
    }
    case V::object: {
      bool ok = true;
      BeginObject();
      for (auto it = j.begin(); it != j.end(); ++it) {
        Key(it.key());
        ok = WriteValue(it.value()) && ok;
      }
      EndObject();
      return ok;
    }
  }
  return true;
}

bool JsonWriter::Value(const Json& j) { return WriteValue(j); }
bool JsonWriter::Value(const OrderedJson& j) { return WriteValue(j); }

namespace {
template <class J>
Result<std::string> Encode(const J& j, bool escape_html) {
  std::string out;
  JsonWriter w(out, escape_html);
  // The returned flag can be ignored because the writer keeps the error, which is checked once the
  // whole tree is written.
  w.Value(j);
  if (!w.Ok()) return Fail(Error(w.ErrorText()));
  return out;
}
}  // namespace

Result<std::string> EncodeGo(const OrderedJson& j, bool escape_html) {
  return Encode(j, escape_html);
}
Result<std::string> EncodeGo(const Json& j, bool escape_html) { return Encode(j, escape_html); }

Result<std::string> CompactGo(std::string_view raw, bool escape_html) {
  // AppendCompactGo does no syntax checks of its own, so invalid text has to be stopped here.
  if (!JsonScanner::Valid(raw)) {
    return Fail(Error("json: invalid raw JSON value"));
  }
  std::string out;
  out.reserve(raw.size());
  AppendCompactGo(out, raw, escape_html);
  return out;
}

// Expects valid JSON and appends to out without clearing it. Whitespace is dropped only outside
// strings, and numbers keep their spelling: 2.5e3 stays 2.5e3.
void AppendCompactGo(std::string& out, std::string_view raw, bool escape_html) {
  std::size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c != '"') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A string: copy up to its closing quote, escaping what Go escapes in its compact form.
    out.push_back('"');
    ++i;
    while (i < raw.size()) {
      char d = raw[i];
      if (d == '\\') {
        out.push_back(d);
        // The escaped character is copied along with its backslash, so an escaped quote is not
        // taken for the end of the string.
        if (i + 1 < raw.size()) out.push_back(raw[i + 1]);
        i += 2;
        continue;
      }
      if (d == '"') {
        out.push_back('"');
        ++i;
        break;
      }
      if (escape_html && (d == '<' || d == '>' || d == '&')) {
        out += "\\u00";
        out.push_back(kHex[static_cast<unsigned char>(d) >> 4]);
        out.push_back(kHex[d & 0xF]);
        ++i;
        continue;
      }
      if (static_cast<unsigned char>(d) >= 0x80) {
        std::size_t len = 0;
        char32_t r = DecodeRune(raw, i, len);
        if (r == 0xFFFD && len == 1) {
          // Invalid UTF-8 never leaves us: a text frame or file holding it would be unreadable.
          out += "\\ufffd";
        } else if (escape_html && (r == 0x2028 || r == 0x2029)) {
          // Here the two separators are escaped only with escape_html, whereas AppendGoString
          // escapes them in either mode.
          out += r == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
          out.append(raw.data() + i, len);
        }
        i += len;
        continue;
      }
      out.push_back(d);
      ++i;
    }
  }
}

// Expects compact input, since whitespace outside strings would be copied through on top of the
// added breaks. Strings are consumed whole, so braces, commas and colons inside them cause no line
// breaks. Each level indents by two spaces.
std::string IndentGo(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    switch (c) {
      case '"': {
        std::size_t start = i++;
        while (i < compact.size() && compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
        out.append(compact.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[':
        out.push_back(c);
        // Empty containers stay on one line.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          // Taking the closing bracket here keeps it from the case below, which would lower depth
          // without a matching increase.
          out.push_back(compact[++i]);
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        // Lowered before the line break so that the bracket lines up with the line that opened it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {
// Unlike Encode, this reports no error: a non-finite number simply shows up as null in the text.
template <class J>
std::string Dump(const J& j, bool escape_html) {
  std::string out;
  JsonWriter w(out, escape_html);
  w.Value(j);
  return out;
}
}  // namespace

std::string DumpCompact(const Json& j) { return Dump(j, true); }
std::string DumpCompact(const OrderedJson& j) { return Dump(j, true); }
std::string DumpPlain(const Json& j) { return Dump(j, false); }
std::string DumpPlain(const OrderedJson& j) { return Dump(j, false); }
// HTML characters stay readable here, as in DumpPlain; only DumpCompact escapes them.
std::string DumpIndent(const Json& j) { return IndentGo(Dump(j, false)); }
std::string DumpIndent(const OrderedJson& j) { return IndentGo(Dump(j, false)); }

}  // namespace dovrik::base
