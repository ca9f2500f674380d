/*
 * Turns XML text into a stream of start, text and end tokens, pulled one at a time through Next
 * without building a tree. Next looks at the bytes at pos_ and hands a tag or a run of text to a
 * parse step, which moves pos_ on and leaves the name, attributes or text in fields for the
 * caller. A stack of open elements checks that tags pair up and limits how long namespace bindings
 * live. Skip and ReadText are loops over Next that go by the depth of that stack.
 */
#include "docgen/xml_reader.h"

#include <charconv>
#include <cstring>

#include "base/utf8.h"

namespace dovrik::docgen {
namespace {

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool EndsName(char c) { return IsSpaceByte(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

// Applied to numeric references, whose values the UTF-8 check of the input cannot see: &#0;,
// &#xD800; (a surrogate) and &#x110000; are refused.
bool XMLChar(std::uint32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// The value of the encoding declaration in an XML declaration, or "" when there is none.
std::string_view DeclaredEncoding(std::string_view in) {
  // White space must follow the opening, or an xml-stylesheet instruction would pass for a
  // declaration. A malformed declaration gives "", which Next treats as if no encoding were named.
  if (!in.starts_with("<?xml") || in.size() < 6 || !IsSpaceByte(in[5])) return {};
  const std::size_t end = in.find("?>");
  if (end == std::string_view::npos) return {};
  std::string_view decl = in.substr(0, end);
  const std::size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  std::size_t i = at + 8;
  while (i < decl.size() && IsSpaceByte(decl[i])) ++i;
  if (i >= decl.size() || decl[i] != '=') return {};
  ++i;
  while (i < decl.size() && IsSpaceByte(decl[i])) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return {};
  const char q = decl[i++];
  const std::size_t close = decl.find(q, i);
  if (close == std::string_view::npos) return {};
  return decl.substr(i, close - i);
}

}  // namespace

std::string_view LocalName(std::string_view qname) {
  const std::size_t colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

XMLReader::XMLReader(std::string_view text) : in_(text) {}

// Makes the error permanent: from then on Next returns it again without touching the input. Errors
// from the parse steps are stored the same way by Next.
base::Result<XMLReader::Token> XMLReader::Fail(std::string_view what) {
  failed_ = true;
  error_ = base::Errorf("xml: {} at byte {}", what, pos_);
  return base::Fail(error_);
}

bool XMLReader::SkipSpace() {
  while (pos_ < in_.size() && IsSpaceByte(in_[pos_])) ++pos_;
  return pos_ < in_.size();
}

// Searches from the newest binding back, so an inner element that binds a prefix again hides the
// outer one. An unbound prefix gives an empty view, not an error.
std::string_view XMLReader::NamespaceOf(std::string_view prefix) const {
  if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
  for (auto it = ns_.rbegin(); it != ns_.rend(); ++it) {
    if (it->prefix == prefix) return it->uri;
  }
  return {};
}

// The prefix is ignored, so if w:id and r:id stand on one element, the first written is returned.
// The list stays that of the last start tag until another one is read.
const XMLAttr* XMLReader::Attr(std::string_view local) const {
  for (const XMLAttr& a : attrs_) {
    if (a.local == local) return &a;
  }
  return nullptr;
}

std::string_view XMLReader::AttrValue(std::string_view local) const {
  const XMLAttr* a = Attr(local);
  return a == nullptr ? std::string_view{} : std::string_view(a->value);
}

// Appends to out, so ParseText can join several stretches. The text never grows, because a
// reference is longer than the character it stands for: &#x10FFFF; takes ten bytes and becomes
// four.
base::Status XMLReader::DecodeInto(std::string_view raw, std::string& out) {
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '&') {
      const std::size_t semi = raw.find(';', i + 1);
      if (semi == std::string_view::npos || semi - i > 40) {
        return base::Fail(base::Errorf("xml: unterminated entity reference"));
      }
      const std::string_view name = raw.substr(i + 1, semi - i - 1);
      if (name == "amp") {
        out += '&';
      } else if (name == "lt") {
        out += '<';
      } else if (name == "gt") {
        out += '>';
      } else if (name == "quot") {
        out += '"';
      } else if (name == "apos") {
        out += '\'';
      } else if (name.size() >= 2 && name[0] == '#') {
        std::string_view digits = name.substr(1);
        int base = 10;
        if (digits[0] == 'x') {
          digits.remove_prefix(1);
          base = 16;
        }
        std::uint32_t r = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), r, base);
        // Parsing stops at the first byte that is not a digit, so end is checked too; otherwise
        // &#65a; would read as 65, the letter A. A value too large for 32 bits is reported through
        // ec.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
            !XMLChar(r)) {
          return base::Fail(base::Errorf("xml: invalid character reference &{};", name));
        }
        base::AppendRune(out, static_cast<char32_t>(r));
      } else {
        // No DTD is read, so no other entity can be declared.
        return base::Fail(base::Errorf("xml: undefined entity &{};", base::CutBytes(name, 32)));
      }
      i = semi + 1;
      continue;
    }
    // CR LF and a lone CR both become one LF. A CR written as &#13; goes through the branch above
    // and stays a CR.
    if (c == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
      return base::Fail(base::Errorf("xml: illegal character 0x{:02x}", static_cast<int>(c)));
    }
    // Copy the plain stretch in one go.
    std::size_t j = i + 1;
    // Tabs and line feeds lie below 0x20, so they end this loop and the next one takes them in:
    // "ab", a tab and "cd" are copied in two rounds, the tab with "ab". Any other control byte is
    // left for the check above.
    while (j < raw.size() && raw[j] != '&' && raw[j] != '\r' &&
           static_cast<unsigned char>(raw[j]) >= 0x20) {
      ++j;
    }
    while (j < raw.size() && (raw[j] == '\t' || raw[j] == '\n')) ++j;
    out.append(raw.substr(i, j - i));
    i = j;
  }
  return base::Ok();
}

base::Status XMLReader::ParseStart() {
  ++pos_;  // '<'
  const std::size_t name_at = pos_;
  while (pos_ < in_.size() && !EndsName(in_[pos_])) ++pos_;
  const std::string_view qname = in_.substr(name_at, pos_ - name_at);
  if (qname.empty() || qname.front() == ':' || qname.back() == ':') {
    return base::Fail(base::Errorf("xml: invalid element name at byte {}", name_at));
  }
  if (stack_.size() >= kMaxXMLNesting) {
    return base::Fail(base::Errorf("nested more than {} elements deep", kMaxXMLNesting));
  }
  attrs_.clear();
  // Taken before the attributes are read, so that cutting ns_ back to this mark at the element's
  // end removes exactly the bindings it added.
  const std::size_t ns_mark = ns_.size();
  bool empty = false;
  for (;;) {
    // Noted before the space is skipped: a="1"b="2" is refused, while space before the closing >
    // stays optional.
    const bool had_space = pos_ < in_.size() && IsSpaceByte(in_[pos_]);
    if (!SkipSpace()) return base::Fail(base::Errorf("xml: unexpected end inside <{}>", qname));
    if (in_[pos_] == '>') {
      ++pos_;
      break;
    }
    if (in_[pos_] == '/') {
      if (pos_ + 1 >= in_.size() || in_[pos_ + 1] != '>') {
        return base::Fail(base::Errorf("xml: expected /> in <{}>", qname));
      }
      pos_ += 2;
      empty = true;
      break;
    }
    if (!had_space) return base::Fail(base::Errorf("xml: expected space in <{}>", qname));
    const std::size_t an_at = pos_;
    while (pos_ < in_.size() && !EndsName(in_[pos_])) ++pos_;
    const std::string_view aname = in_.substr(an_at, pos_ - an_at);
    if (aname.empty()) return base::Fail(base::Errorf("xml: invalid attribute in <{}>", qname));
    SkipSpace();
    if (pos_ >= in_.size() || in_[pos_] != '=') {
      return base::Fail(base::Errorf("xml: attribute {} without value", aname));
    }
    ++pos_;
    SkipSpace();
    if (pos_ >= in_.size() || (in_[pos_] != '"' && in_[pos_] != '\'')) {
      return base::Fail(base::Errorf("xml: unquoted attribute value"));
    }
    const char q = in_[pos_++];
    const std::size_t close = in_.find(q, pos_);
    if (close == std::string_view::npos) return base::Fail(base::Errorf("xml: unterminated value"));
    const std::string_view raw = in_.substr(pos_, close - pos_);
    // This also catches a missing quote: in <a x="1><b y="2"> the first value runs up to the quote
    // after y= and so contains a '<'.
    if (raw.find('<') != std::string_view::npos) {
      return base::Fail(base::Errorf("xml: '<' in attribute value"));
    }
    pos_ = close + 1;
    XMLAttr a;
    const std::size_t colon = aname.find(':');
    if (colon != std::string_view::npos) {
      a.prefix = aname.substr(0, colon);
      a.local = aname.substr(colon + 1);
    } else {
      a.local = aname;
    }
    if (auto st = DecodeInto(raw, a.value); !st) return st;
    if (a.prefix == "xmlns") {
      ns_.push_back({a.local, a.value});
    } else if (a.prefix.empty() && a.local == "xmlns") {
      ns_.push_back({"", a.value});
    }
    attrs_.push_back(std::move(a));
  }
  stack_.push_back({qname, ns_mark});
  seen_root_ = true;
  local_ = LocalName(qname);
  // A self-closing tag gives only its start token now and stays on the stack. The following call
  // to Next pops it and gives the end token, so callers see <a/> and <a></a> alike.
  pending_end_ = empty;
  return base::Ok();
}

base::Status XMLReader::ParseEnd() {
  pos_ += 2;  // "</"
  const std::size_t name_at = pos_;
  while (pos_ < in_.size() && !EndsName(in_[pos_])) ++pos_;
  const std::string_view qname = in_.substr(name_at, pos_ - name_at);
  SkipSpace();
  if (pos_ >= in_.size() || in_[pos_] != '>') {
    return base::Fail(base::Errorf("xml: unterminated end tag </{}>", base::CutBytes(qname, 64)));
  }
  ++pos_;
  if (stack_.empty() || stack_.back().qname != qname) {
    return base::Fail(base::Errorf("xml: unexpected end element </{}>", base::CutBytes(qname, 64)));
  }
  local_ = LocalName(qname);
  ns_.resize(stack_.back().ns_mark);
  stack_.pop_back();
  return base::Ok();
}

// Plain text and CDATA sections that touch become one token. A comment or processing instruction
// ends the run, so the text of one element can arrive in several tokens.
base::Status XMLReader::ParseText() {
  text_.clear();
  while (pos_ < in_.size()) {
    if (in_[pos_] != '<') {
      std::size_t end = in_.find('<', pos_);
      if (end == std::string_view::npos) end = in_.size();
      if (auto st = DecodeInto(in_.substr(pos_, end - pos_), text_); !st) return st;
      pos_ = end;
      continue;
    }
    if (in_.substr(pos_).starts_with("<![CDATA[")) {
      const std::size_t end = in_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return base::Fail(base::Errorf("xml: unterminated CDATA"));
      const std::string_view raw = in_.substr(pos_ + 9, end - pos_ - 9);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
          text_ += '\n';
          if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else {
          text_ += raw[i];
        }
      }
      pos_ = end + 3;
      continue;
    }
    break;
  }
  return base::Ok();
}

base::Result<XMLReader::Token> XMLReader::Next() {
  if (failed_) return base::Fail(error_);
  // Done once, on the first call. Later cuts at ASCII marks such as '<' cannot split a character,
  // since every byte of a multi-byte UTF-8 character is 0x80 or above.
  if (!checked_) {
    checked_ = true;
    if (!base::ValidUTF8(in_)) return Fail("text is not valid UTF-8");
    const std::string_view enc = DeclaredEncoding(in_);
    if (!enc.empty() && !base::EqualFoldASCII(enc, "utf-8")) {
      return Fail("encoding \"" + std::string(base::CutBytes(enc, 40)) + "\" is not read");
    }
  }
  if (pending_end_) {
    pending_end_ = false;
    local_ = LocalName(stack_.back().qname);
    ns_.resize(stack_.back().ns_mark);
    stack_.pop_back();
    return Token::kEnd;
  }
  while (pos_ < in_.size()) {
    // CDATA has to be recognised here, because the test for "<!" further down would refuse it as a
    // document type declaration.
    if (in_[pos_] != '<' || in_.substr(pos_).starts_with("<![CDATA[")) {
      if (stack_.empty()) {
        // Only white space may stand outside the root element.
        while (pos_ < in_.size() && IsSpaceByte(in_[pos_])) ++pos_;
        if (pos_ < in_.size() && in_[pos_] != '<') return Fail("text outside the root element");
        if (pos_ < in_.size() && in_.substr(pos_).starts_with("<![CDATA[")) {
          return Fail("CDATA outside the root element");
        }
        continue;
      }
      if (auto st = ParseText(); !st) {
        failed_ = true;
        error_ = st.error();
        return base::Fail(error_);
      }
      return Token::kText;
    }
    const std::string_view rest = in_.substr(pos_);
    if (rest.starts_with("<!--")) {
      // Searching from behind the opening keeps the dashes of <!--> from counting as its close.
      const std::size_t end = in_.find("-->", pos_ + 4);
      if (end == std::string_view::npos) return Fail("unterminated comment");
      pos_ = end + 3;
      continue;
    }
    if (rest.starts_with("<!")) return Fail("document type declarations are not read");
    if (rest.starts_with("<?")) {
      const std::size_t end = in_.find("?>", pos_ + 2);
      if (end == std::string_view::npos) return Fail("unterminated processing instruction");
      pos_ = end + 2;
      continue;
    }
    base::Status st = rest.starts_with("</") ? ParseEnd() : ParseStart();
    if (!st) {
      failed_ = true;
      error_ = st.error();
      return base::Fail(error_);
    }
    return rest.starts_with("</") ? Token::kEnd : Token::kStart;
  }
  // Input that stops inside an open element is an error, so a cut file is not mistaken for a
  // complete one.
  if (!stack_.empty())
    return Fail("unexpected end of text inside <" + std::string(stack_.back().qname) + ">");
  return Token::kEOF;
}

// Call it right after a start token, while the element is on the stack. If the depth is then 3,
// the target is 2: the ends of inner elements leave it at 3 or more, and the element's own end
// brings it to 2.
base::Status XMLReader::Skip() {
  const std::size_t target = stack_.size() - 1;
  for (;;) {
    auto t = Next();
    if (!t) return base::Fail(t.error());
    if (*t == Token::kEOF) return base::Fail(base::Errorf("xml: unexpected end of text"));
    if (*t == Token::kEnd && stack_.size() == target) return base::Ok();
  }
}

// Like Skip, it must directly follow a start token. Child elements are passed over whole, text
// included: <t>a<b>x</b>c</t> gives "ac".
base::Result<std::string> XMLReader::ReadText() {
  const std::size_t target = stack_.size() - 1;
  std::string out;
  for (;;) {
    auto t = Next();
    if (!t) return base::Fail(t.error());
    switch (*t) {
      case Token::kText:
        out += text_;
        break;
      case Token::kStart:
        if (auto st = Skip(); !st) return base::Fail(st.error());
        break;
      case Token::kEnd:
        if (stack_.size() == target) return out;
        break;
      case Token::kEOF:
        return base::Fail(base::Errorf("xml: unexpected end of text"));
    }
  }
}

}  // namespace dovrik::docgen
