// Small PowerPoint packages and chart parts made from XML snippets for the reader tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "docgen/packagewriter.h"
#include "docgen/reader_test_util.h"

namespace dovrik::docgen::testing {

inline constexpr std::string_view kPNS =
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
    "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"";

inline std::string SpTree(std::string_view shapes) {
  return fmt::format(
      "<p:sld {}><p:cSld><p:spTree><p:nvGrpSpPr/><p:grpSpPr/>{}</p:spTree></p:cSld></p:sld>", kPNS,
      shapes);
}

// One paragraph: properties (inner XML of a:pPr, with attributes) and runs of plain text.
inline std::string APara(std::string_view text, std::string_view ppr = "") {
  return fmt::format("<a:p>{}<a:r><a:t>{}</a:t></a:r></a:p>", ppr, text);
}

struct SpOpts {
  std::string ph;   // "" for none; "body" written as <p:ph idx=…/> without type when body_no_type
  std::string idx;  // placeholder index
  std::string off;  // "x y" or ""
  std::string ext = "100 100";
  std::string extra_nv;  // attributes of cNvPr
};

inline std::string Sp(const SpOpts& o, std::string_view paras) {
  std::string ph;
  if (!o.ph.empty() || !o.idx.empty()) {
    ph = "<p:ph";
    if (!o.ph.empty()) ph += fmt::format(" type=\"{}\"", o.ph);
    if (!o.idx.empty()) ph += fmt::format(" idx=\"{}\"", o.idx);
    ph += "/>";
  }
  std::string xfrm;
  if (!o.off.empty()) {
    const auto sp = o.off.find(' ');
    const auto ep = o.ext.find(' ');
    xfrm = fmt::format("<a:xfrm><a:off x=\"{}\" y=\"{}\"/><a:ext cx=\"{}\" cy=\"{}\"/></a:xfrm>",
                       o.off.substr(0, sp), o.off.substr(sp + 1), o.ext.substr(0, ep),
                       o.ext.substr(ep + 1));
  }
  return fmt::format(
      "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"s\" {}/><p:cNvSpPr/><p:nvPr>{}</p:nvPr></p:nvSpPr>"
      "<p:spPr>{}</p:spPr><p:txBody><a:bodyPr/>{}</p:txBody></p:sp>",
      o.extra_nv, ph, xfrm, paras);
}

// A deck: slides in order (each an spTree's shapes), optional notes per slide index, a layout's
// shapes shared by all slides, and extra parts and slide relationships.
struct PptxBuilder {
  std::vector<std::string> slides;
  std::map<std::size_t, std::string> notes;  // slide index -> notes shapes
  std::string layout;                        // shapes of slideLayout1
  std::string master;                        // shapes of slideMaster1
  std::vector<std::tuple<std::string, std::string, std::string>> slide_rels;  // for every slide
  std::vector<part> extra;
  bool write_presentation = true;

  std::string Build() const {
    std::vector<part> parts;
    std::string pres = fmt::format("<p:presentation {}><p:sldIdLst>", kPNS);
    std::vector<std::tuple<std::string, std::string, std::string>> prels;
    for (std::size_t i = 0; i < slides.size(); ++i) {
      pres += fmt::format("<p:sldId id=\"{}\" r:id=\"s{}\"/>", 256 + i, i + 1);
      prels.emplace_back(fmt::format("s{}", i + 1), "slide",
                         fmt::format("slides/slide{}.xml", i + 1));
    }
    pres += "</p:sldIdLst></p:presentation>";
    if (write_presentation) {
      parts.push_back({"ppt/presentation.xml", pres});
      parts.push_back({"ppt/_rels/presentation.xml.rels", Rels(prels)});
    }
    for (std::size_t i = 0; i < slides.size(); ++i) {
      parts.push_back({fmt::format("ppt/slides/slide{}.xml", i + 1), slides[i]});
      auto rels = slide_rels;
      if (!layout.empty() || !master.empty())
        rels.emplace_back("L", "slideLayout", "../slideLayouts/slideLayout1.xml");
      if (notes.contains(i))
        rels.emplace_back("N", "notesSlide", fmt::format("../notesSlides/notesSlide{}.xml", i + 1));
      parts.push_back({fmt::format("ppt/slides/_rels/slide{}.xml.rels", i + 1), Rels(rels)});
    }
    for (const auto& [i, shapes] : notes) {
      parts.push_back({fmt::format("ppt/notesSlides/notesSlide{}.xml", i + 1), SpTree(shapes)});
    }
    if (!layout.empty() || !master.empty()) {
      parts.push_back({"ppt/slideLayouts/slideLayout1.xml", SpTree(layout)});
      parts.push_back({"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                       Rels({{"M", "slideMaster", "../slideMasters/slideMaster1.xml"}})});
      parts.push_back({"ppt/slideMasters/slideMaster1.xml", SpTree(master)});
    }
    for (const part& p : extra) parts.push_back(p);
    auto z = buildZip(parts);
    return z ? *z : std::string();
  }
};

// A chart part: the inner XML of c:chart after the optional date1904 flag.
inline std::string ChartPart(std::string_view chart, bool date1904 = false) {
  return fmt::format("<c:chartSpace {}>{}<c:chart>{}</c:chart></c:chartSpace>", kPNS,
                     date1904 ? "<c:date1904 val=\"1\"/>" : "", chart);
}

// A string or number cache of points, in order from index 0.
inline std::string Cache(std::string_view kind, const std::vector<std::string>& pts,
                         std::string_view format = "") {
  std::string out = fmt::format("<c:{0}Ref><c:f>S!A1</c:f><c:{0}Cache>", kind);
  if (!format.empty()) out += fmt::format("<c:formatCode>{}</c:formatCode>", format);
  out += fmt::format("<c:ptCount val=\"{}\"/>", pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i)
    out += fmt::format("<c:pt idx=\"{}\"><c:v>{}</c:v></c:pt>", i, pts[i]);
  return out + fmt::format("</c:{0}Cache></c:{0}Ref>", kind);
}

inline std::string Series(std::string_view name, const std::vector<std::string>& cats,
                          const std::vector<std::string>& vals, std::string_view format = "") {
  std::string out = "<c:ser><c:idx val=\"0\"/>";
  if (!name.empty()) out += fmt::format("<c:tx>{}</c:tx>", Cache("str", {std::string(name)}));
  if (!cats.empty()) out += fmt::format("<c:cat>{}</c:cat>", Cache("str", cats));
  out += fmt::format("<c:val>{}</c:val></c:ser>", Cache("num", vals, format));
  return out;
}

}  // namespace dovrik::docgen::testing
