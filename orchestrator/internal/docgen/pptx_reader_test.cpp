// The PowerPoint reader: slides, titles, reading order, placeholders inherited from layouts,
// lists and their numbering, tables, notes, the shape parser's rules, limits and our writer's
// decks read back.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docgen/pptx_internal.h"
#include "docgen/pptx_test_util.h"
#include "docgen/reader.h"
#include "docgen/writer.h"

namespace dovrik::docgen {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace testing;

// Runs small PowerPoint packages built in memory through ReadPPTX and parseSlide and compares the
// result with what is expected. Blocks builds a deck, reads it and dumps its blocks as short
// lines; a failed read becomes an "error: " line, so a table-driven case shows it as a mismatch
// instead of stopping. Tests of the shape parser look at its records directly, where offsets and
// styles can be checked field by field. The last tests send Markdown through WritePPTX and read
// the deck back, so they depend on the writer and the reader together.
std::vector<std::string> Blocks(const PptxBuilder& b) {
  auto d = ReadPPTX(b.Build());
  if (!d) return {"error: " + d.error().message()};
  return DumpBlocks(*d);
}

// want holds one dumped line per block: "h1" or "h2" for a heading, "p" for a paragraph, "ul" or
// "ol" with a bracket per item. In a bracket the level comes first, then "n=" for the item's
// number and "m=" for its marker where it has one.
struct PptxCase {
  const char* name;
  PptxBuilder deck;
  std::vector<std::string> want;
};

// EXPECT rather than ASSERT lets the later cases run after a mismatch, and the name tells which
// deck failed.
void RunPptxCases(const std::vector<PptxCase>& cases) {
  for (const PptxCase& c : cases) EXPECT_THAT(Blocks(c.deck), ElementsAreArray(c.want)) << c.name;
}

// The title gets no position, which does not disturb the sorting of other shapes, since titles
// keep their slot.
std::string Title(std::string_view text) { return Sp({.ph = "title"}, APara(text)); }

TEST(ReadPPTX, PackageErrorsAndSlideLimit) {
  auto notzip = ReadPPTX("nope");
  ASSERT_FALSE(notzip.has_value());
  EXPECT_THAT(notzip.error().message(), ::testing::StartsWith("not a .pptx package: "));
  auto empty = ReadPPTX(*buildZip({{"ppt/presentation.xml", "<p/>"}}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "no slides in package");
  // The same failure through ReadDocument shows that the mixed-case extension ".Pptx" still
  // reaches the PowerPoint reader.
  EXPECT_THAT(ReadDocument(*buildZip({{"x", "y"}}), ".Pptx").error().message(),
              "no slides in package");

  // The package holds slide parts and nothing that lists them, so the reader has to find them by
  // their names.
  auto many = [](std::size_t n) {
    std::vector<part> parts;
    const std::string slide = SpTree(Sp({}, APara("x")));
    for (std::size_t i = 1; i <= n; ++i)
      parts.push_back({fmt::format("ppt/slides/slide{}.xml", i), slide});
    return *buildZip(parts);
  };
  auto over = ReadPPTX(many(10001));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "more than 10000 slides to read");
  // 10000 is the largest count allowed. Each slide gives a heading and one paragraph, 20000 blocks
  // in all, so the last slide's heading sits at index 2 * 9999 = 19998.
  auto at = ReadPPTX(many(10000));
  ASSERT_TRUE(at.has_value()) << at.error().message();
  EXPECT_EQ(at->Blocks.size(), 20000u);
  EXPECT_EQ(DumpBlock(at->Blocks[19998]), "h2 '슬라이드 10000'");
}

TEST(ReadPPTX, SlidesAndTitles) {
  // In the first deck the second slide's two title paragraphs are joined by a space, and the third
  // slide's title, a lone space, counts as none. In the broken deck the error is placed at byte
  // 25, which is the length of the cut-off text, and the slide after it still reads.
  RunPptxCases({
      // A title slide (a centred title or a subtitle) reads as the top heading.
      {.name = "titles, nameless slides and two title lines",
       .deck = {.slides = {SpTree(Sp({}, APara("no title"))),
                           SpTree(Sp({.ph = "ctrTitle"}, APara("2024") + APara("Plan")) +
                                  Sp({.ph = "subTitle"}, APara("sub"))),
                           SpTree(Sp({.ph = "title"}, "<a:p><a:r><a:t> </a:t></a:r></a:p>"))}},
       .want = {"h2 '슬라이드 1'", "p 'no title'", "h1 '2024' ' ' 'Plan'", "p 'sub'",
                "h2 '슬라이드 3'"}},
      {.name = "a broken slide is marked and the rest read",
       .deck = {.slides = {"<p:sld><p:cSld><p:spTree>", SpTree(Title("Fine"))}},
       .want =
           {"h2 '슬라이드 1'",
            "p '(읽지 못한 슬라이드) ' 'xml: unexpected end of text inside <p:spTree> at byte 25'",
            "h2 'Fine'"}},
      {.name = "a slide listed twice is read once",
       .deck = {.slides = {SpTree(Title("Once"))}, .extra = {}},
       .want = {"h2 'Once'"}},
  });
  // The document's title is the first slide's title without the spaces around it.
  PptxBuilder titled{.slides = {SpTree(Title(" First ")), SpTree(Title("Second"))}};
  auto d = ReadPPTX(titled.Build());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Title, "First");
  // When the first slide cannot be read the title stays empty: "Second" does not step in, because
  // only slide 1 may name the document.
  PptxBuilder broken{.slides = {"<p:sld", SpTree(Title("Second"))}};
  auto b = ReadPPTX(broken.Build());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Title, "");
  // A first slide that reads but has no title still names the document, by its numbered name.
  PptxBuilder nameless{.slides = {SpTree(Sp({}, APara("x")))}};
  EXPECT_EQ(ReadPPTX(nameless.Build())->Title, "슬라이드 1");

  // The same slide target twice in the declared order.
  std::vector<part> parts = {
      {"ppt/presentation.xml",
       fmt::format("<p:presentation {}><p:sldIdLst><p:sldId r:id=\"a\"/><p:sldId r:id=\"b\"/>"
                   "<p:sldId r:id=\"a\"/></p:sldIdLst></p:presentation>",
                   kPNS)},
      {"ppt/_rels/presentation.xml.rels",
       Rels({{"a", "slide", "slides/slide1.xml"}, {"b", "slide", "slides/slide1.xml"}})},
      {"ppt/slides/slide1.xml", SpTree(Title("Once"))}};
  // Ids a and b lead to the same part and a is listed twice, so three entries come down to one
  // slide: duplicates are told by part name, not by id.
  auto twice = ReadPPTX(*buildZip(parts));
  ASSERT_TRUE(twice.has_value());
  EXPECT_THAT(DumpBlocks(*twice), ElementsAre("h2 'Once'"));
}

// Covers rows, shapes that keep their slot, positions borrowed from a layout or master, and the
// two cases that fall back to the file's order: no position at all, and one whose bottom edge
// overflows.
TEST(ReadPPTX, ReadingOrder) {
  // In the first deck "left" spans y 100 to 600 and "right" starts at 120, so they share a row and
  // x decides; "below" starts at exactly 600 and opens the next. In the footer deck only the
  // second and third slots are sorted. With the layout, "by type" gets y 50 rather than the
  // master's 900, "middle" has 200 and "by index" 300. The overflowing box would end at
  // 9223372036854775800 + 100, past the largest 64-bit value.
  RunPptxCases({
      {.name = "one row read left to right; a shape at the row's bottom starts the next",
       .deck = {.slides = {SpTree(Sp({.off = "500 120", .ext = "100 500"}, APara("right")) +
                                  Sp({.off = "0 100", .ext = "100 500"}, APara("left")) +
                                  Sp({.off = "0 600", .ext = "100 100"}, APara("below")) +
                                  Title("Head"))}},
       .want = {"h2 'Head'", "p 'left'", "p 'right'", "p 'below'"}},
      {.name = "a footer first in the file stays first",
       .deck = {.slides = {SpTree(
                    Sp({.ph = "ftr"}, APara("foot")) + Sp({.off = "0 500"}, APara("low")) +
                    Sp({.off = "0 100"}, APara("high")) + Sp({.ph = "sldNum"}, APara("3")) +
                    Sp({.ph = "hdr"}, APara("head")))}},
       .want = {"h2 '슬라이드 1'", "p '(바닥글) ' 'foot'", "p 'high'", "p 'low'",
                "p '(머리글) ' 'head'"}},
      {.name = "placeholders take the layout's position by index, then the master's by type",
       .deck = {.slides = {SpTree(Sp({.ph = "body", .idx = "1"}, APara("by index")) +
                                  Sp({.ph = "pic"}, APara("by type")) +
                                  Sp({.off = "0 200"}, APara("middle")))},
                .layout = Sp({.idx = "1", .off = "0 300"}, APara("")) +
                          Sp({.ph = "pic", .off = "0 50"}, APara("")),
                .master = Sp({.ph = "pic", .off = "0 900"}, APara(""))},
       .want = {"h2 '슬라이드 1'", "ul [0 'by type']", "p 'middle'", "ul [0 'by index']"}},
      {.name = "without any position the file's order stays",
       .deck = {.slides = {SpTree(Sp({.ph = "body", .idx = "7"}, APara("first")) +
                                  Sp({.off = "0 0"}, APara("second")))}},
       .want = {"h2 '슬라이드 1'", "ul [0 'first']", "p 'second'"}},
      {.name = "an overflowing bottom is no position",
       .deck = {.slides = {SpTree(
                    Sp({.off = "0 9223372036854775800", .ext = "10 100"}, APara("first")) +
                    Sp({.off = "0 0"}, APara("second")))}},
       .want = {"h2 '슬라이드 1'", "p 'first'", "p 'second'"}},
  });
}

// Each Sp is a shape with counts of its own, so numbering does not run from one text box into the
// next. A number written as text ends the automatic count at its level, which is why "first" after
// "0. zero" shows 1.
TEST(ReadPPTX, ListsAndNumbering) {
  // Makes one auto-numbered paragraph. An empty start leaves the startAt attribute out altogether.
  auto num = [](int lvl, std::string_view scheme, std::string_view text,
                std::string_view start = "") {
    return APara(text,
                 fmt::format("<a:pPr lvl=\"{}\"><a:buAutoNum type=\"{}\"{}/></a:pPr>", lvl, scheme,
                             start.empty() ? "" : fmt::format(" startAt=\"{}\"", start)));
  };
  // Letters double after Z, so 27 is AA and the start of 28 shows as BB. The next item's startAt
  // of 1 is ignored because its level is already counting, which gives 29 and then 30. The huge
  // start is cut to 1000000000. In the restart deck "dot" ends the count at level 0, so "two" is 1
  // again, whereas "deep" at level 2 leaves that count alone and "three" is 2.
  RunPptxCases({
      {.name = "body placeholders inherit bullets; text boxes do not; buNone is plain",
       .deck = {.slides = {SpTree(
                    Sp({.ph = "body", .idx = "1"},
                       APara("item") + APara("plain", "<a:pPr><a:buNone/></a:pPr>")) +
                    Sp({}, APara("box") +
                               APara("dot", "<a:pPr lvl=\"1\"><a:buChar char=\"•\"/></a:pPr>")))}},
       .want = {"h2 '슬라이드 1'", "ul [0 'item']", "p 'plain'", "p 'box'", "ul [1 'dot']"}},
      {.name = "levels 0 1 1 0 1 count 1 1 2 2 1",
       .deck = {.slides = {SpTree(
                    Sp({}, num(0, "arabicPeriod", "a") + num(1, "alphaLcPeriod", "b") +
                               num(1, "alphaLcPeriod", "c") + num(0, "arabicPeriod", "d") +
                               num(1, "alphaLcPeriod", "e")))}},
       .want = {"h2 '슬라이드 1'",
                "ol [0 n=1 'a'] [1 n=1 m=a. 'b'] [1 n=2 m=b. 'c'] [0 n=2 'd'] [1 n=1 m=a. 'e']"}},
      {.name = "start values and schemes",
       .deck = {.slides = {SpTree(
                    Sp({}, num(0, "romanUcPeriod", "x", "3") + num(0, "romanUcPeriod", "y")) +
                    Sp({}, num(0, "alphaUcParenBoth", "p", "28") +
                               num(0, "circleNumDbPlain", "q", "1") + num(0, "arabicParenR", "r")) +
                    Sp({}, num(0, "alphaLcParenR", "huge", "99999999999999999")))}},
       .want = {"h2 '슬라이드 1'", "ol start=3 [0 n=3 m=III. 'x'] [0 n=4 m=IV. 'y']",
                "ol start=28 [0 n=28 m=(BB) 'p'] [0 n=29 m=㉙ 'q'] [0 n=30 'r']",
                "ol start=1000000000 [0 n=1000000000 'huge']"}},
      // As a slide shows it: a paragraph without a number at a level ends the count there and
      // deeper, whether it has a bullet or none; one at a deeper level does not.
      {.name = "a paragraph without a number restarts the count",
       .deck = {.slides = {SpTree(Sp(
                    {}, num(0, "arabicPeriod", "one") +
                            APara("dot", "<a:pPr><a:buChar char=\"-\"/></a:pPr>") +
                            num(0, "arabicPeriod", "two") + num(1, "arabicPeriod", "two.one") +
                            APara("deep", "<a:pPr lvl=\"2\"/>") + num(0, "arabicPeriod", "three") +
                            num(1, "arabicPeriod", "three.one") + APara("plain") +
                            num(0, "arabicPeriod", "four") + num(0, "arabicPeriod", "five")))}},
       .want = {"h2 '슬라이드 1'", "ol [0 n=1 'one']", "ul [0 'dot']",
                "ol [0 n=1 'two'] [1 n=1 'two.one']", "p 'deep'",
                "ol [0 n=2 'three'] [1 n=1 'three.one']", "p 'plain'",
                "ol [0 n=1 'four'] [0 n=2 'five']"}},
      // A number or a task box shown as the text of a paragraph without a bullet (as our writer
      // shows 0 and boxes) is the item's number or box, unless it opens a date or stands alone; a
      // bar where a bullet would be marks a quote.
      {.name = "numbers written as text, dates and quote bars",
       .deck = {.slides = {SpTree(Sp(
                    {}, num(0, "arabicPeriod", "one") +
                            APara("0. zero", "<a:pPr lvl=\"1\"><a:buNone/></a:pPr>") +
                            num(1, "arabicPeriod", "first") +
                            APara("2024. 3. 4. 회의", "<a:pPr><a:buNone/></a:pPr>") +
                            APara("7. ", "<a:pPr><a:buNone/></a:pPr>") +
                            APara("said", "<a:pPr lvl=\"1\"><a:buChar char=\"\u2502\"/></a:pPr>") +
                            APara("dot", "<a:pPr><a:buChar char=\"\u2022\"/></a:pPr>") +
                            APara("\u2611 done", "<a:pPr lvl=\"1\"><a:buNone/></a:pPr>") +
                            APara("\u2610 ", "<a:pPr><a:buNone/></a:pPr>")))}},
       .want = {"h2 '슬라이드 1'", "ol [0 n=1 'one'] [1 n=0 'zero'] [1 n=1 'first']",
                "p '2024. 3. 4. 회의'", "p '7. '", ">> p 'said'", "ul [0 'dot'] [1 [x] 'done']",
                "p '☐ '"}},
  });
}

TEST(ReadPPTX, TablesNotesAndObjects) {
  // Has two paragraphs in one cell, a cell merged into its left neighbour, and a row of empty
  // cells. Merged and empty cells hold their place, so both rows dump three columns.
  const std::string table =
      "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"3\" name=\"T\"/></p:nvGraphicFramePr>"
      "<p:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"5\" "
      "cy=\"5\"/></p:xfrm><a:graphic><a:graphicData "
      "uri=\"http://schemas.openxmlformats.org/drawingml/2006/table\"><a:tbl><a:tblGrid/>"
      "<a:tr><a:tc><a:txBody>" +
      APara("a") + APara("b") + "</a:txBody></a:tc><a:tc hMerge=\"1\"/><a:tc><a:txBody>" +
      APara("c") +
      "</a:txBody></a:tc></a:tr><a:tr><a:tc/><a:tc/><a:tc/></a:tr></a:tbl></a:graphicData></"
      "a:graphic>"
      "</p:graphicFrame>";
  // The first picture's description appears in its mark; the second's is just a file name and the
  // mark stays bare. The offsets put the pictures at y 50 and 60, below the table and above the
  // diagram at 70.
  const std::string pic =
      "<p:pic><p:nvPicPr><p:cNvPr id=\"5\" name=\"P\" descr=\"회사 "
      "로고\"/></p:nvPicPr><p:blipFill/>"
      "<p:spPr><a:xfrm><a:off x=\"0\" y=\"50\"/><a:ext cx=\"5\" "
      "cy=\"5\"/></a:xfrm></p:spPr></p:pic>"
      "<p:pic><p:nvPicPr><p:cNvPr id=\"6\" name=\"P\" descr=\"logo.png\"/></p:nvPicPr><p:blipFill/>"
      "<p:spPr><a:xfrm><a:off x=\"0\" y=\"60\"/><a:ext cx=\"5\" "
      "cy=\"5\"/></a:xfrm></p:spPr></p:pic>";
  // As saved by current editors: an extension list (with its own "uri") before the graphic.
  const std::string diagram =
      "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"7\" name=\"D\"><a:extLst><a:ext "
      "uri=\"{FF2B5EF4-FFF2-40B4-BE49-F238E27FC236}\"/></a:extLst></p:cNvPr></p:nvGraphicFramePr>"
      "<p:xfrm><a:off x=\"0\" y=\"70\"/><a:ext cx=\"5\" "
      "cy=\"5\"/></p:xfrm><a:graphic><a:graphicData "
      "uri=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\"/></a:graphic></"
      "p:graphicFrame>";
  // The diagram frame names no data model here, so its mark stands alone. In the notes deck the
  // slide image is left out, the label goes on the first body paragraph, and the second slide's
  // notes give nothing because their shape is not a body placeholder.
  RunPptxCases({
      {.name = "tables, pictures and diagrams",
       .deck = {.slides = {SpTree(Title("T") + table + pic + diagram)}},
       .want = {"h2 'T'", "table ['a' ' / ' 'b' | - | 'c'] [- | - | -]", "p '(그림: 회사 로고)'",
                "p '(그림)'", "p '(도해)'"}},
      {.name = "speaker notes",
       .deck = {.slides = {SpTree(Title("N")), SpTree(Title("M"))},
                .notes = {{0, Sp({.ph = "sldImg"}, APara("image")) +
                                  Sp({.ph = "body", .idx = "1"}, APara("first") + APara("second"))},
                          {1, Sp({}, APara("not a body"))}}},
       .want = {"h2 'N'", "p '(발표자 노트) ' 'first'", "p 'second'", "h2 'M'"}},
  });
}

TEST(PptxShapes, ParserRules) {
  // Wraps the tree in a slide and parses it. A failure is recorded and gives an empty vector, so
  // callers check the size with ASSERT or start with at(0), which throws instead of reading past
  // the end.
  auto shapes = [](const std::string& tree) {
    auto s = parseSlide(SpTree(tree));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s ? *s : std::vector<pShape>{};
  };
  // Placeholder kinds and indexes, hidden shapes.
  auto ph = shapes(Sp({.idx = "1"}, APara("a")) + Sp({.ph = "title"}, APara("b")) +
                   Sp({.extra_nv = "hidden=\" TRUE \""}, APara("c")) +
                   Sp({.extra_nv = "hidden=\"0\""}, APara("d")) + Sp({}, "") +
                   Sp({}, "<a:p><a:br/></a:p>"));
  // Six shapes go in and four come out: the hidden one and the one without paragraphs are dropped.
  // " TRUE " hides a shape despite its case and spaces, "0" does not, and a paragraph holding just
  // a break is enough to keep one.
  ASSERT_EQ(ph.size(), 4u);
  // A placeholder with an index but no type counts as a body.
  EXPECT_EQ(ph[0].ph, "body");
  EXPECT_EQ(ph[0].ph_idx, "1");
  EXPECT_EQ(ph[1].ph, "title");
  EXPECT_EQ(ph[1].ph_idx, "");
  EXPECT_EQ(ph[2].paras[0].pieces[0].text, "d");
  EXPECT_TRUE(ph[3].paras[0].pieces[0].br);

  // Group transforms.
  auto group = [](std::string xfrm, std::string inner, std::string nv = "") {
    return fmt::format(
        "<p:grpSp><p:nvGrpSpPr><p:cNvPr id=\"9\" name=\"g\" "
        "{}/></p:nvGrpSpPr><p:grpSpPr>{}</p:grpSpPr>{}</p:grpSp>",
        nv, xfrm, inner);
  };
  // The same child, 50 by 50 at (100, 100), goes through each of the transforms below, so their
  // results can be compared.
  const std::string child = Sp({.off = "100 100", .ext = "50 50"}, APara("c"));
  auto scaled =
      shapes(group("<a:xfrm><a:off x=\"1000\" y=\"1000\"/><a:ext cx=\"2000\" cy=\"2000\"/><a:chOff "
                   "x=\"0\" y=\"0\"/>"
                   "<a:chExt cx=\"1000\" cy=\"1000\"/></a:xfrm>",
                   child));
  // The scale is 2000 / 1000 = 2, so the offset is 1000 + (100 - 0) * 2 = 1200 and the size 50 * 2
  // = 100, on both axes.
  ASSERT_EQ(scaled.size(), 1u);
  EXPECT_EQ(scaled[0].pos.x, 1200);
  EXPECT_EQ(scaled[0].pos.y, 1200);
  EXPECT_EQ(scaled[0].pos.cx, 100);
  EXPECT_EQ(scaled[0].pos.cy, 100);
  auto unscaled =
      shapes(group("<a:xfrm><a:off x=\"1000\" y=\"1000\"/><a:ext cx=\"2000\" cy=\"2000\"/><a:chOff "
                   "x=\"50\" y=\"50\"/></a:xfrm>",
                   child));
  // Without a chExt there is no scaling: the offset is 1000 + (100 - 50) = 1050 and the size stays
  // 50.
  EXPECT_EQ(unscaled.at(0).pos.x, 1050);
  EXPECT_EQ(unscaled.at(0).pos.cx, 50);
  auto overflow = shapes(
      group("<a:xfrm><a:off x=\"9223372036854775800\" y=\"0\"/><a:ext cx=\"1\" cy=\"1\"/></a:xfrm>",
            child));
  // 9223372036854775800 + 100 does not fit in 64 bits. The shape is kept with its position unset,
  // so its text is not lost and the slide falls back to the file's order.
  EXPECT_FALSE(overflow.at(0).pos.set);
  // hidden on the outer group also takes away the shape inside the group nested in it.
  EXPECT_TRUE(shapes(group("", group("", child), "hidden=\"1\"")).empty());
  // A fractional offset is not rounded; it leaves the shape without a position.
  EXPECT_EQ(shapes(Sp({.off = "12.5 3"}, APara("x"))).at(0).pos.set, false);

  // Runs.
  auto runs =
      shapes(Sp({},
                "<a:p><a:r><a:rPr b=\"true\" i=\"1\"/><a:t>Hel</a:t><a:t>lo </a:t></a:r>"
                "<a:r><a:rPr b=\"1\"><a:latin typeface=\"Consolas\"/></a:rPr><a:t>code</a:t></a:r>"
                "<a:r><a:rPr><a:latin typeface=\"Consolas Bold\"/></a:rPr><a:t>x</a:t></a:r>"
                "<a:fld type=\"slidenum\"><a:t>7</a:t></a:fld></a:p>"));
  // Three runs and one field give four pieces. The two text parts of the first run join into
  // "Hello ", and the field gives its stored text. The typeface has to be "Consolas" exactly for a
  // piece to be code, so "Consolas Bold" is not.
  const auto& pieces = runs.at(0).paras.at(0).pieces;
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].text, "Hello ");
  EXPECT_FALSE(pieces[0].bold);
  EXPECT_TRUE(pieces[0].italic);
  EXPECT_TRUE(pieces[1].bold && pieces[1].code);
  EXPECT_FALSE(pieces[2].code);
  EXPECT_EQ(pieces[3].text, "7");

  // Levels and starts.
  auto lv = shapes(Sp({}, APara("a", "<a:pPr lvl=\"-1\"/>") + APara("b", "<a:pPr lvl=\"x\"/>") +
                              APara("c",
                                    "<a:pPr lvl=\"2000000000\"><a:buAutoNum type=\"arabicPeriod\" "
                                    "startAt=\"1\"/></a:pPr>")));
  // Levels are brought into the range 0 to 8: -1 becomes 0, 2000000000 becomes 8, and text that is
  // no number reads as 0.
  EXPECT_EQ(lv.at(0).paras[0].lvl, 0);
  EXPECT_EQ(lv[0].paras[1].lvl, 0);
  EXPECT_EQ(lv[0].paras[2].lvl, 8);
  // A startAt of 1 is stored as 0, the same as no start at all. The reader's count begins at 1
  // either way.
  EXPECT_EQ(lv[0].paras[2].start, 0);

  // Alternate content.
  const std::string pic = "<p:pic><p:nvPicPr><p:cNvPr id=\"1\" name=\"p\"/></p:nvPicPr></p:pic>";
  auto alt = shapes("<mc:AlternateContent><mc:Choice Requires=\"x\">" + Sp({}, APara("shape")) +
                    "</mc:Choice><mc:Fallback>" + pic +
                    "</mc:Fallback></mc:AlternateContent>"
                    "<mc:AlternateContent><mc:Choice Requires=\"x\"/><mc:Fallback>" +
                    pic + "</mc:Fallback></mc:AlternateContent>");
  // Each block gives one shape. A Choice that yields a shape wins and its Fallback is not added as
  // a second copy; an empty Choice gives way to the Fallback picture.
  ASSERT_EQ(alt.size(), 2u);
  EXPECT_EQ(alt[0].paras[0].pieces[0].text, "shape");
  EXPECT_EQ(alt[1].paras[0].pieces[0].text, "(그림)");
}

TEST(PptxShapes, Limits) {
  // Nests the given number of groups, with or without a shape in the innermost one. A shape brings
  // elements of its own, which add to the depth.
  auto nested = [](int groups, bool with_shape) {
    std::string open, close;
    for (int i = 0; i < groups; ++i) {
      open += "<p:grpSp>";
      close += "</p:grpSp>";
    }
    return SpTree(open + (with_shape ? Sp({}, APara("x")) : "") + close);
  };
  EXPECT_TRUE(parseSlide(nested(250, true)).has_value());
  // 250 groups around a shape still pass, but 256 fail with one inside. 257 fail even when empty,
  // so the limit holds for groups by themselves.
  EXPECT_EQ(parseSlide(nested(256, true)).error().message(), "nested more than 256 elements deep");
  EXPECT_EQ(parseSlide(nested(257, false)).error().message(), "nested more than 256 elements deep");
  // Content the parser skips is not held to the depth limit: 400 levels inside an extension list
  // pass.
  std::string skipped = "<p:extLst>";
  for (int i = 0; i < 400; ++i) skipped += "<x>";
  for (int i = 0; i < 400; ++i) skipped += "</x>";
  EXPECT_TRUE(parseSlide(SpTree(skipped + "</p:extLst>")).has_value());

  std::string paras;
  // Each paragraph has three elements, so 200000 of them make 600000, over the limit of 400000.
  for (int i = 0; i < 200000; ++i) paras += "<a:p><a:r><a:t>x</a:t></a:r></a:p>";
  EXPECT_EQ(parseSlide(SpTree(Sp({}, paras))).error().message(),
            "more than 400000 elements to read");
  // The deck still reads: the slide is marked.
  PptxBuilder big{.slides = {SpTree(Sp({}, paras)), SpTree(Title("next"))}};
  // The second slide reads in full, so the element count starts anew with each slide.
  EXPECT_THAT(
      Blocks(big),
      ElementsAre("h2 '슬라이드 1'",
                  "p '(읽지 못한 슬라이드) ' 'more than 400000 elements to read'", "h2 'next'"));
  // An empty result means there is no mark to show, and the caller still has the number. That is
  // so for arabicPeriod, for 36 in the circled scheme and for 0 in roman numerals.
  EXPECT_EQ(autoNumMark("alphaLcParenR", 3), "c)");
  EXPECT_EQ(autoNumMark("romanUcPeriod", 4), "IV.");
  EXPECT_EQ(autoNumMark("alphaUcParenBoth", 28), "(BB)");
  EXPECT_EQ(autoNumMark("circleNumDbPlain", 21), "㉑");
  EXPECT_EQ(autoNumMark("circleNumDbPlain", 36), "");
  EXPECT_EQ(autoNumMark("arabicPeriod", 5), "");
  EXPECT_EQ(autoNumMark("romanUcPeriod", 0), "");
}

// A diagram keeps its mark and is followed by its points' text, in the data model's order; a
// data model that cannot be read is said.
TEST(ReadPPTX, DiagramText) {
  // rel is the id that leads to the data model. The other three ids have no relationships behind
  // them in these decks, and the text reads without them.
  auto frame = [](std::string_view rel) {
    return fmt::format(
        "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"7\" name=\"D\"/></p:nvGraphicFramePr>"
        "<p:xfrm><a:off x=\"0\" y=\"70\"/><a:ext cx=\"5\" cy=\"5\"/></p:xfrm><a:graphic>"
        "<a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\">"
        "<dgm:relIds xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\" "
        "r:dm=\"{}\" r:lo=\"rL\" r:qs=\"rQ\" r:cs=\"rC\"/></a:graphicData></a:graphic>"
        "</p:graphicFrame>",
        rel);
  };
  // An empty type leaves the attribute out, and empty paras leave out the text body.
  auto pt = [](std::string_view id, std::string_view type, std::string_view paras) {
    std::string out = fmt::format("<dgm:pt modelId=\"{}\"", id);
    if (!type.empty()) out += fmt::format(" type=\"{}\"", type);
    out += ">";
    if (!paras.empty()) out += fmt::format("<dgm:t><a:bodyPr/>{}</dgm:t>", paras);
    return out + "</dgm:pt>";
  };
  // The points typed doc, parTrans and pres add nothing to the expected list, even where they hold
  // text; those typed node or asst, or with no type, do. The two paragraphs of point 3 become one
  // item joined by a space, and point 6, which holds only spaces, gives no item.
  const std::string data = fmt::format(
      "<dgm:dataModel xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><dgm:ptLst>{}</dgm:ptLst>"
      "<dgm:cxnLst/></dgm:dataModel>",
      pt("0", "doc", "") + pt("1", "", APara("계획")) + pt("2", "parTrans", APara("x")) +
          pt("3", "node", APara("실행") + APara("단계")) + pt("4", "pres", APara("y")) +
          pt("5", "asst", APara("검토")) + pt("6", "", APara("  ")));
  // The damaged model ends at byte 26, the length of its text, and the mark names that part. rX
  // has no relationship, so there the mark names the relationships file instead. In both decks the
  // title and the diagram's mark remain.
  RunPptxCases({
      {.name = "diagram text after its mark",
       .deck = {.slides = {SpTree(Title("S") + frame("rD"))},
                .slide_rels = {{"rD", "diagramData", "../diagrams/data1.xml"}},
                .extra = {{"ppt/diagrams/data1.xml", data}}},
       .want = {"h2 'S'", "p '(도해)'", "ul [0 '계획'] [0 '실행 단계'] [0 '검토']"}},
      {.name = "damaged data model",
       .deck = {.slides = {SpTree(Title("S") + frame("rD"))},
                .slide_rels = {{"rD", "diagramData", "../diagrams/data1.xml"}},
                .extra = {{"ppt/diagrams/data1.xml", "<dgm:dataModel><dgm:ptLst>"}}},
       .want = {"h2 'S'",
                "p '(도해) (읽지 못한 도해: ppt/diagrams/data1.xml: xml: unexpected end "
                "of text inside <dgm:ptLst> at byte 26)'"}},
      {.name = "missing data model",
       .deck = {.slides = {SpTree(Title("S") + frame("rX"))}},
       .want = {"h2 'S'",
                "p '(도해) (읽지 못한 도해: ppt/slides/_rels/slide1.xml.rels names no "
                "part for rX)'"}},
  });
}

TEST(ReadPPTX, OurWriterReadsBack) {
  // Takes Markdown to a deck and back to Markdown. A failed read is recorded and gives an empty
  // string, so the comparison that follows fails as well.
  auto back = [](std::string_view md) {
    auto bytes = WritePPTX(Parse(md, ""));
    EXPECT_TRUE(bytes.has_value());
    auto d = ReadPPTX(*bytes);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
    return d ? d->Markdown() : std::string();
  };
  EXPECT_EQ(back("## A\n- x"), "## A\n\n- x\n");
  std::string md = "# 발표\n\n## 목록\n\n";
  // Thirteen items are one more than the writer puts on a slide, so the last one lands on a second
  // slide.
  for (int i = 1; i <= 13; ++i) md += fmt::format("- item {}\n", i);
  md +=
      "\n## 표\n\n| 이름 | 값 |\n| --- | --- |\n| a | 1 |\n\n## 순서\n\n1. 하나\n2. 둘\n   1. 안\n";
  const std::string got = back(md);
  // The title slide reads as the top heading it was written from.
  EXPECT_THAT(got, ::testing::StartsWith("# 발표\n"));
  EXPECT_THAT(got, HasSubstr("## 목록\n\n- item 1\n"));
  // The split stays visible after reading back: item 12 ends the first slide, and item 13 follows
  // under a heading of its own with "(계속)" added.
  EXPECT_THAT(got, HasSubstr("- item 12\n\n## 목록 (계속)\n\n- item 13\n"));
  EXPECT_THAT(got, HasSubstr("| **이름** | **값** |"));  // the writer sets the header row in bold
  EXPECT_THAT(got, HasSubstr("| a | 1 |"));
  EXPECT_THAT(got, HasSubstr("1. 하나\n2. 둘\n"));
  // The nested item counts from 1 at its own level and is indented by three spaces, the width of
  // "2. ".
  EXPECT_THAT(got, HasSubstr("2. 둘\n   1. 안\n"));
}

// What a written deck shows reads back, and the read-back Markdown written again shows the same:
// a line break inside a bullet stays a break in that bullet, and struck words stay struck.
TEST(ReadPPTX, AWrittenDeckReadsBackAsItShows) {
  // Each want lists pieces of the result, not the whole of it. Some differ from md because a deck
  // shows them differently: the footnote reference comes back as a plain 1, and the code block
  // inside an item as separate lines of inline code.
  struct Case {
    const char* name;
    std::string md;
    std::vector<std::string> want;  // in the read-back Markdown, in this order
  } cases[] = {
      {.name = "break inside a bullet",
       .md = "## 일정\n\n- 첫 줄\\\n  둘째 줄\n- 다음 항목\n  1. 안쪽\\\n     이어서\n",
       .want = {"- 첫 줄\\\n  둘째 줄\n- 다음 항목\n", "  1. 안쪽\\\n     이어서"}},
      {.name = "struck words",
       .md = "## 범위\n\n- ~~must-have~~ nice-to-have\n",
       .want = {"- ~~must-have~~ nice-to-have"}},
      // A number PowerPoint cannot count is written as the item's text, without a bullet.
      {.name = "a nested list from 0 and a top-level one",
       .md =
           "## 안건\n\n1. 첫째\n   0. **영**\n   1. 일\n2. 둘째\n\n## 다음\n\n0. 처음\n1. 그다음\n",
       .want = {"1. 첫째\n   0. **영**\n   1. 일\n2. 둘째\n", "0. 처음\n1. 그다음\n"}},
      {.name = "task boxes",
       .md = "## 할 일\n\n- [x] 끝남\n- [ ] **남음**\n  - [ ] 안쪽\n",
       .want = {"- [x] 끝남\n- [ ] **남음**\n  - [ ] 안쪽\n"}},
      {.name = "quotes",
       .md = "## 메모\n\n> 인용 문장\n>\n> > 안쪽 인용\n\n- 목록\n",
       .want = {"> 인용 문장\n", "> > 안쪽 인용\n", "- 목록"}},
      {.name = "title slide",
       .md = "# 발표 자료\n\n부제목\n\n## 본론\n\n- 항목\n",
       .want = {"# 발표 자료\n\n부제목\n\n## 본론\n\n- 항목\n"}},
      {.name = "italic with bold parts, bold around code",
       .md = "## 말\n\n*If you **had told** me, I **would have helped**.*\n\n**Calling `await()` "
             "blocks**\n",
       .want = {"*If you **had told** me, I **would have helped**.*\n",
                "**Calling `await()` blocks**\n"}},
      {.name = "blocks in items and notes",
       .md = "## 배포\n\n- upgrade[^r]\n  > Do not roll back\n- 설정\n  ```\n  a:\n    b: 1\n  "
             "```\n\n"
             "[^r]: Only *after* noon.\n",
       .want = {"- upgrade1\n", "Do not roll back\n", "- 설정\n", "`a:`", "`  b: 1`",
                "Only *after* noon."}},
  };
  for (const auto& c : cases) {
    // Names the case in any failure. An ASSERT below ends the whole test, so the cases after a
    // failed one do not run.
    SCOPED_TRACE(c.name);
    auto bytes = WritePPTX(Parse(c.md, ""));
    ASSERT_TRUE(bytes);
    auto doc = ReadPPTX(*bytes);
    ASSERT_TRUE(doc) << doc.error().message();
    const std::string md = doc->Markdown();
    // Moves past each piece once it is found, so the next is looked for after it. Two pieces in
    // the wrong order fail even when both are present.
    std::size_t at = 0;
    for (const std::string& want : c.want) {
      const std::size_t found = md.find(want, at);
      ASSERT_NE(found, std::string::npos) << "missing\n" << want << "\nin\n" << md;
      at = found + want.size();
    }
    auto again = WritePPTX(Parse(md, ""));
    ASSERT_TRUE(again);
    auto doc2 = ReadPPTX(*again);
    ASSERT_TRUE(doc2);
    // Compared with the first read-back, not with c.md: the first trip may change the form of the
    // text, as with the footnote, but a second one must change nothing more.
    EXPECT_EQ(doc2->Markdown(), md);
  }
}

}  // namespace
}  // namespace dovrik::docgen
