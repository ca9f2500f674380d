// Small Word packages made from XML snippets for the reader tests.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "docgen/dump_test_util.h"
#include "docgen/packagewriter.h"
#include "docgen/reader.h"

namespace dovrik::docgen::testing {

// Goes on the root element of the main, styles and numbering parts, so that snippets can use these
// prefixes without declaring them. The blank ending each piece but the last separates the
// attributes once the literals are joined.
inline constexpr std::string_view kWNS =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\" "
    "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
    "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
    "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\"";

// Here type is just the last segment of the relationship type URI. Only hyperlink is marked
// external; other targets name parts inside the package. Values are inserted as they are, so an
// ampersand in a target must come already escaped.
inline std::string Rels(
    const std::vector<std::tuple<std::string, std::string, std::string>>& rels) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (const auto& [id, type, target] : rels) {
    const bool external = type == "hyperlink";
    out += fmt::format(
        "<Relationship Id=\"{}\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/{}\" "
        "Target=\"{}\"{}/>",
        id, type, target, external ? " TargetMode=\"External\"" : "");
  }
  return out + "</Relationships>";
}

// A Word package: body is the inner XML of w:body; styles and numbering the inner XML of their
// roots (none when empty); rels are extra relationships of the main part (id, type, target).
struct DocxBuilder {
  std::string body;
  std::string styles;
  std::string numbering;
  std::vector<std::tuple<std::string, std::string, std::string>> rels;
  std::vector<part> extra;

  std::string Build() const {
    std::vector<part> parts;
    parts.push_back({"_rels/.rels", Rels({{"rId1", "officeDocument", "word/document.xml"}})});
    parts.push_back({"word/document.xml",
                     fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                                 "<w:document {}><w:body>{}</w:body></w:document>",
                                 kWNS, body)});
    // Build is const, so the additions go into a copy. The ids rIdS and rIdN are taken here and
    // must not be used in rels.
    auto all = rels;
    if (!styles.empty()) {
      all.emplace_back("rIdS", "styles", "styles.xml");
      parts.push_back({"word/styles.xml", fmt::format("<w:styles {}>{}</w:styles>", kWNS, styles)});
    }
    if (!numbering.empty()) {
      all.emplace_back("rIdN", "numbering", "numbering.xml");
      parts.push_back(
          {"word/numbering.xml", fmt::format("<w:numbering {}>{}</w:numbering>", kWNS, numbering)});
    }
    // Written after the optional parts, because they add their relationships above. It is present
    // even when there are none.
    parts.push_back({"word/_rels/document.xml.rels", Rels(all)});
    // Extra parts need their full name in the package, such as word/footnotes.xml, and their own
    // entry in rels if the main part is to refer to them.
    for (const part& p : extra) parts.push_back(p);
    auto z = buildZip(parts);
    // A failure of the zip writer shows up as an empty string.
    return z ? *z : std::string();
  }
};

// The blocks a package reads as, or one line "error: …".
inline std::vector<std::string> ReadBlocks(const std::string& bytes) {
  auto d = ReadDOCX(bytes);
  // The error takes the place of the blocks, so a test compares a refusal and a success in the
  // same way.
  if (!d) return {"error: " + d.error().message()};
  return DumpBlocks(*d);
}

// The text is not escaped, so it must already be valid XML content. The xml:space attribute marks
// blanks at its ends as significant.
inline std::string WRun(std::string_view text) {
  return fmt::format("<w:r><w:t xml:space=\"preserve\">{}</w:t></w:r>", text);
}
inline std::string P(std::string_view text) { return fmt::format("<w:p>{}</w:p>", WRun(text)); }
// Empty text gives a paragraph with properties and no run at all, not one with an empty run.
inline std::string PStyle(std::string_view style, std::string_view text) {
  return fmt::format("<w:p><w:pPr><w:pStyle w:val=\"{}\"/></w:pPr>{}</w:p>", style,
                     text.empty() ? std::string() : WRun(text));
}
// The level is passed as text, so a test can also write one that is not a number.
inline std::string PNum(int num_id, std::string_view ilvl, std::string_view text) {
  return fmt::format(
      "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"{}\"/><w:numId "
      "w:val=\"{}\"/></w:numPr></w:pPr>{}</w:p>",
      ilvl, num_id, text.empty() ? std::string() : WRun(text));
}
inline std::string Blank() { return "<w:p/>"; }

// One abstract numbering (id a) with levels (format, text) from level 0, and the instance n.
inline std::string Numbering(int n, int a,
                             const std::vector<std::pair<std::string, std::string>>& levels,
                             std::string_view start = "1", std::string_view overrides = "") {
  // The start value applies to every level, and overrides is raw XML placed inside the w:num
  // element.
  std::string out = fmt::format("<w:abstractNum w:abstractNumId=\"{}\">", a);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // The indent grows by 720 twentieths of a point, half an inch, per level: level 0 stands at
    // 720 and level 2 at 2160.
    out += fmt::format(
        "<w:lvl w:ilvl=\"{}\"><w:start w:val=\"{}\"/><w:numFmt w:val=\"{}\"/>"
        "<w:lvlText w:val=\"{}\"/><w:pPr><w:ind w:left=\"{}\"/></w:pPr></w:lvl>",
        i, start, levels[i].first, levels[i].second, 720 * (i + 1));
  }
  out +=
      fmt::format("</w:abstractNum><w:num w:numId=\"{}\"><w:abstractNumId w:val=\"{}\"/>{}</w:num>",
                  n, a, overrides);
  return out;
}

}  // namespace dovrik::docgen::testing
