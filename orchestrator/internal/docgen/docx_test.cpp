/*
 * Checks the DOCX writer by turning small documents into package bytes, unzipping them and
 * comparing the XML parts with what Word should read. Documents come either from Doc, which fills
 * blocks by hand, or from Parse, which starts from Markdown. WriteDocx does the round trip and
 * hands back parsed XML; ParagraphStyles and Lists then flatten that XML into short strings, so
 * one ElementsAre shows a whole layout. Some tests compare raw XML text instead, where element
 * order and exact spelling matter. The last tests cover esc, the text escaping, on its own and
 * through the writer.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "docgen/build_test_util.h"
#include "docgen/document.h"
#include "docgen/packagewriter.h"
#include "docgen/writer.h"
#include "docgen/zip_test_util.h"

namespace dovrik::docgen {
namespace {

using ::testing::ElementsAre;
using testing::Unzip;

using testing::Heading;
using testing::Item;
using testing::List;
using testing::Para;
using testing::T;

// One written package, unzipped and parsed. body is a handle into document, not a copy, so it is
// usable just as long as the Docx lives. Calls such as ParagraphStyles(WriteDocx(...).body) work
// because the temporary lasts to the end of the full expression and the result holds its own
// strings.
struct Docx {
  std::vector<testing::Entry> entries;
  pugi::xml_document document, numbering, styles;
  pugi::xml_node body;
};

// Writes d, unzips the result and parses the three parts most tests look at. If the writer fails,
// the test is marked as failed and an empty Docx comes back, whose null pugixml handles read as
// empty strings.
Docx WriteDocx(const Document& d) {
  Docx out;
  auto bytes = WriteDOCX(d);
  // EXPECT, not ASSERT: a fatal gtest assertion returns without a value, which does not compile in
  // a function that returns Docx. The early return below does that job.
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return out;
  out.entries = Unzip(*bytes);
  // The lambda returns void, so ASSERT is allowed here. A fatal failure leaves just the lambda,
  // and the loads after it still run.
  auto load = [&](pugi::xml_document& x, const char* name) {
    const std::string* body = testing::Find(out.entries, name);
    ASSERT_NE(body, nullptr) << name;
    // Default pugixml parsing drops text nodes made up of whitespace alone, so a w:t holding a
    // single space reads as empty in these tests.
    ASSERT_TRUE(x.load_string(body->c_str())) << name;
  };
  load(out.document, "word/document.xml");
  load(out.numbering, "word/numbering.xml");
  load(out.styles, "word/styles.xml");
  // Taken after the load, because loading resets the document and would leave an earlier handle
  // dangling.
  out.body = out.document.child("w:document").child("w:body");
  return out;
}

// Builds a document without Parse, so a test can hold odd values such as heading level 99. Fields
// other than the title and blocks keep their defaults.
Document Doc(std::string title, std::vector<Block> blocks) {
  Document d;
  d.Title = std::move(title);
  d.Blocks = std::move(blocks);
  return d;
}

// Gives the style id of each paragraph directly under body, in order. Paragraphs inside table
// cells are not children of body and are skipped. A paragraph without a style gives "", since
// pugixml's missing nodes read as empty.
std::vector<std::string> ParagraphStyles(const pugi::xml_node& body) {
  std::vector<std::string> out;
  for (pugi::xml_node p : body.children("w:p")) {
    out.push_back(p.child("w:pPr").child("w:pStyle").attribute("w:val").value());
  }
  return out;
}

// Pins the package at byte level: entry order, XML declarations, zip headers and the fixed
// relationships.
TEST(WriteDOCX, PackageOrderAndFixedParts) {
  auto bytes = WriteDOCX(Doc("", {}));
  ASSERT_TRUE(bytes.has_value());
  const auto entries = Unzip(*bytes);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_THAT(names,
              ElementsAre("[Content_Types].xml", "_rels/.rels", "word/document.xml",
                          "word/_rels/document.xml.rels", "word/styles.xml", "word/numbering.xml"));
  for (const auto& e : entries) {
    EXPECT_TRUE(
        e.body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"))
        << e.name;
  }
  // Same document, same bytes; no times in the headers.
  EXPECT_EQ(*bytes, *WriteDOCX(Doc("", {})));
  // Method 8 is deflate. Zero time, date and extra length keep the output free of anything that
  // changes between runs.
  for (const auto& h : testing::LocalHeaders(*bytes)) {
    EXPECT_EQ(h.method, 8) << h.name;
    EXPECT_EQ(h.time, 0) << h.name;
    EXPECT_EQ(h.date, 0) << h.name;
    EXPECT_EQ(h.extra, 0) << h.name;
  }
  // Guards the loop above, which would pass without checking anything if no headers were found.
  // Six matches the six names listed earlier.
  EXPECT_EQ(testing::LocalHeaders(*bytes).size(), 6u);

  pugi::xml_document ct;
  ASSERT_TRUE(ct.load_string(testing::Find(entries, "[Content_Types].xml")->c_str()));
  auto types = ct.child("Types");
  EXPECT_STREQ(types.find_child_by_attribute("Default", "Extension", "rels")
                   .attribute("ContentType")
                   .value(),
               "application/vnd.openxmlformats-package.relationships+xml");
  EXPECT_STREQ(types.find_child_by_attribute("Override", "PartName", "/word/numbering.xml")
                   .attribute("ContentType")
                   .value(),
               "application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml");
  // Compared as a whole string, so the ids are fixed too: rId1 is the styles part and rId2 the
  // numbering part.
  EXPECT_EQ(
      *testing::Find(entries, "word/_rels/document.xml.rels"),
      std::string(kXMLDecl) +
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
          "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
          "relationships/styles\" Target=\"styles.xml\"/>"
          "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
          "relationships/numbering\" Target=\"numbering.xml\"/></Relationships>");
}

TEST(WriteDOCX, EmptyDocumentIsOneEmptyParagraphOnA4) {
  Docx x = WriteDocx(Doc("", {}));
  const std::string xml = *testing::Find(x.entries, "word/document.xml");
  // Sizes are in twentieths of a point: 11906 by 16838 is 210 by 297 mm, and a margin of 1134 is 2
  // cm. That leaves 11906 - 2 * 1134 = 9638 for text, the width the table tests divide into
  // columns.
  EXPECT_NE(xml.find("<w:body><w:p/><w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
                     "<w:pgMar w:top=\"1134\" w:right=\"1134\" w:bottom=\"1134\" w:left=\"1134\" "
                     "w:header=\"708\" w:footer=\"708\" w:gutter=\"0\"/></w:sectPr></w:body>"),
            std::string::npos)
      << xml;
}

// The title paragraph is left out when the level-1 heading has the same text after trimming, as
// with " Plan " and " Plan". Different text, or the same text at level 2, keeps both.
TEST(WriteDOCX, TitleAndHeadings) {
  EXPECT_THAT(ParagraphStyles(WriteDocx(Doc("Plan", {Heading(1, "Plan")})).body),
              ElementsAre("Heading1"));
  EXPECT_THAT(ParagraphStyles(WriteDocx(Doc(" Plan ", {Heading(1, " Plan")})).body),
              ElementsAre("Heading1"));
  EXPECT_THAT(ParagraphStyles(WriteDocx(Doc("Plan", {Heading(1, "Plan 2")})).body),
              ElementsAre("Title", "Heading1"));
  EXPECT_THAT(ParagraphStyles(WriteDocx(Doc("Plan", {Heading(2, "Plan")})).body),
              ElementsAre("Title", "Heading2"));
  // Heading levels are clamped to 1 to 3: 0 becomes Heading1, while 4, 6 and 99 become Heading3.
  // The empty title adds no paragraph of its own.
  EXPECT_THAT(
      ParagraphStyles(WriteDocx(Doc("", {Heading(0, "a"), Heading(2, "b"), Heading(3, "c"),
                                         Heading(4, "d"), Heading(6, "e"), Heading(99, "f")}))
                          .body),
      ElementsAre("Heading1", "Heading2", "Heading3", "Heading3", "Heading3", "Heading3"));
  Docx x = WriteDocx(Doc("  제목  ", {Para({T("x")})}));
  EXPECT_STREQ(x.body.child("w:p").child("w:r").child("w:t").text().get(), "제목");
}

TEST(WriteDOCX, ListNumberingInstances) {
  // Three lists in a row: one of bullets, one numbered with levels out of range, and one numbered
  // that starts at 5.
  Docx x = WriteDocx(Doc("", {List(false, {Item(0, "a")}),
                              List(true, {Item(0, "b"), Item(7, "deep"), Item(-2, "neg")}),
                              List(true, {Item(0, "c", 5)})}));
  std::vector<std::string> ids, levels;
  for (pugi::xml_node p : x.body.children("w:p")) {
    EXPECT_STREQ(p.child("w:pPr").child("w:pStyle").attribute("w:val").value(), "ListParagraph");
    ids.push_back(p.child("w:pPr").child("w:numPr").child("w:numId").attribute("w:val").value());
    levels.push_back(p.child("w:pPr").child("w:numPr").child("w:ilvl").attribute("w:val").value());
  }
  // The bullet list uses instance 1, and each numbered list here gets an instance of its own, so
  // the second does not carry on the count of the first.
  EXPECT_THAT(ids, ElementsAre("1", "2", "2", "2", "3"));
  // Levels are clamped to 0 to 4, so 7 becomes 4 and -2 becomes 0.
  EXPECT_THAT(levels, ElementsAre("0", "0", "4", "0", "0"));

  pugi::xml_node numbering = x.numbering.child("w:numbering");
  std::vector<std::string> nums;
  for (pugi::xml_node n : numbering.children("w:num")) {
    // Builds "numId->abstractNumId" followed by one " level:start" for each override.
    std::string s = std::string(n.attribute("w:numId").value()) + "->" +
                    n.child("w:abstractNumId").attribute("w:val").value();
    for (pugi::xml_node o : n.children("w:lvlOverride")) {
      s += std::string(" ") + o.attribute("w:ilvl").value() + ":" +
           o.child("w:startOverride").attribute("w:val").value();
    }
    nums.push_back(s);
  }
  // Instances 2 and 3 share definition 1, and Word would count on across them without start
  // overrides. So each restates the start of all five levels; the list starting at 5 has 0:5 and 1
  // elsewhere. Bullets need no overrides.
  EXPECT_THAT(nums, ElementsAre("1->0", "2->1 0:1 1:1 2:1 3:1 4:1", "3->1 0:5 1:1 2:1 3:1 4:1"));

  // The fixed definitions: bullets and numbers on five levels.
  auto lvl = [&](const char* abs, int l, const char* child) {
    // Finds one child of a level in an abstract definition by XPath and returns its w:val. No
    // match gives "", which fails the comparison rather than crashing.
    std::string path = std::string("w:abstractNum[@w:abstractNumId='") + abs +
                       "']/w:lvl[@w:ilvl='" + std::to_string(l) + "']/" + child;
    return std::string(numbering.select_node(path.c_str()).node().attribute("w:val").value());
  };
  EXPECT_EQ(lvl("0", 0, "w:lvlText"), "•");
  EXPECT_EQ(lvl("0", 1, "w:lvlText"), "◦");
  EXPECT_EQ(lvl("0", 2, "w:lvlText"), "▪");
  // Digits at every level: a nested item shows the number its Markdown shows.
  for (int l = 0; l <= 4; ++l) {
    EXPECT_EQ(lvl("1", l, "w:numFmt"), "decimal") << l;
    EXPECT_EQ(lvl("1", l, "w:lvlJc"), "left") << l;
  }
  // In w:lvlText the number after % counts levels from 1, while w:ilvl counts from 0, so level 4
  // shows its own number with %5.
  EXPECT_EQ(lvl("1", 4, "w:lvlText"), "%5.");
  EXPECT_STREQ(
      numbering.select_node("w:abstractNum[@w:abstractNumId='1']/w:lvl[@w:ilvl='4']/w:pPr/w:ind")
          .node()
          .attribute("w:left")
          .value(),
      "2126");
}

// Each list paragraph as "text numId/ilvl" (or "text ind=left" for a paragraph without numbering),
// and each numbering instance as "id: level starts".
struct ListView {
  std::vector<std::string> paras;
  std::vector<std::string> nums;
};

// Flattens the list layout of a written document for comparison. Paragraph text is joined from its
// w:t nodes, so splitting it into more runs does not change the result.
ListView Lists(const Docx& x) {
  ListView v;
  for (pugi::xml_node p : x.body.children("w:p")) {
    std::string text;
    for (pugi::xpath_node t : p.select_nodes(".//w:t")) text += t.node().text().get();
    pugi::xml_node num = p.child("w:pPr").child("w:numPr");
    if (num) {
      text += fmt::format(" {}/{}", num.child("w:numId").attribute("w:val").value(),
                          num.child("w:ilvl").attribute("w:val").value());
    } else if (pugi::xml_node ind = p.child("w:pPr").child("w:ind")) {
      text += fmt::format(" ind={}", ind.attribute("w:left").value());
    }
    v.paras.push_back(text);
  }
  for (pugi::xml_node n : x.numbering.child("w:numbering").children("w:num")) {
    // Instance 1 is the bullet list, which has no starts to show.
    if (std::string_view(n.attribute("w:numId").value()) == "1") continue;
    std::string s = std::string(n.attribute("w:numId").value()) + ":";
    for (pugi::xml_node o : n.children("w:lvlOverride"))
      s += std::string(" ") + o.child("w:startOverride").attribute("w:val").value();
    v.nums.push_back(s);
  }
  return v;
}

// Word counts what the Markdown says: a numbered list goes on across a deeper list and a
// paragraph under its item, keeps its start, and a nested list's numbers go on after a bullet.
TEST(WriteDOCX, NumbersFollowTheMarkdown) {
  const ListView v =
      Lists(WriteDocx(Parse("1. First\n   - sub a\n2. Second\n\ntext\n\n"
                            "7. seven\n8. eight\n\ntext\n\n"
                            "1. a\n\n   more\n\n1. b\n   1. b1\n   - x\n   1. b2\n1. c\n\ntext\n\n"
                            "0. zero\n1. one\n\ntext\n\n"
                            "40000. big\n       1. small",
                            "")));
  // A continuation paragraph such as "more" has no number, just the indent of its item's text. The
  // nested "1." after bullet x is a new list, so b2 moves to instance 5 to begin at 1, and c
  // follows it there. 40000 is written as plain text with the indent, and "small" uses level 1 of
  // instance 6, which no item has used before.
  EXPECT_THAT(v.paras, ElementsAre("First 2/0", "sub a 1/1", "Second 2/0", "text", "seven 3/0",
                                   "eight 3/0", "text", "a 4/0", "more ind=425", "b 4/0", "b1 4/1",
                                   "x 1/1", "b2 5/1", "c 5/0", "text", "zero 6/0", "one 6/0",
                                   "text", "40000. big ind=425", "small 6/1"));
  // Instance 5 starts level 0 at 3, because a and b already took 1 and 2 in instance 4; c
  // therefore still shows 3. A start of 0 is kept, as in instance 6.
  EXPECT_THAT(v.nums, ElementsAre("2: 1 1 1 1 1", "3: 7 1 1 1 1", "4: 1 1 1 1 1", "5: 3 1 1 1 1",
                                  "6: 0 1 1 1 1"));
}

// The title taken from the first level-1 heading is not written again above it.
TEST(WriteDOCX, TitleFromALaterHeadingOnce) {
  EXPECT_THAT(
      ParagraphStyles(WriteDocx(Parse("Intro paragraph.\n\n# 보고서 제목\n\nbody", "")).body),
      ElementsAre("", "Heading1", ""));
  // Just the first level-1 heading counts. Here it is "Other", so the title is written even though
  // a later heading repeats it.
  EXPECT_THAT(ParagraphStyles(WriteDocx(Parse("Intro.\n\n# Other\n\n# 제목", "제목")).body),
              ElementsAre("Title", "", "Heading1", "Heading1"));
}

// The header has two cells and the next row three. The grid follows the longest row, and the short
// header is padded with an empty cell.
TEST(WriteDOCX, Table) {
  Block t;
  t.Kind = Kind(KindTable);
  t.Rows = {{Cell{{T("h1")}}, Cell{{T("h2")}}}, {Cell{{T("a")}}, Cell{{T("b")}}, Cell{{T("c")}}}};
  Docx x = WriteDocx(Doc("", {t}));
  pugi::xml_node tbl = x.body.child("w:tbl");
  ASSERT_TRUE(tbl);
  // An empty paragraph follows the table.
  EXPECT_EQ(tbl.next_sibling().name(), std::string("w:p"));
  EXPECT_FALSE(tbl.next_sibling().first_child());
  EXPECT_STREQ(tbl.child("w:tblPr").child("w:tblStyle").attribute("w:val").value(), "TableGrid");
  EXPECT_STREQ(
      tbl.child("w:tblPr").child("w:tblBorders").child("w:insideV").attribute("w:color").value(),
      "BFBFBF");
  std::vector<std::string> grid;
  for (pugi::xml_node g : tbl.child("w:tblGrid").children("w:gridCol"))
    grid.push_back(g.attribute("w:w").value());
  // 9638 / 3 is 3212.67, rounded down to 3212.
  EXPECT_THAT(grid, ElementsAre("3212", "3212", "3212"));
  pugi::xml_node header = tbl.child("w:tr");
  int cells = 0;
  for (pugi::xml_node tc : header.children("w:tc")) {
    ++cells;
    EXPECT_STREQ(tc.child("w:tcPr").child("w:tcW").attribute("w:w").value(), "3212");
    EXPECT_STREQ(tc.child("w:tcPr").child("w:tcW").attribute("w:type").value(), "dxa");
    EXPECT_STREQ(tc.child("w:tcPr").child("w:shd").attribute("w:fill").value(), "F2F2F2");
    // cells is already incremented, so 1 and 2 are the real header cells and 3 is the padding. The
    // padding cell has the width and shading of the others but an empty paragraph.
    if (cells < 3) {
      EXPECT_TRUE(tc.child("w:p").child("w:r").child("w:rPr").child("w:b"));
      EXPECT_STREQ(tc.child("w:p").child("w:pPr").child("w:pStyle").attribute("w:val").value(),
                   "TableText");
    } else {
      EXPECT_FALSE(tc.child("w:p").first_child());  // the missing cell
    }
  }
  EXPECT_EQ(cells, 3);
  // Shading and bold belong to the header row; body cells have neither.
  pugi::xml_node row = header.next_sibling("w:tr");
  EXPECT_FALSE(row.child("w:tc").child("w:tcPr").child("w:shd"));
  EXPECT_FALSE(row.child("w:tc").child("w:p").child("w:r").child("w:rPr"));
}

// Cells take their column's alignment; a column with none (or past the aligned ones) has no jc.
TEST(WriteDOCX, TableAlignment) {
  Docx x = WriteDocx(Parse("| a | b | c | d |\n| :-- | :-: | --: | --- |\n| 1 | 2 | 3 | 4 |", ""));
  std::vector<std::string> jc;
  for (pugi::xpath_node tc : x.body.select_nodes("w:tbl/w:tr/w:tc")) {
    jc.push_back(tc.node().child("w:p").child("w:pPr").child("w:jc").attribute("w:val").value());
  }
  // Header row first, then the body row. Left alignment, ":--", also writes no w:jc, so column a
  // looks the same as column d.
  EXPECT_THAT(jc, ElementsAre("", "center", "right", "", "", "center", "right", ""));
}

// A note is a real Word footnote: a reference in the run, the notes part with Word's separators,
// its relationship and content type. A document without notes has no notes part.
TEST(WriteDOCX, Footnotes) {
  Docx x = WriteDocx(Parse("Add salt[^s] and oil[^o].\n\n[^o]: Olive.\n[^s]: Sea *salt*[^o].", ""));
  std::vector<std::string> refs;
  for (pugi::xpath_node r : x.body.select_nodes(".//w:r[w:footnoteReference]")) {
    EXPECT_STREQ(r.node().child("w:rPr").child("w:rStyle").attribute("w:val").value(),
                 "FootnoteReference");
    refs.push_back(r.node().child("w:footnoteReference").attribute("w:id").value());
  }
  // Notes are numbered by where the text refers to them, not by where they are defined: s is
  // mentioned first and gets 1, although o is defined first.
  EXPECT_THAT(refs, ElementsAre("1", "2"));
  pugi::xml_document notes;
  const std::string* part = testing::Find(x.entries, "word/footnotes.xml");
  ASSERT_NE(part, nullptr);
  ASSERT_TRUE(notes.load_string(part->c_str()));
  std::vector<std::string> seen;
  for (pugi::xml_node n : notes.child("w:footnotes").children("w:footnote")) {
    std::string text;
    for (pugi::xpath_node t : n.select_nodes(".//w:t")) text += t.node().text().get();
    // Ordinary notes have no w:type, hence the two spaces after their id. The " ref" suffix marks
    // a note that holds its own number mark.
    seen.push_back(fmt::format("{} {} {}{}", n.attribute("w:id").value(),
                               n.attribute("w:type").value(), text,
                               n.select_node(".//w:footnoteRef") ? " ref" : ""));
  }
  // Separators take ids -1 and 0, so real notes can start at 1. The reference to o inside the note
  // on s is written as the plain text 2, giving "salt2.", not as another footnote.
  EXPECT_THAT(seen, ElementsAre("-1 separator ", "0 continuationSeparator ", "1  Sea salt2. ref",
                                "2  Olive. ref"));
  EXPECT_NE(testing::Find(x.entries, "word/_rels/document.xml.rels")
                ->find("relationships/footnotes\" Target=\"footnotes.xml\""),
            std::string::npos);
  EXPECT_NE(testing::Find(x.entries, "[Content_Types].xml")->find("/word/footnotes.xml"),
            std::string::npos);
  EXPECT_TRUE(x.styles.select_node("//w:style[@w:styleId='FootnoteReference']//w:vertAlign"));

  // A reference to a note the document does not hold is its label.
  Document made = Doc("", {Para({T("a"), Span{"x", false, false, false, false, 3}})});
  Docx missing = WriteDocx(made);
  EXPECT_FALSE(missing.body.select_node(".//w:footnoteReference"));
  EXPECT_STREQ(missing.body.select_node(".//w:r[2]/w:t").node().text().get(), "x");

  // The label x has no definition, so neither the notes part nor its content type may appear.
  Docx plain = WriteDocx(Parse("No notes[^x].", ""));
  EXPECT_EQ(testing::Find(plain.entries, "word/footnotes.xml"), nullptr);
  EXPECT_EQ(testing::Find(plain.entries, "[Content_Types].xml")->find("footnotes"),
            std::string::npos);
}

// A quote or a code block inside a list item stands at the item's text, the quote with its bar.
TEST(WriteDOCX, BlocksInItemsStandAtTheItemsText) {
  Docx x = WriteDocx(
      Parse("- a\n  - b\n    > q\n\n    ```\n    x\n    ```\n- c\n  ```\n  y\n  ```", ""));
  std::vector<std::string> ind;
  for (pugi::xml_node p : x.body.children("w:p")) {
    ind.push_back(fmt::format("{}{}", p.child("w:pPr").child("w:ind").attribute("w:left").value(),
                              p.child("w:pPr").child("w:pBdr").child("w:left") ? " bar" : ""));
  }
  // a, b, the quote (item text 851 + one quote step), the code (851 + its own 284), c, its code.
  EXPECT_THAT(ind, ElementsAre("", "", "1418 bar", "1135", "", "709"));
}

// Covers both limits of a table's size: nothing to show, and more columns than fit.
TEST(WriteDOCX, TablesWithoutCellsOrTooManyColumns) {
  Block empty;
  empty.Kind = Kind(KindTable);
  empty.Rows = {{}, {}};
  Block none;
  none.Kind = Kind(KindTable);
  Docx x = WriteDocx(Doc("", {empty, none}));
  // Rows without cells and a table without rows both write no table, yet the body still gets a
  // paragraph.
  EXPECT_FALSE(x.body.child("w:tbl"));
  EXPECT_TRUE(x.body.child("w:p"));

  Block wide;
  wide.Kind = Kind(KindTable);
  wide.Rows.resize(2);
  // The wide row comes second, so the column count has to be taken over all rows, not from the
  // one-cell header.
  for (int i = 0; i < 100; ++i) wide.Rows[1].push_back(Cell{{T("c" + std::to_string(i))}});
  wide.Rows[0].push_back(Cell{{T("h")}});
  Docx w = WriteDocx(Doc("", {wide}));
  pugi::xml_node tbl = w.body.child("w:tbl");
  // Columns stop at 63, the most Word allows in a table, and 9638 / 63 = 152.98 is rounded down to
  // 152.
  EXPECT_EQ(tbl.select_nodes("w:tblGrid/w:gridCol").size(), 63u);
  EXPECT_STREQ(tbl.child("w:tblGrid").child("w:gridCol").attribute("w:w").value(), "152");
  // The 63rd cell takes the overflow, c62 to c99 joined with " | ", so no text is lost.
  pugi::xml_node last = tbl.child("w:tr").next_sibling("w:tr").last_child();
  std::string text;
  for (pugi::xpath_node t : last.select_nodes(".//w:t")) text += t.node().text().get();
  EXPECT_EQ(text.substr(0, 12), "c62 | c63 | ");
  EXPECT_TRUE(text.ends_with("c99"));
}

TEST(WriteDOCX, CodeRuleAndRuns) {
  Block code;
  code.Kind = Kind(KindCode);
  code.Text = "a\nb";
  code.Lang = "js";
  Block rule;
  rule.Kind = Kind(KindRule);
  Docx x = WriteDocx(Doc("", {code, rule, Para({Span{"x", true, true, true}})}));
  const std::string xml = *testing::Find(x.entries, "word/document.xml");
  // A newline in code becomes a w:br in a run of its own, because Word does not break a line at a
  // newline inside w:t.
  EXPECT_NE(
      xml.find("<w:p><w:pPr><w:pStyle w:val=\"CodeBlock\"/></w:pPr><w:r><w:t "
               "xml:space=\"preserve\">a</w:t>"
               "</w:r><w:r><w:br/></w:r><w:r><w:t xml:space=\"preserve\">b</w:t></w:r></w:p>"),
      std::string::npos);
  // The code language is not written to the document.
  EXPECT_EQ(xml.find("js"), std::string::npos);
  // A rule is an empty paragraph with a bottom border.
  EXPECT_NE(xml.find("<w:p><w:pPr><w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\" w:space=\"1\" "
                     "w:color=\"D9D9D9\"/>"
                     "</w:pBdr><w:spacing w:before=\"120\" w:after=\"120\"/></w:pPr></w:p>"),
            std::string::npos);
  // With the three flags set together, the run properties must keep this order, which the
  // WordprocessingML schema prescribes: fonts, bold, italic, shading.
  EXPECT_NE(
      xml.find("<w:p><w:r><w:rPr><w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\"/><w:b/><w:i/>"
               "<w:shd w:val=\"clear\" w:fill=\"F2F2F2\"/></w:rPr><w:t "
               "xml:space=\"preserve\">x</w:t></w:r></w:p>"),
      std::string::npos);
}

// Spot checks of the fixed style sheet. Font sizes are in half points, so 28 is 14 pt, 52 is 26 pt
// and 19 is 9.5 pt.
TEST(WriteDOCX, Styles) {
  Docx x = WriteDocx(Doc("", {}));
  pugi::xml_node styles = x.styles.child("w:styles");
  pugi::xml_node fonts = styles.select_node("w:docDefaults/w:rPrDefault/w:rPr/w:rFonts").node();
  EXPECT_STREQ(fonts.attribute("w:ascii").value(), "Calibri");
  EXPECT_STREQ(fonts.attribute("w:eastAsia").value(), "Malgun Gothic");
  auto style = [&](const char* id) {
    return styles.find_child_by_attribute("w:style", "w:styleId", id);
  };
  EXPECT_STREQ(style("Normal").attribute("w:default").value(), "1");
  // Paragraphs refer to the style id, while Word recognises its built-in heading by this
  // lower-case name.
  EXPECT_STREQ(style("Heading1").child("w:name").attribute("w:val").value(), "heading 1");
  EXPECT_STREQ(style("Heading2").child("w:rPr").child("w:sz").attribute("w:val").value(), "28");
  EXPECT_STREQ(style("Heading3").child("w:rPr").child("w:color").attribute("w:val").value(),
               "404040");
  // Outline levels count from 0, so Heading3 has 2.
  EXPECT_STREQ(style("Heading3").child("w:pPr").child("w:outlineLvl").attribute("w:val").value(),
               "2");
  EXPECT_STREQ(style("Title").child("w:rPr").child("w:szCs").attribute("w:val").value(), "52");
  EXPECT_STREQ(style("CodeBlock").child("w:pPr").child("w:ind").attribute("w:right").value(),
               "284");
  EXPECT_STREQ(style("CodeBlock").child("w:rPr").child("w:sz").attribute("w:val").value(), "19");
  // w:qFormat puts a style in Word's quick style gallery; CodeBlock stays out of it.
  EXPECT_FALSE(style("CodeBlock").child("w:qFormat"));
  EXPECT_TRUE(style("ListParagraph").child("w:qFormat"));
  EXPECT_STREQ(style("TableGrid").attribute("w:type").value(), "table");
  EXPECT_STREQ(
      style("TableGrid").select_node("w:tblPr/w:tblCellMar/w:left").node().attribute("w:w").value(),
      "108");
  for (const char* id :
       {"Title", "Heading1", "ListParagraph", "TableText", "CodeBlock", "TableGrid"}) {
    EXPECT_STREQ(style(id).child("w:basedOn").attribute("w:val").value(), "Normal") << id;
  }
}

TEST(Esc, EscapesAndDrops) {
  // Tab, newline and carriage return stay; other control characters, U+0080 to U+009F among them,
  // and U+FFFE and U+FFFF are dropped, while U+00A0 is kept. Invalid UTF-8 gives one U+FFFD per
  // bad byte, so an encoded surrogate gives three, and the "(" after a cut-off sequence survives.
  // The split literals stop \x01 and \x7f from swallowing the hex digits c and d.
  const std::pair<std::string, std::string> cases[] = {
      {"<a & 'b'>", "&lt;a &amp; &apos;b&apos;&gt;"},
      {"\"q\"", "&quot;q&quot;"},
      {"a\fb\x01"
       "c\x7f"
       "d",
       "abcd"},
      {"tab\tnl\ncr\r", "tab\tnl\ncr\r"},
      {"x\xC2\x85y\xC2\x9Fz\xC2\xA0", "xyz\xC2\xA0"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF!", "!"},
      {"bad\xFF\xC3(", "bad\xEF\xBF\xBD\xEF\xBF\xBD("},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"한글 😀", "한글 😀"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(esc(in), want) << in;
}

TEST(WriteDOCX, TextIsEscaped) {
  Docx x = WriteDocx(Doc("", {Para({T("<a & 'b'>\f\xC2\x85")})}));
  const std::string xml = *testing::Find(x.entries, "word/document.xml");
  // The closing tag directly after &gt; shows that the form feed and U+0085 are gone, and the
  // leading > ends the w:t tag, so nothing comes before the text.
  EXPECT_NE(xml.find(">&lt;a &amp; &apos;b&apos;&gt;</w:t>"), std::string::npos);
}

}  // namespace
}  // namespace dovrik::docgen
