/*
 * Reads the text out of a diagram's data model in one pass over its XML, tracking the depths of
 * open elements instead of building a tree. A point's text gathers in one buffer and is kept or
 * dropped when the point closes. A read error or too many elements ends the pass with an error and
 * no partial texts.
 */
#include "docgen/diagram_reader.h"

#include "docgen/docx_internal.h"
#include "docgen/xml_reader.h"

namespace dovrik::docgen {

base::Result<std::vector<std::string>> diagramTexts(Package& pkg, std::string_view source_part,
                                                    std::string_view rel_id) {
  auto part = openRelated(pkg, source_part, rel_id);
  if (!part) return base::Fail(part.error());
  using Tok = XMLReader::Token;
  XMLReader x(part->text);
  std::vector<std::string> out;
  std::string cur;
  int count = 0;
  std::size_t pt = 0, body = 0, run = 0;  // depths of the open point, its text body, a text run
  bool keep = false;
  for (;;) {
    auto t = x.Next();
    if (!t) return base::Fail(base::Wrapf(t.error(), "{}", part->name));
    if (*t == Tok::kEOF) return out;
    if (*t == Tok::kStart) {
      if (++count > kMaxElements) return base::Fail(ElementsError());
      const std::string_view n = x.Local();
      if (pt == 0 && n == "pt") {
        pt = x.Depth();
        const std::string_view type = x.AttrValue("type");
        keep = type != "pres" && type != "parTrans" && type != "sibTrans";
        cur.clear();
      } else if (pt != 0 && n == "t") {
        // The text body and the run inside it are both named t: the outer one sets body, the inner
        // one run, and only text inside the inner one is gathered.
        if (body == 0) {
          body = x.Depth();
        } else if (run == 0) {
          run = x.Depth();
        }
      } else if (body != 0 && n == "p" && !cur.empty()) {
        cur.push_back(' ');
      }
    } else if (*t == Tok::kText) {
      if (run != 0) cur += x.Text();
    } else if (*t == Tok::kEnd) {
      // At an end token Depth() no longer counts the element that closed, hence the + 1.
      const std::size_t closed = x.Depth() + 1;
      if (closed == run) {
        run = 0;
      } else if (closed == body) {
        body = 0;
      } else if (closed == pt) {
        pt = 0;
        const std::string s = trimmed(cur);
        if (keep && !s.empty()) out.push_back(s);
      }
    }
  }
}

std::string unreadDiagramMark(std::string_view desc, const base::Error& why) {
  return objectMark("도해", desc) + " (읽지 못한 도해: " + why.message() + ")";
}

}  // namespace dovrik::docgen
