// A strict, streaming XML reader for the parts of office packages. It reads UTF-8 only, knows the
// five predefined entities and character references and nothing else: a document type
// declaration is refused, so no DTD is ever read and no entity can expand. It keeps no tree and
// never recurses; its element stack is bounded by kMaxXMLNesting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dovrik::docgen {

// Hard bound on element nesting, also inside content the callers skip.
inline constexpr std::size_t kMaxXMLNesting = 1024;

// The namespace of relationship references in transitional Office Open XML.
inline constexpr std::string_view kRelNS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// What a reader reports when a part ends inside an element it was still reading.
inline base::Error XMLEndError() { return base::Errorf("xml: unexpected end of text"); }

struct XMLAttr {
  std::string_view prefix;
  std::string_view local;
  std::string value;  // entities decoded
};

class XMLReader {
 public:
  enum class Token { kStart, kEnd, kText, kEOF };

  // text must outlive the reader.
  explicit XMLReader(std::string_view text);

  // The next token. After kStart, Local() and Attrs() describe the element; after kText, Text()
  // holds the character data (CDATA included, line ends normalised). Comments and processing
  // instructions are passed over. An error is final.
  base::Result<Token> Next();

  std::string_view Local() const { return local_; }
  const std::vector<XMLAttr>& Attrs() const { return attrs_; }
  const std::string& Text() const { return text_; }
  // Nesting of the current element (1 for the root) after kStart; of its parent after kEnd.
  std::size_t Depth() const { return stack_.size(); }

  // After kStart: passes over the element's content up to and including its end.
  base::Status Skip();
  // After kStart: the character data directly inside the element, child elements passed over.
  base::Result<std::string> ReadText();

  // The namespace bound to an attribute's prefix at the current element ("" when none).
  std::string_view NamespaceOf(std::string_view prefix) const;

  // The first attribute with this local name, or nullptr.
  const XMLAttr* Attr(std::string_view local) const;
  // Its value, or "" when absent.
  std::string_view AttrValue(std::string_view local) const;

 private:
  base::Result<Token> Fail(std::string_view what);
  base::Status ParseStart();
  base::Status ParseEnd();
  base::Status ParseText();
  base::Status DecodeInto(std::string_view raw, std::string& out);
  bool SkipSpace();

  struct Open {
    std::string_view qname;
    std::size_t ns_mark;  // size of ns_ when the element opened
  };
  struct Binding {
    std::string_view prefix;
    std::string uri;
  };

  std::string_view in_;
  std::size_t pos_ = 0;
  bool checked_ = false;
  bool failed_ = false;
  base::Error error_;
  bool pending_end_ = false;  // an empty-element tag still owes its end token
  bool seen_root_ = false;
  std::vector<Open> stack_;
  std::vector<Binding> ns_;
  std::string_view local_;
  std::vector<XMLAttr> attrs_;
  std::string text_;
};

// The local part of a qualified name.
std::string_view LocalName(std::string_view qname);

}  // namespace dovrik::docgen
