#include "base/json.h"

namespace dovrik::base {

std::string EscapeHTMLInJSON(std::string_view in) {
  // '<', '>', '&' and U+2028/2029 can only occur inside strings in encoded JSON, so a plain scan
  // over the whole text is safe.
  std::string out;
  out.reserve(in.size() + 16);
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {
template <class J>
std::string Dump(const J& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string DumpCompact(const Json& j) { return EscapeHTMLInJSON(Dump(j, -1)); }
std::string DumpCompact(const OrderedJson& j) { return EscapeHTMLInJSON(Dump(j, -1)); }
std::string DumpPlain(const Json& j) { return Dump(j, -1); }
std::string DumpPlain(const OrderedJson& j) { return Dump(j, -1); }
std::string DumpIndent(const Json& j) { return Dump(j, 2); }
std::string DumpIndent(const OrderedJson& j) { return Dump(j, 2); }

std::string ParseErrorText(const std::exception& e) {
  std::string_view what = e.what();
  return std::string(what.substr(0, what.find("; last read:")));
}

namespace {
template <class J>
Result<J> Parse(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error("invalid JSON: " + ParseErrorText(e)));
  }
}
}  // namespace

Result<Json> ParseJson(std::string_view text) { return Parse<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return Parse<OrderedJson>(text); }

}  // namespace dovrik::base
