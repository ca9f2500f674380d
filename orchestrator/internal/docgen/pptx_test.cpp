/*
 * Checks how Markdown is cut into slides and what PowerPoint package comes out of them. The
 * table-driven cases go from Parse through buildSlides and compare short text dumps, so a wrong
 * cut shows up as a plain text difference. The package tests pass a document to WritePptx, which
 * writes and unzips it, then call Load to parse single parts for XPath queries. Load stores the
 * parsed documents in the Pptx it is given, so that object must outlive the nodes taken from it.
 * Lengths in the expected XML are in EMU, 914400 to the inch and 12700 to the point, while font
 * sizes are in hundredths of a point.
 */
#include <list>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "base/thread_start.h"
#include "docgen/document.h"
#include "docgen/dump_test_util.h"
#include "docgen/packagewriter.h"
#include "docgen/pptx_slides.h"
#include "docgen/writer.h"
#include "docgen/zip_test_util.h"

namespace dovrik::docgen {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A slide as text: title, "*" for the title slide, subtitle, bullets as level:text, table size.
std::string DumpSlide(const slide& s) {
  std::string out = s.IsTitle ? "*" + s.Title : s.Title;
  if (!s.Subtitle.empty()) out += " / " + SpanText(s.Subtitle);
  for (const bullet& b : s.Bullets) {
    // Each bullet brings its own leading space, so a slide without a title dumps as "
    // [0:'hello']". Style flags from DumpSpans stand before the quoted text: a code line at level
    // 1 gives " [1:c'x']", and a numbered item has "#" in place of the colon.
    out += fmt::format(" [{}{}{}]", b.Level, b.Ordered ? "#" : ":", testing::DumpSpans(b.Spans));
  }
  // The size counts the header row, so "|a|\n|-|" alone gives table1 and one body row more gives
  // table2.
  if (s.Table) out += fmt::format(" table{}", s.Table->size());
  return out;
}

// An empty title leaves it to Parse to find one in the Markdown, which decides whether a title
// slide comes first: "# One" alone yields "*One", while "## A" yields no starred slide.
std::vector<std::string> Slides(const std::string& markdown, const std::string& title = "") {
  std::vector<std::string> out;
  for (const slide& s : buildSlides(Parse(markdown, title))) out.push_back(DumpSlide(s));
  return out;
}

// The items are numbered from 1 so that their text shows their place, and Bullets can state which
// of them a slide should hold.
std::string Items(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += fmt::format("- {}\n", i);
  return out;
}

// A two-column table of n body rows whose first cells hold text.
std::string TableMarkdown(int n, const std::string& text) {
  // The header comes on top of the n body rows, so n = 24 makes a table of 25 rows. The row number
  // follows the text in the first cell, which keeps the rows distinct.
  std::string out = "| h | g |\n| - | - |\n";
  for (int i = 1; i <= n; ++i) out += fmt::format("| {} {} | {} |\n", text, i, i);
  return out;
}

// Builds what DumpSlide prints for plain, unnumbered level-0 bullets, with both ends included:
// Bullets(1, 2) is " [0:'1'] [0:'2']". A change to the bullet format in DumpSlide has to be made
// here too.
std::string Bullets(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format(" [0:'{}']", i);
  return out;
}

// One Markdown input and the dumps of the slides it must give, in order. An empty slides list
// means that no slide may come out. The name becomes part of the test's name, so it must be unique
// and made of letters, digits and underscores.
struct SlidesCase {
  const char* name;
  std::string title;
  std::string markdown;
  std::vector<std::string> slides;
};

// The instantiated cases run in the suite PPTX/BuildSlides, so the plain TEST further down can use
// the name BuildSlides without mixing two fixture classes in one suite.
class BuildSlides : public ::testing::TestWithParam<SlidesCase> {};

TEST_P(BuildSlides, Cuts) {
  const SlidesCase& c = GetParam();
  EXPECT_THAT(Slides(c.markdown, c.title), ElementsAreArray(c.slides)) << c.markdown;
}

// A slide holds 12 bullets, so 25 items split into 12, 12 and 1. Tables are cut by height and
// repeat their header: 24 short body rows split into 10, 10 and 4, which dump as table11, table11
// and table5. With 150 characters in a cell just 3 body rows fit, so 6 rows make two slides of
// table4. A table starts a new slide when the current one already has bullets or a table, and
// bullets after a table do the same. A rule also starts a new slide, but without the continuation
// suffix, and a rule with nothing after it or before it adds no slide.
const SlidesCase kSlidesCases[] = {
    {"title_heading_and_subtitle",
     "Deck",
     "# Deck\n\nintro\n\nmore",
     {"*Deck / intro", "Deck [0:'more']"}},
    {"heading_differs_from_title", "Deck", "# Other\n\nx", {"*Deck", "Other [0:'x']"}},
    {"thirteen_items", "", "## A\n" + Items(13), {"A" + Bullets(1, 12), "A (계속) [0:'13']"}},
    {"twenty_five_items",
     "",
     "## A\n" + Items(25),
     {"A" + Bullets(1, 12), "A (계속)" + Bullets(13, 24), "A (계속) [0:'25']"}},
    {"table_after_heading", "", "## T\n|a|\n|-|\n|b|", {"T table2"}},
    {"table_after_bullets",
     "",
     "## T\n- x\n\n|a|\n|-|\n\n- y",
     {"T [0:'x']", "T (계속) table1", "T (계속) [0:'y']"}},
    {"table_after_table", "", "## T\n|a|\n|-|\n\n|b|\n|-|", {"T table1", "T (계속) table1"}},
    {"table_after_title_slide", "Deck", "|a|\n|-|", {"*Deck", "Deck table1"}},
    {"list_after_title_slide", "Deck", "- a", {"*Deck", "Deck [0:'a']"}},
    {"table_without_slide", "", "|a|\n|-|", {" table1"}},
    // A long table goes on over continuation slides, the header row on each; a row of long
    // cells takes the height of its lines.
    {"long_table_goes_on",
     "",
     "## T\n" + TableMarkdown(24, "x") + "\n- after",
     {"T table11", "T (계속) table11", "T (계속) table5", "T (계속) [0:'after']"}},
    {"tall_rows_go_on_sooner",
     "",
     "## T\n" + TableMarkdown(6, std::string(150, 'x')),
     {"T table4", "T (계속) table4"}},
    {"rule_between_bullets", "", "## A\n- a\n\n---\n\n- b\n\n---", {"A [0:'a']", "A [0:'b']"}},
    {"rule_without_bullets", "", "## A\n---\n- a", {"A [0:'a']"}},
    {"rule_on_continuation",
     "",
     "## A\n" + Items(13) + "\n---\n\n- x",
     {"A" + Bullets(1, 12), "A (계속) [0:'13']", "A (계속) [0:'x']"}},
    {"empty_heading_slides_stay", "", "## A\n## B", {"A", "B"}},
    {"level_three_heading_is_bold_bullet", "", "## A\n### Detail", {"A [0:b'Detail']"}},
    {"code_lines", "", "## A\n```\nx\ny\nz\n```", {"A [1:c'x'] [1:c'y'] [1:c'z']"}},
    // A code block or a quote inside an item stands under the item's text.
    {"blocks_in_items",
     "",
     "## A\n- a\n  - b\n    ```\n    x\n    ```\n    > q\n- c\n  > r",
     {"A [0:'a'] [1:'b'] [2:c'x'] [2:'q'] [0:'c'] [1:'r']"}},
    {"nested_numbered",
     "",
     "## A\n1. a\n   1. b\n      1. c\n         1. d\n            1. e\n               1. f",
     {"A [0#'a'] [1#'b'] [2#'c'] [3#'d'] [4#'e'] [4#'f']"}},
    {"no_title_paragraph", "", "hello", {" [0:'hello']"}},
    {"nothing", "", "", {}},
    // The level-1 heading becomes the title, so its slide is the title slide.
    {"heading_one_gives_title_slide",
     "",
     "# One\n- a\n## Two\n- b",
     {"*One", "One [0:'a']", "Two [0:'b']"}},
    {"later_heading_one_opens_slide", "", "## Zero\n# One\n- a", {"*One", "Zero", "One [0:'a']"}},
    {"second_paragraph_on_title_slide",
     "Deck",
     "intro\n\nnext",
     {"*Deck / intro", "Deck [0:'next']"}},
    {"title_trimmed", "  Deck  ", "# Deck", {"*Deck"}},
};

// Naming tests after the case rather than its index keeps a test filter valid when cases are added
// in the middle of the table.
INSTANTIATE_TEST_SUITE_P(PPTX, BuildSlides, ::testing::ValuesIn(kSlidesCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The heading already ends in the suffix that continuation slides get. Thirteen items force a
// second slide, whose title must stay as it is instead of ending in the suffix twice.
TEST(BuildSlides, ContinuationTitleGetsOneSuffix) {
  Document d = Parse("## A (계속)\n" + Items(13), "");
  auto slides = buildSlides(d);
  ASSERT_EQ(slides.size(), 2u);
  EXPECT_EQ(slides[1].Title, "A (계속)");
}

// A written package taken apart: the unzipped entries, their names in archive order, and the
// documents parsed from them so far.
struct Pptx {
  std::vector<testing::Entry> entries;
  std::vector<std::string> names;
  // A list leaves its elements where they are when it grows, so a later Load cannot invalidate
  // nodes from an earlier one. A vector would move its elements on reallocation.
  std::list<pugi::xml_document> docs;  // keeps loaded parts alive for the nodes handed out
};

// Also checks what holds for any written package, so each test that calls it covers this as well.
// It uses EXPECT because gtest's ASSERT macros work just in functions returning void; after a
// failed write it returns an empty Pptx, and later Load calls report the parts as missing.
Pptx WritePptx(const Document& d) {
  Pptx out;
  auto bytes = WritePPTX(d);
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return out;
  // Writing the same document a second time must give identical bytes, which rules out output that
  // depends on the run, such as an unstable order.
  EXPECT_EQ(*bytes, *WritePPTX(d));
  for (const auto& h : testing::LocalHeaders(*bytes)) {
    // A zero time and date in each local header keep the clock out of the bytes.
    EXPECT_EQ(h.time, 0);
    EXPECT_EQ(h.date, 0);
  }
  out.entries = testing::Unzip(*bytes);
  for (const auto& e : out.entries) out.names.push_back(e.name);
  return out;
}

// Parses one part into a new document owned by p and returns its root, so callers begin with the
// part's top element. Each call parses again, even for a part loaded before.
pugi::xml_node Load(Pptx& p, const std::string& name) {
  // The document is added before the part is looked up, so a missing or malformed part still gives
  // a valid root. Lookups below it then find null nodes, which pugixml reads as empty strings, and
  // the test fails on its comparisons instead of crashing.
  pugi::xml_document& x = p.docs.emplace_back();
  const std::string* body = testing::Find(p.entries, name);
  EXPECT_NE(body, nullptr) << name;
  if (body != nullptr) {
    EXPECT_TRUE(x.load_string(body->c_str())) << name;
  }
  return x;
}

TEST(WritePPTX, EmptyDocumentIsOneTitleSlide) {
  Pptx p = WritePptx(Document{});
  // The order is part of the check, not just the set of names: content types and package
  // relationships come first and the slides last.
  EXPECT_THAT(p.names,
              ElementsAre("[Content_Types].xml", "_rels/.rels", "ppt/presentation.xml",
                          "ppt/_rels/presentation.xml.rels", "ppt/slideMasters/slideMaster1.xml",
                          "ppt/slideMasters/_rels/slideMaster1.xml.rels",
                          "ppt/slideLayouts/slideLayout1.xml",
                          "ppt/slideLayouts/_rels/slideLayout1.xml.rels", "ppt/theme/theme1.xml",
                          "ppt/slides/slide1.xml", "ppt/slides/_rels/slide1.xml.rels"));
  for (const auto& e : p.entries) {
    EXPECT_TRUE(e.body.starts_with(kXMLDecl)) << e.name;
  }
  auto slide = Load(p, "ppt/slides/slide1.xml");
  auto tree = slide.child("p:sld").child("p:cSld").child("p:spTree");
  EXPECT_STREQ(tree.select_node("p:sp/p:nvSpPr/p:nvPr/p:ph").node().attribute("type").value(),
               "ctrTitle");
  // With no subtitle in the document the title is the single shape; no empty subtitle placeholder
  // is written.
  EXPECT_EQ(tree.select_nodes("p:sp").size(), 1u);
  EXPECT_TRUE(slide.child("p:sld").child("p:clrMapOvr").child("a:masterClrMapping"));
}

TEST(WritePPTX, SlideIdsAndRelationships) {
  // The given title adds a title slide before the four headings, so there are five slides, and
  // slide5.xml is the one for "## d".
  Pptx p = WritePptx(Parse("## a\n## b\n## c\n## d", "Deck"));
  auto pres = Load(p, "ppt/presentation.xml").child("p:presentation");
  // Master ids start at 2147483648, which is 2 to the power 31. The layout's id, checked in
  // MasterLayoutTheme, is the next number, because masters and layouts must not share an id.
  EXPECT_STREQ(pres.select_node("p:sldMasterIdLst/p:sldMasterId").node().attribute("id").value(),
               "2147483648");
  std::vector<std::string> ids;
  for (pugi::xml_node s : pres.child("p:sldIdLst").children()) {
    ids.push_back(std::string(s.attribute("id").value()) + "=" + s.attribute("r:id").value());
  }
  // Slide ids start at 256, the lowest the format allows. Relationship ids run one ahead of the
  // slide numbers because rId1 is the master: slide 1 is 256 with rId2, slide 5 is 260 with rId6.
  EXPECT_THAT(ids, ElementsAre("256=rId2", "257=rId3", "258=rId4", "259=rId5", "260=rId6"));
  // The slide is 13.333 by 7.5 inches, a 16:9 page, and the notes page is 7.5 by 10 inches,
  // upright.
  EXPECT_STREQ(pres.child("p:sldSz").attribute("cx").value(), "12192000");
  EXPECT_STREQ(pres.child("p:sldSz").attribute("cy").value(), "6858000");
  EXPECT_STREQ(pres.child("p:notesSz").attribute("cx").value(), "6858000");
  EXPECT_STREQ(pres.child("p:notesSz").attribute("cy").value(), "9144000");

  auto rels = Load(p, "ppt/_rels/presentation.xml.rels").child("Relationships");
  std::vector<std::string> got;
  for (pugi::xml_node r : rels.children()) {
    // Relationship types are long URIs; what follows the last slash is enough to tell slideMaster,
    // slide and theme apart.
    std::string type = r.attribute("Type").value();
    got.push_back(std::string(r.attribute("Id").value()) + " " + type.substr(type.rfind('/') + 1) +
                  " " + r.attribute("Target").value());
  }
  // The theme takes the first id after the slides, so its rId7 moves with the slide count. The
  // r:id values in the presentation part must resolve to these same entries.
  EXPECT_THAT(got, ElementsAre("rId1 slideMaster slideMasters/slideMaster1.xml",
                               "rId2 slide slides/slide1.xml", "rId3 slide slides/slide2.xml",
                               "rId4 slide slides/slide3.xml", "rId5 slide slides/slide4.xml",
                               "rId6 slide slides/slide5.xml", "rId7 theme theme/theme1.xml"));
  auto types = Load(p, "[Content_Types].xml").child("Types");
  EXPECT_STREQ(types.find_child_by_attribute("Override", "PartName", "/ppt/slides/slide5.xml")
                   .attribute("ContentType")
                   .value(),
               "application/vnd.openxmlformats-officedocument.presentationml.slide+xml");
  // Nine overrides are the five slides plus the presentation, master, layout and theme.
  EXPECT_EQ(types.select_nodes("Override").size(), 9u);
  auto slide_rels = Load(p, "ppt/slides/_rels/slide5.xml.rels").child("Relationships");
  EXPECT_STREQ(slide_rels.child("Relationship").attribute("Target").value(),
               "../slideLayouts/slideLayout1.xml");
  auto master_rels = Load(p, "ppt/slideMasters/_rels/slideMaster1.xml.rels").child("Relationships");
  EXPECT_STREQ(master_rels.last_child().attribute("Id").value(), "rId2");
  EXPECT_STREQ(master_rels.last_child().attribute("Target").value(), "../theme/theme1.xml");
}

// A long deck is rendered in runs of slides on helper threads; without threads it is written on
// the caller's alone, to the same bytes, every slide in its place beside its relationships.
TEST(WritePPTX, LongDeckIsTheSameWithOrWithoutHelperThreads) {
  std::string md;
  // With an empty title and no level-1 heading there is no title slide, so heading i lands on
  // slide i.
  for (int i = 1; i <= 300; ++i) md += fmt::format("## s{}\n\n- b{}\n\n", i, i);
  const Document doc = Parse(md, "");
  auto threaded = WritePPTX(doc);
  ASSERT_TRUE(threaded.has_value());
  base::Result<std::string> alone;
  {
    // The inner block ends the life of no_threads right after this one write, which is why the
    // result is declared outside it.
    base::ThreadStartsFailForTests no_threads;
    alone = WritePPTX(doc);
  }
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(*threaded, *alone);

  const auto entries = testing::Unzip(*threaded);
  std::size_t at = 0;
  while (at < entries.size() && entries[at].name != "ppt/slides/slide1.xml") ++at;
  // Each of the 300 slides is followed by its relationships part, so 600 entries must remain from
  // slide 1 to the end of the archive. If slide 1 is not found, at equals the entry count and the
  // difference is 0, which fails here before the loop indexes anything.
  ASSERT_EQ(entries.size() - at, 600u);
  for (int i = 1; i <= 300; ++i, at += 2) {
    ASSERT_EQ(entries[at].name, fmt::format("ppt/slides/slide{}.xml", i));
    // The closing tag belongs to the search text: without it, "s1" would also be found on slide 10
    // or 100.
    EXPECT_THAT(entries[at].body, ::testing::HasSubstr(fmt::format("<a:t>s{}</a:t>", i)));
    EXPECT_THAT(entries[at].body, ::testing::HasSubstr(fmt::format("<a:t>b{}</a:t>", i)));
    EXPECT_EQ(entries[at + 1].name, fmt::format("ppt/slides/_rels/slide{}.xml.rels", i));
  }
}

TEST(WritePPTX, TitleAndContentShapes) {
  // The paragraph before the first heading becomes the subtitle, and the nested list gives one
  // paragraph for each of three levels, each with its own style.
  Pptx p = WritePptx(Parse("intro\n\n## 개요\n- **a**\n  1. *b*\n     1. `c`", "Deck"));
  auto title = Load(p, "ppt/slides/slide1.xml").child("p:sld").child("p:cSld").child("p:spTree");
  auto shapes = title.select_nodes("p:sp");
  ASSERT_EQ(shapes.size(), 2u);
  auto ttl = shapes[0].node();
  EXPECT_STREQ(ttl.select_node("p:spPr/a:xfrm/a:off").node().attribute("y").value(), "2286000");
  EXPECT_STREQ(ttl.select_node("p:txBody/a:p/a:pPr").node().attribute("algn").value(), "ctr");
  EXPECT_TRUE(ttl.select_node("p:txBody/a:p/a:pPr/a:buNone"));
  // Title sizes differ by slide kind: 4000 is 40 points on the title slide, and a content slide
  // below has 3200, or 32 points.
  EXPECT_STREQ(ttl.select_node("p:txBody/a:p/a:r/a:rPr").node().attribute("sz").value(), "4000");
  EXPECT_STREQ(ttl.select_node("p:txBody/a:p/a:r/a:rPr").node().attribute("b").value(), "1");
  auto subtitle = shapes[1].node();
  EXPECT_STREQ(subtitle.select_node("p:nvSpPr/p:nvPr/p:ph").node().attribute("type").value(),
               "subTitle");
  EXPECT_STREQ(subtitle.select_node("p:nvSpPr/p:nvPr/p:ph").node().attribute("idx").value(), "1");
  EXPECT_STREQ(subtitle.select_node("p:txBody/a:p/a:r/a:t").node().text().get(), "intro");
  // The subtitle's run must have no b attribute at all; b="0" would fail here too.
  EXPECT_FALSE(subtitle.select_node("p:txBody/a:p/a:r/a:rPr").node().attribute("b"));

  auto content = Load(p, "ppt/slides/slide2.xml").child("p:sld").child("p:cSld").child("p:spTree");
  auto cshapes = content.select_nodes("p:sp");
  ASSERT_EQ(cshapes.size(), 2u);
  auto ctitle = cshapes[0].node();
  EXPECT_STREQ(ctitle.select_node("p:nvSpPr/p:cNvPr").node().attribute("name").value(), "Title");
  EXPECT_STREQ(ctitle.select_node("p:nvSpPr/p:nvPr/p:ph").node().attribute("type").value(),
               "title");
  EXPECT_STREQ(ctitle.select_node("p:spPr/a:xfrm/a:off").node().attribute("y").value(), "457200");
  EXPECT_STREQ(ctitle.select_node("p:txBody/a:p/a:pPr").node().attribute("algn").value(), "l");
  EXPECT_TRUE(ctitle.select_node("p:txBody/a:p/a:pPr/a:buNone"));
  EXPECT_STREQ(ctitle.select_node("p:txBody/a:p/a:r/a:rPr").node().attribute("sz").value(), "3200");
  EXPECT_STREQ(ctitle.select_node("p:txBody/a:p/a:r/a:t").node().text().get(), "개요");
  EXPECT_STREQ(ctitle.select_node("p:txBody/a:bodyPr").node().attribute("tIns").value(), "45720");
  auto body = cshapes[1].node();
  // The body is 4419600 EMU high, the same height that limits a table frame in LongTableGoesOn.
  EXPECT_STREQ(body.select_node("p:spPr/a:xfrm/a:ext").node().attribute("cy").value(), "4419600");
  auto paras = body.select_nodes("p:txBody/a:p");
  ASSERT_EQ(paras.size(), 3u);
  const char* sizes[] = {"2000", "1800", "1600"};
  // The first entry is empty because a bulleted paragraph has no a:buAutoNum. The missing node
  // reads as an empty string, so the same comparison proves that numbering is absent at level 0
  // and present at levels 1 and 2.
  const char* autonum[] = {"", "arabicPeriod", "arabicPeriod"};
  for (int i = 0; i < 3; ++i) {
    pugi::xml_node para = paras[static_cast<std::size_t>(i)].node();
    EXPECT_STREQ(para.child("a:pPr").attribute("lvl").value(), std::to_string(i).c_str());
    EXPECT_STREQ(para.select_node("a:r/a:rPr").node().attribute("sz").value(), sizes[i]);
    EXPECT_STREQ(para.select_node("a:r/a:rPr").node().attribute("lang").value(), "ko-KR");
    EXPECT_STREQ(para.select_node("a:pPr/a:buAutoNum").node().attribute("type").value(),
                 autonum[i]);
  }
  // The first list is bulleted: no numbering, bold run; the second numbered, italic; code in
  // Consolas.
  EXPECT_STREQ(paras[0].node().select_node("a:r/a:rPr").node().attribute("b").value(), "1");
  EXPECT_STREQ(paras[1].node().select_node("a:r/a:rPr").node().attribute("i").value(), "1");
  // "+mj-lt" refers to the theme's major Latin font instead of naming a typeface, so the numbers
  // follow the theme.
  EXPECT_STREQ(paras[1].node().select_node("a:pPr/a:buFont").node().attribute("typeface").value(),
               "+mj-lt");
  EXPECT_STREQ(
      paras[2].node().select_node("a:r/a:rPr/a:latin").node().attribute("typeface").value(),
      "Consolas");
}

TEST(WritePPTX, NumberedTopLevelAndEmptyBody) {
  Pptx p = WritePptx(Parse("## A\n1. x\n## B", ""));
  auto s1 = Load(p, "ppt/slides/slide1.xml");
  EXPECT_STREQ(s1.select_node("//a:buAutoNum").node().attribute("type").value(), "arabicPeriod");
  auto s2 = Load(p, "ppt/slides/slide2.xml");
  // The body is the second shape. A slide without content keeps it with a single empty paragraph,
  // since a text body in DrawingML needs at least one.
  auto body = s2.select_nodes("//p:sp")[1].node();
  EXPECT_EQ(body.select_nodes("p:txBody/a:p").size(), 1u);
  EXPECT_FALSE(body.select_node("p:txBody/a:p").node().first_child());
}

// Each body paragraph of a slide as its text with "#" and the startAt of a numbered one, "-" for
// a paragraph without a bullet, "*" for a bullet.
std::vector<std::string> BodyParagraphs(const pugi::xml_node& slide) {
  std::vector<std::string> out;
  // The title is the first shape and the body the second, so this path skips the title's
  // paragraphs. On a slide with no second shape the result is empty.
  for (pugi::xpath_node p : slide.select_nodes("//p:sp[2]/p:txBody/a:p")) {
    std::string text;
    for (pugi::xpath_node t : p.node().select_nodes("a:r/a:t")) text += t.node().text().get();
    pugi::xml_node ppr = p.node().child("a:pPr");
    // Whatever has neither numbering nor a:buNone counts as a bullet, whether the paragraph names
    // one itself or inherits it.
    if (pugi::xml_node num = ppr.child("a:buAutoNum")) {
      // A missing startAt reads as 1, the format's default, so "#1" covers both an explicit 1 and
      // an omitted one.
      text += fmt::format(" #{}", num.attribute("startAt").as_int(1));
    } else if (ppr.child("a:buNone")) {
      text += " -";
    } else {
      text += " *";
    }
    out.push_back(text);
  }
  return out;
}

// PowerPoint counts what the Markdown says: across a deeper list and a paragraph under an item,
// from a kept start, and on across a continuation slide.
TEST(WritePPTX, NumbersFollowTheMarkdown) {
  std::string md =
      "## A\n1. First\n   - sub a\n2. Second\n\ntext\n\n7. seven\n8. eight\n\ntext\n\n"
      "1. a\n\n   more\n\n1. b\n\n## B\n40000. big\n\n## C\n";
  for (int i = 1; i <= 13; ++i) md += fmt::format("{}. n{}\n", i, i);
  Pptx p = WritePptx(Parse(md, ""));
  // The number shown here is startAt, not what the reader sees. Paragraphs next to each other with
  // the same startAt count up, so "seven #7" and "eight #7" display as 7 and 8. The deeper "sub a"
  // does not break the count, so "Second" keeps startAt 1 and displays as 2. The unnumbered "more"
  // at the same level does break it, so "b" has to start again at 2.
  EXPECT_THAT(BodyParagraphs(Load(p, "ppt/slides/slide1.xml")),
              ElementsAre("First #1", "sub a *", "Second #1", "text *", "seven #7", "eight #7",
                          "text *", "a #1", "more -", "b #2"));
  // The format limits startAt to 32767. For 40000 the number is therefore written as text, and the
  // paragraph gets no bullet of its own.
  EXPECT_THAT(BodyParagraphs(Load(p, "ppt/slides/slide2.xml")), ElementsAre("40000. big -"));
  // Slide 3 holds the first 12 items, which share startAt 1. Counting starts over in a new text
  // body, so the item carried to slide 4 needs startAt 13.
  EXPECT_EQ(BodyParagraphs(Load(p, "ppt/slides/slide3.xml")).back(), "n12 #1");
  EXPECT_THAT(BodyParagraphs(Load(p, "ppt/slides/slide4.xml")), ElementsAre("n13 #13"));
  // The paragraph under an item sits at the item's text.
  auto more = Load(p, "ppt/slides/slide1.xml").select_node("//p:sp[2]/p:txBody/a:p[9]/a:pPr");
  // "more" is the ninth paragraph. A zero indent means no hanging first line, so its text starts
  // at the left margin, where wrapped lines of the item also start.
  EXPECT_STREQ(more.node().attribute("indent").value(), "0");
}

// Every row of a long table is on a slide, under its header row.
TEST(WritePPTX, LongTableGoesOn) {
  std::string md = "## T\n| 이름 | 값 |\n| --- | --- |\n";
  // At 370840 a row, 11 rows take 4079240 of the 4419600 available, and a twelfth would need
  // 4450080. That leaves 10 body rows beside the header, so 40 rows fill the four slides read
  // below.
  for (int i = 1; i <= 40; ++i) md += fmt::format("| r{} | {} |\n", i, i);
  Pptx p = WritePptx(Parse(md, ""));
  std::vector<std::string> rows;
  for (int s = 1; s <= 4; ++s) {
    auto slide = Load(p, fmt::format("ppt/slides/slide{}.xml", s));
    EXPECT_STREQ(slide.select_node("//p:sp/p:txBody/a:p/a:r/a:t").node().text().get(),
                 s == 1 ? "T" : "T (계속)");
    auto tbl = slide.select_node("//a:tbl").node();
    auto trs = tbl.select_nodes("a:tr");
    // A slide must carry at least one body row; a repeated header standing alone would fail here.
    ASSERT_GE(trs.size(), 2u) << s;
    EXPECT_STREQ(trs[0].node().select_node("a:tc/a:txBody/a:p/a:r/a:t").node().text().get(),
                 "이름");
    // Starting at 1 leaves out the repeated header, so rows collects just body rows across the
    // slides. The final comparison with r1 to r40 then catches a row that is lost, doubled or out
    // of order at a cut.
    for (std::size_t r = 1; r < trs.size(); ++r)
      rows.push_back(trs[r].node().select_node("a:tc/a:txBody/a:p/a:r/a:t").node().text().get());
    EXPECT_LE(slide.select_node("//p:graphicFrame/p:xfrm/a:ext").node().attribute("cy").as_llong(),
              4419600);
  }
  ASSERT_EQ(rows.size(), 40u);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(rows[static_cast<std::size_t>(i)], fmt::format("r{}", i + 1));
}

// A table size to try, where rows includes the header, and the height expected for a single row.
struct FrameCase {
  int rows;
  long long row_height;
};

TEST(WritePPTX, TableFrame) {
  // Eleven rows is the most that fits on one slide at this height, so the second case sits right
  // at the limit without a continuation.
  for (const FrameCase& c : {FrameCase{3, 370840}, FrameCase{11, 370840}}) {
    std::string md = "## T\n|a|b|c|\n|-|-|-|\n";
    // The first body row has two cells under three columns, to show how a short row is filled up.
    // Starting at 1 counts the header among c.rows.
    for (int i = 1; i < c.rows; ++i) md += i == 1 ? "|1|2|\n" : "|x|y|z|\n";
    Pptx p = WritePptx(Parse(md, ""));
    auto slide = Load(p, "ppt/slides/slide1.xml");
    auto frame = slide.select_node("//p:graphicFrame").node();
    ASSERT_TRUE(frame) << c.rows;
    EXPECT_STREQ(frame.select_node("p:nvGraphicFramePr/p:cNvPr").node().attribute("name").value(),
                 "Table");
    EXPECT_STREQ(frame.select_node("p:xfrm/a:off").node().attribute("y").value(), "1828800");
    // The frame is as high as its rows together: 3 rows make 1112520 and 11 make 4079240.
    EXPECT_EQ(frame.select_node("p:xfrm/a:ext").node().attribute("cy").as_llong(),
              c.rows * c.row_height)
        << c.rows;
    auto tbl = frame.select_node("a:graphic/a:graphicData/a:tbl").node();
    EXPECT_STREQ(tbl.child("a:tblPr").attribute("firstRow").value(), "1");
    EXPECT_EQ(tbl.select_nodes("a:tblGrid/a:gridCol").size(), 3u);
    // The columns share the width equally: three times 3505200 is 10515600.
    EXPECT_STREQ(tbl.select_node("a:tblGrid/a:gridCol").node().attribute("w").value(), "3505200");
    EXPECT_EQ(tbl.select_nodes("a:tr").size(), static_cast<std::size_t>(c.rows));
    EXPECT_EQ(tbl.child("a:tr").attribute("h").as_llong(), c.row_height);
    auto head = tbl.child("a:tr").child("a:tc");
    EXPECT_STREQ(head.select_node("a:txBody/a:p/a:r/a:rPr").node().attribute("b").value(), "1");
    EXPECT_STREQ(head.select_node("a:txBody/a:p/a:r/a:rPr").node().attribute("sz").value(), "1600");
    EXPECT_STREQ(head.select_node("a:tcPr/a:solidFill/a:srgbClr").node().attribute("val").value(),
                 "F2F2F2");
    std::vector<std::string> borders;
    for (pugi::xml_node ln : head.child("a:tcPr").children()) borders.push_back(ln.name());
    // The order matters because the schema fixes the sequence inside a:tcPr: the borders come
    // before the fill.
    EXPECT_THAT(borders, ElementsAre("a:lnL", "a:lnR", "a:lnT", "a:lnB", "a:solidFill"));
    EXPECT_STREQ(head.child("a:tcPr").attribute("marL").value(), "68580");
    // 6350 EMU is a half-point line.
    EXPECT_STREQ(head.child("a:tcPr").child("a:lnB").attribute("w").value(), "6350");
    auto short_row = tbl.child("a:tr").next_sibling("a:tr");
    EXPECT_FALSE(short_row.child("a:tc").child("a:tcPr").child("a:solidFill"));
    // The short row is filled up to three cells. The added cell has no run, so its paragraph
    // carries its text properties in a:endParaRPr.
    EXPECT_EQ(short_row.select_nodes("a:tc").size(), 3u);
    EXPECT_TRUE(short_row.last_child().select_node("a:txBody/a:p/a:endParaRPr"));
  }
}

// Cells take their column's alignment; a note reference is its number, raised, and the slide's
// notes stand in a box at its foot; a slide without references has no such box.
TEST(WritePPTX, TableAlignmentAndNotes) {
  Pptx p =
      WritePptx(Parse("## T[^t]\n\n| a | b | c |\n|:-:|--:|---|\n| 1 | 2 | 3 |\n\n## U\n\n- "
                      "x\n\n[^t]: Table *note*.",
                      ""));
  auto first = Load(p, "ppt/slides/slide1.xml");
  std::vector<std::string> algn;
  for (pugi::xpath_node pp : first.select_nodes("//a:tc/a:txBody/a:p/a:pPr"))
    algn.push_back(pp.node().attribute("algn").value());
  // Two rows of three cells, header and body alike. The third column sets no alignment in the
  // Markdown and gets an explicit "l".
  EXPECT_THAT(algn, ElementsAre("ctr", "r", "l", "ctr", "r", "l"));
  // The heading text is the first run and the note reference the second; its baseline of 30000
  // raises it by 30 percent.
  auto mark = first.select_node("//p:sp[p:nvSpPr/p:nvPr/p:ph/@type='title']//a:r[2]").node();
  EXPECT_STREQ(mark.child("a:rPr").attribute("baseline").value(), "30000");
  EXPECT_STREQ(mark.child("a:t").text().get(), "1");
  auto notes = first.select_node("//p:sp[p:nvSpPr/p:cNvPr/@name='Notes']").node();
  ASSERT_TRUE(notes);
  std::string text;
  for (pugi::xpath_node t : notes.select_nodes(".//a:t")) text += t.node().text().get();
  EXPECT_EQ(text, "1. Table note.");
  // The third run is the emphasized "note", so emphasis in the note's definition survives into the
  // box.
  EXPECT_STREQ(notes.select_node(".//a:r[3]/a:rPr").node().attribute("i").value(), "1");
  // The sum is the bottom edge of the body area, 6248400. The notes start there or lower, within
  // the 609600 left above the slide's bottom edge at 6858000.
  EXPECT_GE(notes.select_node("p:spPr/a:xfrm/a:off").node().attribute("y").as_llong(),
            1828800 + 4419600);
  auto second = Load(p, "ppt/slides/slide2.xml");
  // The definition stands after this slide's bullets in the Markdown, yet it is placed by its
  // reference, which is on the first slide.
  EXPECT_FALSE(second.select_node("//p:sp[p:nvSpPr/p:cNvPr/@name='Notes']"));
}

TEST(WritePPTX, TableWithoutCellsWritesNoFrame) {
  Document d;
  Block t;
  t.Kind = Kind(KindTable);
  // The block is built by hand: two rows without cells, so the table has no columns. The slide
  // must still be written, with one shape and no frame.
  t.Rows = {{}, {}};
  d.Blocks = {t};
  Pptx p = WritePptx(d);
  auto slide = Load(p, "ppt/slides/slide1.xml");
  EXPECT_FALSE(slide.select_node("//p:graphicFrame"));
  EXPECT_EQ(slide.select_nodes("//p:sp").size(), 1u);
}

TEST(WritePPTX, MasterLayoutTheme) {
  Pptx p = WritePptx(Document{});
  auto master = Load(p, "ppt/slideMasters/slideMaster1.xml").child("p:sldMaster");
  EXPECT_STREQ(master.select_node("p:sldLayoutIdLst/p:sldLayoutId").node().attribute("id").value(),
               "2147483649");
  EXPECT_STREQ(master.child("p:clrMap").attribute("bg1").value(), "lt1");
  EXPECT_STREQ(master.child("p:clrMap").attribute("folHlink").value(), "folHlink");
  auto body = master.select_node("p:txStyles/p:bodyStyle").node();
  EXPECT_STREQ(body.select_node("a:lvl2pPr/a:buChar").node().attribute("char").value(), "–");
  EXPECT_STREQ(body.select_node("a:lvl5pPr").node().attribute("marL").value(), "1657350");
  // Slides count levels from 0 and the master's element names from 1, so lvl3pPr belongs to
  // lvl="2". Its 1600 equals the size that TitleAndContentShapes expects on third-level runs, and
  // the title style's 3200 equals the one on content titles.
  EXPECT_STREQ(body.select_node("a:lvl3pPr/a:defRPr").node().attribute("sz").value(), "1600");
  EXPECT_STREQ(master.select_node("p:txStyles/p:titleStyle/a:lvl1pPr/a:defRPr")
                   .node()
                   .attribute("sz")
                   .value(),
               "3200");
  auto layout = Load(p, "ppt/slideLayouts/slideLayout1.xml").child("p:sldLayout");
  EXPECT_STREQ(layout.attribute("type").value(), "obj");
  EXPECT_STREQ(layout.child("p:cSld").attribute("name").value(), "Title and Content");
  auto theme = Load(p, "ppt/theme/theme1.xml").child("a:theme");
  EXPECT_STREQ(theme.attribute("name").value(), "Dovrik");
  EXPECT_STREQ(theme.select_node("a:themeElements/a:clrScheme/a:accent3/a:srgbClr")
                   .node()
                   .attribute("val")
                   .value(),
               "1E9E6A");
  EXPECT_STREQ(theme.select_node("a:themeElements/a:clrScheme/a:dk1/a:sysClr")
                   .node()
                   .attribute("lastClr")
                   .value(),
               "000000");
  EXPECT_STREQ(theme.select_node("a:themeElements/a:fontScheme/a:majorFont/a:latin")
                   .node()
                   .attribute("typeface")
                   .value(),
               "Calibri Light");
  // The a:ea typeface is the one used for East Asian text, such as the Korean titles, while
  // a:latin covers Latin letters.
  EXPECT_STREQ(theme.select_node("a:themeElements/a:fontScheme/a:minorFont/a:ea")
                   .node()
                   .attribute("typeface")
                   .value(),
               "Malgun Gothic");
  // The schema asks for at least three entries in each style list of a theme's format scheme.
  EXPECT_EQ(theme.select_nodes("a:themeElements/a:fmtScheme/a:lnStyleLst/a:ln").size(), 3u);
  EXPECT_STREQ(
      theme
          .select_node(
              "a:themeElements/a:fmtScheme/a:bgFillStyleLst/a:solidFill[3]/a:schemeClr/a:shade")
          .node()
          .attribute("val")
          .value(),
      "90000");
}

TEST(WritePPTX, TextIsEscaped) {
  // The literal is split after \x01 because a hex escape takes in all hex digits that follow, and
  // "b" is one of them.
  Pptx p =
      WritePptx(Parse("## <T & 'x'>\n- a\x01"
                      "b",
                      ""));
  // The raw text is searched here, because parsing would turn the entities back into characters
  // and hide whether they were escaped.
  const std::string* xml = testing::Find(p.entries, "ppt/slides/slide1.xml");
  ASSERT_NE(xml, nullptr);
  EXPECT_NE(xml->find("<a:t>&lt;T &amp; &apos;x&apos;&gt;</a:t>"), std::string::npos);
  // The control character is dropped rather than escaped, since XML 1.0 has no valid form for it,
  // not even as a character reference.
  EXPECT_NE(xml->find("<a:t>ab</a:t>"), std::string::npos);
}

// The title slide's subtitle keeps its bold, italic and code, and a code span in a slide's title
// (on the title slide and on every slide the title goes on to) keeps the code font; the titles
// stay bold.
TEST(WritePPTX, TitlesAndSubtitleKeepTheirStyles) {
  std::string md = "# 계획 `v2`\n\n**굵게** *기울임* `make` 보통\n\n## `make test` 실행\n\n";
  // Thirteen items push the second heading onto a continuation slide, so its styled title can be
  // checked on slides 2 and 3.
  for (int i = 0; i < 13; ++i) md += "- 항목\n";
  Pptx p = WritePptx(Parse(md, ""));
  // Each run of a text body as "text:b i code" flags.
  auto runs = [&](const char* part, int shape) {
    auto tree = Load(p, part).child("p:sld").child("p:cSld").child("p:spTree");
    std::vector<std::string> out;
    auto sp = tree.select_nodes("p:sp")[static_cast<std::size_t>(shape)].node();
    for (auto r : sp.select_nodes("p:txBody/a:p/a:r")) {
      auto rpr = r.node().child("a:rPr");
      std::string flags = std::string(r.node().child("a:t").text().get()) + ":";
      // The presence of the attribute counts, not its value.
      if (rpr.attribute("b")) flags += "b";
      if (rpr.attribute("i")) flags += "i";
      if (std::string(rpr.child("a:latin").attribute("typeface").value()) == "Consolas")
        flags += "c";
      out.push_back(flags);
    }
    return out;
  };
  EXPECT_THAT(runs("ppt/slides/slide1.xml", 0), ElementsAre("계획 :b", "v2:bc"));
  // The plain space between two styled words is a run of its own, but it shows up as ":" with no
  // text: by default pugixml drops text nodes made just of whitespace. A space next to other
  // characters is kept, as in " 보통".
  EXPECT_THAT(runs("ppt/slides/slide1.xml", 1),
              ElementsAre("굵게:b", ":", "기울임:i", ":", "make:c", " 보통:"));
  EXPECT_THAT(runs("ppt/slides/slide2.xml", 0), ElementsAre("make test:bc", " 실행:b"));
  // The suffix joins the last run of the title and takes its bold style, so no extra run appears.
  EXPECT_THAT(runs("ppt/slides/slide3.xml", 0), ElementsAre("make test:bc", " 실행 (계속):b"));
}

}  // namespace
}  // namespace dovrik::docgen
