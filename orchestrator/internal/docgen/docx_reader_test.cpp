// The Word reader from the package to the Document: what the walker keeps and marks, headings
// and lists from styles and numbering, tables, fill-in blanks, headers, footers and notes.
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docgen/docx_internal.h"
#include "docgen/reader.h"
#include "docgen/reader_test_util.h"
#include "docgen/writer.h"

namespace dovrik::docgen {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace testing;

// One row of a table-driven test: a package to build and the blocks it must read back as. The
// expected strings show one block each: its kind (p, h3, ol, ul, table, rule), then each span in
// quotes, so 'a' 'b' are two spans and 'ab' is one. A list item shows its depth, then n= for its
// number and m= for its marker. A read that fails gives a single "error: ..." string, so failures
// fit the same table.
struct DocxCase {
  const char* name;
  DocxBuilder doc;
  // Compared as a whole and in order, so an extra, missing or moved block fails the case as surely
  // as wrong text does.
  std::vector<std::string> want;
};

// Builds and reads each package and compares its dump. The check is an EXPECT, so one failing row
// doesn't hide the rows after it, and the streamed name tells which row it was.
void RunDocxCases(const std::vector<DocxCase>& cases) {
  for (const DocxCase& c : cases) {
    EXPECT_THAT(ReadBlocks(c.doc.Build()), ElementsAreArray(c.want)) << c.name;
  }
}

// The code goes in as text, not as a number, so a caller can also write codes that are no
// character, such as FFFFFFFF or the surrogate D800.
std::string Sym(std::string_view font, std::string_view code) {
  return fmt::format("<w:r><w:sym w:font=\"{}\" w:char=\"{}\"/></w:r>", font, code);
}

// The description is what a reader may show for the picture. The inner markup lands in
// graphicData, where a chart or diagram reference stands; with it empty the drawing reads as a
// plain picture.
std::string Drawing(std::string_view descr, std::string_view inner = "") {
  return fmt::format(
      "<w:r><w:drawing><wp:inline><wp:docPr id=\"1\" name=\"x\" descr=\"{}\"/><a:graphic>"
      "<a:graphicData>{}</a:graphicData></a:graphic></wp:inline></w:drawing></w:r>",
      descr, inner);
}

// Wraps block-level markup, whole paragraphs and not runs, in a text box. The content stands in
// the Choice branch while the Fallback holds an empty picture, so a reader that took the fallback
// would lose the box's text, and one that took both could add a stray picture mark.
std::string TextBox(std::string_view inner) {
  return fmt::format(
      "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wp:anchor>"
      "<a:graphic><a:graphicData><wps:wsp><wps:txbx><w:txbxContent>{}</w:txbxContent>"
      "</wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing></mc:Choice>"
      "<mc:Fallback><w:pict/></mc:Fallback></mc:AlternateContent></w:r>",
      inner);
}

// One paragraph holding one formula. Two structures passed together share the formula, so nothing
// separates them in the output: x^2 followed by 10_2 reads as x^210_2.
std::string Math(std::string_view inner) {
  return fmt::format("<w:p><m:oMath>{}</m:oMath></w:p>", inner);
}
std::string MR(std::string_view t) { return fmt::format("<m:r><m:t>{}</m:t></m:r>", t); }

// Covers markup whose visible form is not plain run text. Deleted text and field instructions
// vanish while inserted text and field results stay. A check box takes its explicit checked value
// over its default, so default on with checked 0 reads as ☐. A text box's paragraphs follow the
// paragraph that anchors it, and an empty box adds no block. A description that is only an image
// file name is left out of the picture's mark.
TEST(WordWalker, KeepsWhatShowsAsText) {
  // In the symbols row eight codes leave five spans: a symbol font's code with no known
  // counterpart is dropped, a font name still matches with blanks around it and in capitals, and
  // the last two codes leave one replacement character between them. In the math row a numerator
  // of several characters gets parentheses, a+b over 2 giving (a+b)/2, as the line would otherwise
  // read as a+(b/2). A link's target follows its text unless the text is already the target; an
  // unknown id or a bare anchor leaves the text alone.
  RunDocxCases({
      {.name = "revisions and fields",
       .doc = {.body = "<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:ins>" +
                       WRun("new") + "</w:ins><w:r><w:instrText>PAGE</w:instrText></w:r>" +
                       WRun(" result") + "<w:r><w:rPr><w:b/></w:rPr></w:r></w:p>"},
       .want = {"p 'new' ' result'"}},
      {.name = "symbols",
       .doc = {.body = "<w:p>" + Sym("Wingdings", "F0FC") + Sym("Symbol", "F0B7") +
                       Sym("Wingdings", "F041") + Sym("Wingdings", "E0FC") +
                       Sym("Anything", "2192") + Sym(" WINGDINGS 2 ", "F052") +
                       Sym("x", "FFFFFFFF") + Sym("x", "D800") + "</w:p>"},
       .want = {"p '✔' '•' '→' '✗' '\xEF\xBF\xBD'"}},
      {.name = "checkboxes",
       .doc = {.body = "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"><w:ffData><w:checkBox>"
                       "<w:default w:val=\"1\"/></w:checkBox></w:ffData></w:fldChar></w:r>" +
                       WRun(" yes ") +
                       "<w:r><w:fldChar><w:ffData><w:checkBox><w:default/><w:checked w:val=\"0\"/>"
                       "</w:checkBox></w:ffData></w:fldChar></w:r>" +
                       WRun(" no") + "</w:p>"},
       .want = {"p '☑' ' yes ' '☐' ' no'"}},
      {.name = "ruby shows its base",
       .doc = {.body = "<w:p><w:r><w:ruby><w:rubyPr/><w:rt><w:r><w:t>かん</w:t></w:r></w:rt>"
                       "<w:rubyBase><w:r><w:t>漢</w:t></w:r></w:rubyBase></w:ruby></w:r></w:p>"},
       .want = {"p '漢'"}},
      {.name = "pictures and text boxes",
       .doc = {.body = "<w:p>" + Drawing("image1.png") + "</w:p><w:p>" + Drawing("A cat on a mat") +
                       "</w:p><w:p>" + WRun("before") + TextBox(P("boxed")) + "</w:p><w:p>" +
                       WRun("empty box") + TextBox("<w:p/>") + "</w:p>"},
       .want = {"p '(그림)'", "p '(그림: A cat on a mat)'", "p 'before'", "p 'boxed'",
                "p 'empty box'"}},
      {.name = "charts that cannot be read",
       .doc = {.body = "<w:p>" + Drawing("", "<c:chart r:id=\"rId9\"/>") + "</w:p><w:p>" +
                       Drawing("Sales", "<c:chart r:id=\"rId9\"/>") + "</w:p>"},
       .want = {"p '(차트) (읽지 못한 차트: word/_rels/document.xml.rels names no part for rId9)'",
                "p '(차트: Sales) (읽지 못한 차트: word/_rels/document.xml.rels names no part "
                "for rId9)'"}},
      {.name = "linear math",
       .doc =
           {.body =
                Math("<m:f><m:num>" + MR("a+b") + "</m:num><m:den>" + MR("2") + "</m:den></m:f>") +
                Math("<m:rad><m:radPr><m:degHide m:val=\"1\"/></m:radPr><m:deg/><m:e>" + MR("x") +
                     "</m:e></m:rad>") +
                Math("<m:d><m:dPr><m:begChr m:val=\"[\"/><m:endChr m:val=\"]\"/></m:dPr><m:e>" +
                     MR("a") + "</m:e><m:e>" + MR("b") + "</m:e></m:d>") +
                Math("<m:nary><m:sub>" + MR("i=1") + "</m:sub><m:sup>" + MR("n") + "</m:sup><m:e>" +
                     MR("i") + "</m:e></m:nary>") +
                Math("<m:sSup><m:e>" + MR("x") + "</m:e><m:sup>" + MR("2") + "</m:sup></m:sSup>" +
                     "<m:sSub><m:e>" + MR("10") + "</m:e><m:sub>" + MR("2") + "</m:sub></m:sSub>")},
       .want = {"p '(a+b)/2'", "p '√x'", "p '[a|b]'", "p '∑ i=1 n i'", "p 'x^210_2'"}},
      {.name = "alternate content in a paragraph's place falls back",
       .doc = {.body =
                   "<mc:AlternateContent><mc:Choice Requires=\"x\"><w:bookmarkStart/></mc:Choice>"
                   "<mc:Fallback>" +
                   P("fallback") + "</mc:Fallback></mc:AlternateContent>"},
       .want = {"p 'fallback'"}},
      {.name = "hyperlinks",
       .doc = {.body = "<w:p><w:hyperlink r:id=\"L1\">" + WRun("here") + "</w:hyperlink>" +
                       "<w:hyperlink r:id=\"L2\">" + WRun("https://example.com") +
                       "</w:hyperlink>" + "<w:hyperlink r:id=\"nope\">" + WRun(" x") +
                       "</w:hyperlink>" + "<w:hyperlink w:anchor=\"top\">" + WRun(" y") +
                       "</w:hyperlink></w:p>",
               .rels = {{"L1", "hyperlink", "https://example.org/a"},
                        {"L2", "hyperlink", "https://example.com"}}},
       .want = {"p 'here' ' (https://example.org/a)' 'https://example.com' ' x' ' y'"}},
  });
}

// Checks both sides of the nesting limit, so that moving it by one in either direction fails.
// Going past it refuses the whole document with an error instead of returning the text cut short.
TEST(WordWalker, DepthLimit) {
  auto nested = [](int levels) {
    // body is depth 0, the paragraph 1, smart tags below it, the run at depth `levels`.
    std::string open = "<w:p>", close = "</w:p>";
    // The loop opens levels - 2 tags, since the body and the paragraph take the first two depths:
    // 256 gives 254 tags at depths 2 to 255 and the run at 256.
    for (int d = 2; d < levels; ++d) {
      open += "<w:smartTag>";
      // Each closing tag goes in front of those already there, which keeps the paragraph's own end
      // tag last and the markup well formed.
      close = "</w:smartTag>" + close;
    }
    DocxBuilder b;
    b.body = open + WRun("deep") + close;
    return b.Build();
  };
  EXPECT_THAT(ReadBlocks(nested(256)), ElementsAre("p 'deep'"));
  EXPECT_THAT(ReadBlocks(nested(257)),
              ElementsAre("error: document.xml: nested more than 256 elements deep"));
}

// The limit guards the work a document can ask for, whether or not its elements show anything.
// Both halves matter: an empty paragraph counts although it makes no block, while an empty run
// must not use up the count.
TEST(WordWalker, ElementBudget) {
  // Kept elements count; empty inline elements that are dropped give their count back.
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "<w:p/>";
  DocxBuilder ok{.body = many + P("end")};
  // The 200,000 empty paragraphs have no text, border or slot, so ReadDOCX makes no block of them
  // and just the last paragraph is left.
  EXPECT_THAT(ReadBlocks(ok.Build()), ElementsAre("p 'end'"));
  // Twice 200,000 empty paragraphs reach 400,000 on their own, and the closing paragraph takes the
  // count past the limit.
  DocxBuilder over{.body = many + many + P("end")};
  EXPECT_THAT(ReadBlocks(over.Build()),
              ElementsAre("error: document.xml: more than 400000 elements to read"));
  std::string dropped;
  // Half a million runs is more than the limit, so the read succeeds only if the dropped ones are
  // taken off the count again.
  for (int i = 0; i < 500000; ++i) dropped += "<w:r/>";
  DocxBuilder empty_runs{.body = "<w:p>" + dropped + WRun("kept") + "</w:p>"};
  EXPECT_THAT(ReadBlocks(empty_runs.Build()), ElementsAre("p 'kept'"));
}

// Notes are numbered by their references in the body, not by their ids, and footnotes and endnotes
// count apart. The references run 1, 1, endnote 1, 9, 2, which makes footnotes 1, 2, 3 and 4
// around endnote 1. A note referred to twice is therefore written out twice, under both numbers.
TEST(WordWalker, NoteReferencesAndNotes) {
  // The separator entry is the rule drawn above the notes and must not come out as a note. Note 1
  // has two paragraphs, which are joined by " / " so that a note stays one block.
  const std::string notes = fmt::format(
      "<w:footnotes {}><w:footnote w:type=\"separator\" w:id=\"-1\">{}</w:footnote>"
      "<w:footnote w:id=\"1\"><w:p><w:r><w:footnoteRef/></w:r>{}</w:p><w:p>{}</w:p></w:footnote>"
      "<w:footnote w:id=\"2\">{}</w:footnote></w:footnotes>",
      kWNS, P("----"), WRun("First note"), WRun("second line"), P("Other"));
  const std::string endnotes = fmt::format(
      "<w:endnotes {}><w:endnote w:id=\"1\">{}</w:endnote></w:endnotes>", kWNS, P("End"));
  // The kind is the element's name, so one helper writes both footnote and endnote references.
  auto ref = [](const char* kind, const char* id) {
    return fmt::format("<w:r><w:{} w:id=\"{}\"/></w:r>", kind, id);
  };
  DocxBuilder b{.body = "<w:p>" + WRun("a") + ref("footnoteReference", "1") + WRun(" b") +
                        ref("footnoteReference", "1") + ref("endnoteReference", "1") +
                        ref("footnoteReference", "9") + ref("footnoteReference", "2") + "</w:p>",
                .rels = {{"f", "footnotes", "footnotes.xml"}, {"e", "endnotes", "endnotes.xml"}},
                .extra = {{"word/footnotes.xml", notes}, {"word/endnotes.xml", endnotes}}};
  // Footnote 3 points at id 9, which the part doesn't have: its mark stays in the text, but no
  // note block follows. The endnote's block stands between footnotes 2 and 4 because the blocks
  // keep the order of the references.
  EXPECT_THAT(ReadBlocks(b.Build()),
              ElementsAre("p 'a' '(각주 1)' ' b' '(각주 2)' '(미주 1)' '(각주 3)' '(각주 4)'",
                          "p '(각주 1) ' 'First note' ' / ' 'second line'",
                          "p '(각주 2) ' 'First note' ' / ' 'second line'", "p '(미주 1) ' 'End'",
                          "p '(각주 4) ' 'Other'"));
}

// A notes part that breaks off keeps the notes read before the damage and says which are lost.
TEST(WordWalker, DamagedNotesAreSaid) {
  // The second note opens a paragraph that is never closed, so the parser stops at the end tag of
  // the whole part. By then note 1 is complete and can be kept.
  const std::string notes = fmt::format(
      "<w:footnotes {}><w:footnote w:id=\"1\">{}</w:footnote><w:footnote w:id=\"2\"><w:p>"
      "</w:footnotes>",
      kWNS, P("kept"));
  auto ref = [](const char* kind, const char* id) {
    return fmt::format("<w:r><w:{} w:id=\"{}\"/></w:r>", kind, id);
  };
  // The endnotes relationship names a part that is not put in the package, which gives a second
  // way to lose a note next to the damaged footnotes.
  DocxBuilder b{.body = "<w:p>" + WRun("a") + ref("footnoteReference", "1") +
                        ref("footnoteReference", "2") + ref("endnoteReference", "1") + "</w:p>",
                .rels = {{"f", "footnotes", "footnotes.xml"}, {"e", "endnotes", "endnotes.xml"}},
                .extra = {{"word/footnotes.xml", notes}}};
  // The body reads in full with its three marks. Each lost note gets a block of its own with the
  // reason, so a reader of the preview can tell a lost note from one that was never there.
  EXPECT_THAT(
      ReadBlocks(b.Build()),
      ElementsAre("p 'a' '(각주 1)' '(각주 2)' '(미주 1)'", "p '(각주 1) ' 'kept'",
                  "p '(각주 2) (읽지 못한 각주: xml: unexpected end element </w:footnotes>)'",
                  "p '(미주 1) (읽지 못한 미주: missing part word/endnotes.xml)'"));
}

// Styles that reach their heading level in different ways. Custom has it from its name; Outline
// from its outline level, which counts from 0, so 1 means h2; Child inherits that through basedOn.
// Level 9 is body text and makes no heading. LoopA and LoopB are based on each other, so following
// the chain must end by itself. Big is a title by a name in capitals, whatever its id says.
const std::string kHeadingStyles =
    "<w:style w:styleId=\"Custom\"><w:name w:val=\"heading 3\"/></w:style>"
    "<w:style w:styleId=\"Outline\"><w:name w:val=\"Outline\"/><w:pPr><w:outlineLvl "
    "w:val=\"1\"/></w:pPr></w:style>"
    "<w:style w:styleId=\"Child\"><w:name w:val=\"Child\"/><w:basedOn w:val=\"Outline\"/></w:style>"
    "<w:style w:styleId=\"Nine\"><w:name w:val=\"Nine\"/><w:pPr><w:outlineLvl "
    "w:val=\"9\"/></w:pPr></w:style>"
    "<w:style w:styleId=\"LoopA\"><w:name w:val=\"A\"/><w:basedOn w:val=\"LoopB\"/></w:style>"
    "<w:style w:styleId=\"LoopB\"><w:name w:val=\"B\"/><w:basedOn w:val=\"LoopA\"/></w:style>"
    "<w:style w:styleId=\"Big\"><w:name w:val=\"TITLE\"/></w:style>";

// ReadDOCX tries the style id as a built-in heading first and asks the styles part only when that
// fails. That is why Heading3 works with no styles part at all, while Heading10 and the lower-case
// heading3 fall through to plain paragraphs.
TEST(WordReader, Headings) {
  RunDocxCases({
      {.name = "built-in ids without a styles part",
       .doc = {.body = PStyle("Heading3", "three") + PStyle("Heading10", "ten") +
                       PStyle("heading3", "lower")},
       .want = {"h3 'three'", "p 'ten'", "p 'lower'"}},
      {.name = "names, outline levels and basedOn chains",
       .doc = {.body = PStyle("Custom", "named") + PStyle("Child", "child") +
                       PStyle("Nine", "nine") + PStyle("LoopA", "loop"),
               .styles = kHeadingStyles},
       .want = {"h3 'named'", "h2 'child'", "p 'nine'", "p 'loop'"}},
  });
  // A level-1 heading comes before the title here, to show that a title style wins over an earlier
  // heading, and a second title follows, to show that the first one is kept.
  DocxBuilder titled{.body = PStyle("Heading1", "  First") + PStyle("Title", " The title ") +
                             PStyle("Big", "Second title"),
                     .styles = kHeadingStyles};
  auto d = ReadDOCX(titled.Build());
  ASSERT_TRUE(d.has_value());
  // The title is trimmed when it comes from a title style, but the block it came from keeps its
  // blanks, as the next check shows.
  EXPECT_EQ(d->Title, "The title");
  EXPECT_THAT(DumpBlocks(*d), ElementsAre("h1 '  First'", "h1 ' The title '", "h1 'Second title'"));
  // With no title style the title falls back to the first level-1 heading. It is looked for after
  // all blocks are in place, and the plain paragraph before it doesn't matter.
  DocxBuilder untitled{.body =
                           P("intro") + PStyle("Heading1", " Lead ") + PStyle("Heading1", "Next")};
  auto u = ReadDOCX(untitled.Build());
  ASSERT_TRUE(u.has_value());
  // The fallback copies the heading's text as it stands, blanks included, unlike the title style's
  // path.
  EXPECT_EQ(u->Title, " Lead ");
}

// A list block goes on while the instance id, the ordered flag and the quote depth stay the same,
// and closes at any other block. Counters live apart from the list blocks, one set per story, so
// closing a list doesn't restart its numbers.
TEST(WordReader, Lists) {
  // The first number is the instance id that the paragraphs name and the second the abstract
  // definition behind it. Several instances may share one definition.
  const std::string letters = Numbering(3, 1, {{"lowerLetter", "%1."}});
  std::string twenty_eight;
  // Twenty-eight items go two past z, far enough to see what follows the end of the alphabet.
  for (int i = 1; i <= 28; ++i) twenty_eight += PNum(3, "0", fmt::format("i{}", i));
  std::string circles;
  // The items have no text on purpose: a numbered paragraph is taken as a list item before the
  // reader looks at whether it is empty.
  for (int i = 1; i <= 36; ++i) circles += PNum(5, "0", "");
  DocxBuilder letter_doc{.body = twenty_eight, .numbering = letters};
  auto ld = ReadDOCX(letter_doc.Build());
  ASSERT_TRUE(ld.has_value());
  // An ASSERT, since the lines below index the first block and would read out of bounds if the
  // list had not formed.
  ASSERT_EQ(ld->Blocks.size(), 1u);
  const auto& items = ld->Blocks[0].Items;
  ASSERT_EQ(items.size(), 28u);
  EXPECT_EQ(items[0].Marker, "a.");
  EXPECT_EQ(items[25].Marker, "z.");
  // Past z the letter is repeated, not carried as in spreadsheet columns: item 27 is aa and item
  // 53 would be aaa.
  EXPECT_EQ(items[26].Marker, "aa.");
  EXPECT_EQ(items[27].Number, 28);

  DocxBuilder circle_doc{.body = circles,
                         .numbering = Numbering(5, 1, {{"decimalEnclosedCircle", "%1"}})};
  auto cd = ReadDOCX(circle_doc.Build());
  ASSERT_TRUE(cd.has_value());
  const auto& ci = cd->Blocks.at(0).Items;
  ASSERT_EQ(ci.size(), 36u);
  // The circled numbers are not one run of code points: 1 to 20 and 21 to 35 lie in different
  // Unicode blocks, so both ends of each run are checked.
  EXPECT_EQ(ci[0].Marker, "①");
  EXPECT_EQ(ci[19].Marker, "⑳");
  EXPECT_EQ(ci[20].Marker, "㉑");
  EXPECT_EQ(ci[34].Marker, "㉟");
  // Beyond 35 the marker is empty, but the item still counts. Whoever draws the list can fall back
  // on its number, 36.
  EXPECT_EQ(ci[35].Marker, "");
  EXPECT_EQ(ci[35].Number, 36);

  // The middle level's text is (%2), which names its own level alone, so its marker is (ㄱ) with
  // nothing of the level above.
  const std::string korean =
      Numbering(4, 2, {{"ganada", "%1."}, {"chosung", "(%2)"}, {"upperRoman", "%3)"}});
  // The second level's text %1.%2 names both levels and so needs a whole label: 1.1, 1.2, then 2.1
  // once a new level-0 item has reset it. The first level is a plain number and a dot, which the
  // item's number already tells, so its marker stays empty.
  const std::string decimal = Numbering(6, 3, {{"decimal", "%1."}, {"decimal", "%1.%2"}});
  // In the split list the empty plain paragraph closes the block after item 3, and the next block
  // starts at 4. A numbered heading draws from the same counters: it takes 1.1 though no level-0
  // item came before, and the item after it is 1.2. For depths from indents, 1440 opens depth 0
  // and 2880 goes to depth 1; 720 then pops 2880, finds 1440 as the sole entry and not smaller,
  // and gets depth 0.
  RunDocxCases({
      {.name = "korean formats and levels",
       .doc = {.body = PNum(4, "0", "하나") + PNum(4, "0", "둘") + PNum(4, "1", "가지") +
                       PNum(4, "2", "잎") + PNum(4, "0", "셋"),
               .numbering = korean},
       .want =
           {"ol [0 n=1 m=가. '하나'] [0 n=2 m=나. '둘'] [1 n=1 m=(ㄱ) '가지'] [2 n=1 m=I) '잎'] "
            "[0 n=3 m=다. '셋']"}},
      {.name = "decimal levels that name the level above carry the whole label; a level-0 item "
               "resets deeper counters",
       .doc = {.body = PNum(6, "0", "a") + PNum(6, "1", "b") + PNum(6, "1", "c") +
                       PNum(6, "0", "d") + PNum(6, "1", "e"),
               .numbering = decimal},
       .want =
           {"ol [0 n=1 'a'] [1 n=1 m=1.1 'b'] [1 n=2 m=1.2 'c'] [0 n=2 'd'] [1 n=1 m=2.1 'e']"}},
      {.name = "an empty numbered paragraph keeps the list; an empty plain one splits it",
       .doc = {.body = PNum(6, "0", "a") + PNum(6, "0", "") + PNum(6, "0", "b") + Blank() +
                       PNum(6, "0", "c"),
               .numbering = decimal},
       .want = {"ol [0 n=1 'a'] [0 n=2 ] [0 n=3 'b']", "ol [0 n=4 'c']"}},
      {.name = "two instances make two lists",
       .doc = {.body = PNum(6, "0", "a") + PNum(7, "0", "b"),
               .numbering =
                   decimal + "<w:num w:numId=\"7\"><w:abstractNumId w:val=\"3\"/></w:num>"},
       .want = {"ol [0 n=1 'a']", "ol [0 n=1 'b']"}},
      {.name = "start values and overrides",
       .doc =
           {.body = PNum(8, "0", "zero start") + PNum(9, "0", "override"),
            .numbering =
                Numbering(8, 4, {{"decimal", "%1."}}, "0") +
                Numbering(
                    9, 5, {{"decimal", "%1."}}, "1",
                    "<w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"5\"/></w:lvlOverride>")},
       .want = {"ol [0 n=0 'zero start']", "ol [0 n=5 'override']"}},
      {.name = "override level replaces the format",
       .doc = {.body = PNum(10, "0", "x") + PNum(10, "0", "y"),
               .numbering = Numbering(
                   10, 6, {{"decimal", "%1."}}, "1",
                   "<w:lvlOverride w:ilvl=\"0\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"3\"/>"
                   "<w:numFmt w:val=\"upperLetter\"/><w:lvlText w:val=\"%1)\"/></w:lvl>"
                   "</w:lvlOverride>")},
       .want = {"ol [0 n=3 m=C) 'x'] [0 n=4 m=D) 'y']"}},
      {.name = "numbered heading before any level-0 paragraph",
       .doc = {.body = "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/><w:numPr><w:ilvl w:val=\"1\"/>"
                       "<w:numId w:val=\"6\"/></w:numPr></w:pPr>" +
                       WRun("Scope") + "</w:p>" + PNum(6, "1", "item"),
               .numbering = decimal},
       .want = {"h1 '1.1 ' 'Scope'", "ol [1 n=2 m=1.2 'item']"}},
      {.name = "without numbering, numId 2 is ordered and others are bullets",
       .doc = {.body = PNum(2, "0", "n") + PNum(1, "0", "b")},
       .want = {"ol [0 n=1 'n']", "ul [0 n=1 'b']"}},
      {.name = "list depth from indents at level 0",
       .doc = {.body = "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>"
                       "<w:ind w:left=\"1440\"/></w:pPr>" +
                       WRun("a") +
                       "</w:p><w:p><w:pPr><w:numPr><w:numId w:val=\"1\"/></w:numPr>"
                       "<w:ind w:start=\"2880\"/></w:pPr>" +
                       WRun("b") +
                       "</w:p><w:p><w:pPr><w:numPr><w:numId w:val=\"1\"/></w:numPr>"
                       "<w:ind w:left=\"720\"/></w:pPr>" +
                       WRun("c") + "</w:p>"},
       .want = {"ul [0 n=1 'a'] [1 n=2 'b'] [0 n=3 'c']"}},
  });
}

TEST(WordReader, HostileNumbering) {
  // Level indexes, starts and ids from the document are any integer; none may overflow or
  // allocate in proportion to its value.
  const std::string numbering =
      "<w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:start "
      "w:val=\"9223372036854775807\"/>"
      "<w:numFmt w:val=\"upperRoman\"/><w:lvlText w:val=\"%1.%9\"/></w:lvl>"
      "<w:lvl w:ilvl=\"2000000000\"><w:numFmt w:val=\"lowerLetter\"/><w:lvlText "
      "w:val=\"%1\"/></w:lvl>"
      "</w:abstractNum><w:num w:numId=\"3\"><w:abstractNumId w:val=\"1\"/></w:num>";
  // The overflowing level and the negative id take different ways out. The level can't be read and
  // counts as 0, so the paragraph stays in the list; the id is not above 0, so ReadDOCX doesn't
  // treat the paragraph as a list item at all.
  DocxBuilder b{.body = PNum(3, "2000000000", "huge level") + PNum(3, "0", "huge start") +
                        PNum(3, "99999999999999999999", "overflowing level") +
                        "<w:p><w:pPr><w:numPr><w:numId w:val=\"-5\"/></w:numPr></w:pPr>" +
                        WRun("negative id") + "</w:p>",
                .numbering = numbering};
  auto d = ReadDOCX(b.Build());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // Two blocks: the three items share instance 3 and an ordered format, so they stay one list in
  // spite of their levels, and the paragraph with the negative id ends it.
  ASSERT_EQ(d->Blocks.size(), 2u);
  const auto& items = d->Blocks[0].Items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Indent, kMaxListLevel);
  // The start value is held to a thousand million while counting, well under the int maximum that
  // ClampNumber would allow, which leaves room to count on from it.
  EXPECT_EQ(items[1].Number, 1000000000);
  EXPECT_EQ(items[1].Marker, "");  // too large to spell in Roman numerals
  EXPECT_EQ(items[2].Indent, 0);
  EXPECT_THAT(DumpBlock(d->Blocks[1]), "p 'negative id'");

  // numeral is called directly for the edges of each format. It returns false when the format has
  // no spelling for the number, as with 0 in decimal or with a bullet, and otherwise leaves the
  // text in its last argument.
  std::string s;
  EXPECT_FALSE(numeral(0, "decimal", s));
  // There is no Roman sign above M in use here, so 4000 is spelled by repeating it. The length
  // grows with the value, which is why very large numbers get no marker.
  EXPECT_TRUE(numeral(4000, "upperRoman", s));
  EXPECT_EQ(s, "MMMM");
  // 53 is twice 26 plus 1, so the first letter appears three times.
  EXPECT_TRUE(numeral(53, "lowerLetter", s));
  EXPECT_EQ(s, "aaa");
  EXPECT_TRUE(numeral(7, "decimalZero", s));
  EXPECT_EQ(s, "07");
  // The Korean syllable order has 14 entries, and 15 starts again at the first.
  EXPECT_TRUE(numeral(15, "ganada", s));
  EXPECT_EQ(s, "가");
  EXPECT_FALSE(numeral(3, "bullet", s));

  // A non-integer numId makes the numbering part unreadable: lists still form, without labels.
  DocxBuilder broken{.body = PNum(3, "0", "x"),
                     .numbering = "<w:num w:numId=\"x3\"><w:abstractNumId w:val=\"1\"/></w:num>"};
  // With the part unreadable, id 3 gets the same treatment as in a file without numbering, where
  // only id 2 counts as ordered, so the item becomes a bullet.
  EXPECT_THAT(ReadBlocks(broken.Build()), ElementsAre("ul [0 n=1 'x']"));
  // A cell span that does not read is no span: that cell takes one column and the rest of the
  // document reads. Large spans are bounded.
  for (const char* bad : {"99999999999999999999", "two", "2.5", "", "0x3"}) {
    // The values 2.5 and 0x3 begin with a valid digit. If just the front of the text were read,
    // 2.5 would pass as a span of 2 and put an extra column between x and y.
    DocxBuilder span{.body = "<w:tbl><w:tr><w:tc><w:tcPr><w:gridSpan w:val=\"" + std::string(bad) +
                             "\"/></w:tcPr>" + P("x") + "</w:tc>" + "<w:tc>" + P("y") +
                             "</w:tc></w:tr></w:tbl>" + P("after")};
    EXPECT_THAT(ReadBlocks(span.Build()), ElementsAre("table ['x' | 'y']", "p 'after'")) << bad;
  }
  // A row holds one entry for each column a cell covers, so an unbounded span would allocate two
  // thousand million of them for a file of a few bytes.
  DocxBuilder wide{.body =
                       "<w:tbl><w:tr><w:tc><w:tcPr><w:gridSpan w:val=\"2000000000\"/></w:tcPr>" +
                       P("x") + "</w:tc></w:tr></w:tbl>"};
  auto w = ReadDOCX(wide.Build());
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->Blocks.at(0).Rows.at(0).size(), static_cast<std::size_t>(kMaxGridSpan));
}

// An abstract definition may hold no levels and name a style instead; the levels then come from
// the definition that carries the same name as its styleLink.
TEST(WordReader, NumStyleLinkChains) {
  // num 3 points at an abstract without levels that links through a style to the real one.
  const std::string numbering =
      "<w:abstractNum w:abstractNumId=\"1\"><w:styleLink w:val=\"Outline\"/>"
      "<w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"lowerRoman\"/><w:lvlText "
      "w:val=\"%1)\"/></w:lvl></w:abstractNum>"
      "<w:abstractNum w:abstractNumId=\"2\"><w:numStyleLink w:val=\"Outline\"/></w:abstractNum>"
      "<w:abstractNum w:abstractNumId=\"3\"><w:numStyleLink w:val=\"Self\"/><w:styleLink "
      "w:val=\"Self\"/>"
      "</w:abstractNum>"
      "<w:num w:numId=\"3\"><w:abstractNumId w:val=\"2\"/></w:num>"
      "<w:num w:numId=\"4\"><w:abstractNumId w:val=\"3\"/></w:num>";
  // Instance 3 leads to abstract 2, from there by the name Outline to abstract 1, and so to i) and
  // ii). Abstract 3 links to its own name: the search has to stop there, and with no levels found
  // the item falls back to a bullet. Its other instance id also puts it in a list of its own.
  RunDocxCases({{.name = "linked",
                 .doc = {.body = PNum(3, "0", "a") + PNum(3, "0", "b") + PNum(4, "0", "loop"),
                         .numbering = numbering},
                 .want = {"ol [0 n=1 m=i) 'a'] [0 n=2 m=ii) 'b']", "ul [0 n=1 'loop']"}}});
}

// Rows come out with merged cells laid out on the grid: a column covered by a wide cell shows as
// -, and a cell merged downwards repeats the text above it, so each row can be read alone.
TEST(WordReader, Tables) {
  // Takes the cell's properties and its content apart, so a row can state its spans and merges
  // next to its text.
  auto tc = [](std::string props, std::string inner) {
    return fmt::format("<w:tc><w:tcPr>{}</w:tcPr>{}</w:tc>", props, inner);
  };
  // In the first row wide covers three columns, which puts d in the fourth. Below it, the cell
  // that continues a merge takes d from above and loses its own text, ignored, even though d never
  // declared a merge. The third row's c2 and d2 show that a merge ends where the mark is missing.
  // A row without cells still makes a table with one empty row, while a table without rows makes
  // no block.
  RunDocxCases({
      {.name = "spans and vertical merges",
       .doc = {.body = "<w:tbl><w:tr>" + tc("<w:gridSpan w:val=\"3\"/>", P("wide")) +
                       tc("", P("d")) + "</w:tr><w:tr>" + tc("", P("a")) +
                       tc("<w:vMerge w:val=\"restart\"/>", P("top")) + tc("", P("c")) +
                       tc("<w:vMerge/>", P("ignored")) + "</w:tr><w:tr>" + tc("", P("a2")) +
                       tc("<w:vMerge/>", Blank()) + tc("", P("c2")) + tc("", P("d2")) +
                       "</w:tr></w:tbl>"},
       .want =
           {"table ['wide' | - | - | 'd'] ['a' | 'top' | 'c' | 'd'] ['a2' | 'top' | 'c2' | 'd2']"}},
      {.name = "lines in cells and nested tables",
       .doc = {.body = "<w:tbl><w:tr><w:tc>" + P("one") + P("two") + "<w:tbl><w:tr><w:tc>" +
                       P("x") + "</w:tc><w:tc>" + P("y") +
                       "</w:tc></w:tr><w:tr><w:tc><w:p/></w:tc><w:tc/></w:tr>"
                       "</w:tbl></w:tc></w:tr></w:tbl>"},
       .want = {"table ['one' ' / ' 'two' ' / ' 'x' ' | ' 'y']"}},
      {.name = "a table whose row has no cells; a table without rows",
       .doc = {.body = "<w:tbl><w:tr/></w:tbl><w:tbl><w:tblPr/></w:tbl>"},
       .want = {"table []"}},
      {.name = "rules",
       .doc = {.body = "<w:p><w:pPr><w:pBdr><w:bottom w:val=\"single\"/></w:pBdr></w:pPr></w:p>"
                       "<w:p><w:pPr><w:pBdr/></w:pPr>" +
                       Drawing("") + "</w:p>"},
       .want = {"rule", "p '(그림)'"}},
  });
}

// A blank paragraph becomes a slot only where something is evidently meant to be filled in. Under
// a heading that means the section ends without content: A is followed by another h2 and gets a
// slot, B is followed by its own h3 and gets none, and D is closed by the end of the document.
TEST(WordReader, FillInSlots) {
  // The properties decide the outcome: showingPlcHdr says the content is prompt text, which must
  // not be read as an answer, and the alias, or else the tag, gives the slot its name.
  auto sdt = [](std::string props, std::string content) {
    return fmt::format("<w:sdt><w:sdtPr>{}</w:sdtPr><w:sdtContent>{}</w:sdtContent></w:sdt>", props,
                       content);
  };
  // After a label ending in a colon, several blanks make one slot, and the full-width colon counts
  // too. Text after the blank cancels the slot: the blank after the phone label is skipped because
  // 010 follows it. Phrases that introduce what comes next, in English or Korean, are no labels in
  // spite of their colon. A placeholder inside a line keeps its mark in the body, but in a table
  // cell it just disappears.
  RunDocxCases({
      {.name = "placeholder content control",
       .doc = {.body = sdt("<w:alias w:val=\" 성명 \"/><w:showingPlcHdr/>",
                           P("Click here") + Blank() + Blank()) +
                       sdt("<w:tag w:val=\"date\"/><w:showingPlcHdr/>", P("x")) +
                       sdt("<w:showingPlcHdr/>", P("y"))},
       .want = {"p '(빈칸: 성명)'", "p '(빈칸: date)'", "p '(빈칸)'"}},
      {.name = "filled content controls hold no slots",
       .doc = {.body = sdt("<w:alias w:val=\"a\"/>", Blank() + P("text")) +
                       sdt("<w:alias w:val=\"b\"/>", Blank() + "<w:tbl><w:tr/></w:tbl>") +
                       sdt("<w:alias w:val=\"c\"/>", Blank())},
       .want = {"p 'text'", "table []", "p '(빈칸: c)'"}},
      {.name = "inline placeholder in the body",
       .doc = {.body = "<w:p>" + WRun("Name ") +
                       sdt("<w:alias w:val=\"name\"/><w:showingPlcHdr/>", WRun("type")) +
                       "</w:p><w:tbl><w:tr><w:tc><w:p>" + WRun("cell ") +
                       sdt("<w:showingPlcHdr/>", WRun("gone")) + "</w:p></w:tc></w:tr></w:tbl>"},
       .want = {"p 'Name ' '(빈칸: name)'", "table ['cell ']"}},
      {.name = "empty sections under headings",
       .doc = {.body = PStyle("Heading2", "A") + Blank() + PStyle("Heading2", "B") + Blank() +
                       PStyle("Heading3", "C") + P("text") + PStyle("Heading1", "D") + Blank()},
       .want = {"h2 'A'", "p '(빈칸)'", "h2 'B'", "h3 'C'", "p 'text'", "h1 'D'", "p '(빈칸)'"}},
      {.name = "colon labels",
       .doc = {.body = P("Name:") + Blank() + Blank() + P("Address:") + P("Seoul") + P("Phone：") +
                       Blank() + P("010") + P("Details are as follows:") + Blank() +
                       P("다음과 같습니다:") + Blank() + P("Note:") + Blank() +
                       PStyle("Heading1", "End") + P("Last:") + Blank()},
       .want = {"p 'Name:'", "p '(빈칸)'", "p 'Address:'", "p 'Seoul'", "p 'Phone：'", "p '010'",
                "p 'Details are as follows:'", "p '다음과 같습니다:'", "p 'Note:'", "p '(빈칸)'",
                "h1 'End'", "p 'Last:'", "p '(빈칸)'"}},
      {.name = "a bordered empty paragraph is a rule, not a slot",
       .doc = {.body = P("Name:") + "<w:p><w:pPr><w:pBdr/></w:pPr></w:p>"},
       .want = {"p 'Name:'", "rule"}},
  });
}

// Long forms are ordinary input, and deciding whether a blank is a slot needs a look at what comes
// after it. That look must not grow with the length of the document.
TEST(WordReader, LongFormIsLinear) {
  // A hundred thousand labels each followed by a blank: every blank asks what follows it.
  std::string body;
  for (int i = 0; i < 100000; ++i) body += P("L:") + Blank();
  DocxBuilder b{.body = body};
  auto d = ReadDOCX(b.Build());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // Two blocks for each pair, the label and its slot: no slot is merged with its neighbour or
  // lost.
  EXPECT_EQ(d->Blocks.size(), 200000u);
  // The last blank has nothing after it, and the end of the document must count as unfilled too.
  EXPECT_EQ(DumpBlock(d->Blocks.back()), "p '(빈칸)'");
}

// Spans end up as Markdown text, so a line break from the file must not turn the words after it
// into a list. Breaks inside a paragraph are therefore rewritten according to what follows them.
TEST(WordReader, SpansAndLines) {
  // Before "- b" or "12. e" the break becomes a blank, as either would open a list at the start of
  // a line. "1.5 m" has no blank after its dot and seven # signs are one too many for a heading,
  // so those breaks stay, and two breaks in a row shrink to one. Leading tabs go from a paragraph
  // but stay in a code block, whose text skips that clean-up. Consolas marks code by its exact
  // name; in lower case it doesn't.
  RunDocxCases({
      {.name = "line feeds before block starts become blanks",
       .doc = {.body = "<w:p>" + WRun("a") +
                       "<w:r><w:br/><w:t>- b</w:t><w:br/><w:t>* c</w:t><w:br/>"
                       "<w:t>1) d</w:t><w:br/><w:t>12. e</w:t><w:br/><w:t>1.5 m</w:t>"
                       "<w:br/><w:br/><w:t>####### x</w:t></w:r></w:p>"},
       .want = {"p 'a' ' ' '- b' '\n' '* c' ' ' '1) d' ' ' '12. e' '\n' '1.5 m' '\n' '####### x'"}},
      {.name = "leading tabs, code, hidden and formatted runs",
       .doc = {.body =
                   std::string("<w:p><w:r><w:tab/></w:r><w:r><w:t>\t</w:t><w:tab/><w:t>x\ty</w:t></"
                               "w:r></w:p>") +
                   "<w:p><w:pPr><w:pStyle "
                   "w:val=\"CodeBlock\"/></w:pPr><w:r><w:tab/><w:t>code</w:t></w:r></w:p>" +
                   "<w:p><w:r><w:rPr><w:vanish/></w:rPr><w:t>hidden</w:t></w:r><w:r><w:rPr><w:b/>"
                   "<w:i w:val=\"0\"/></w:rPr><w:t>bold</w:t></w:r><w:r><w:rPr><w:rFonts "
                   "w:ascii=\"Consolas\"/>"
                   "</w:rPr><w:t>mono</w:t></w:r><w:r><w:rPr><w:rFonts w:ascii=\"consolas\"/><w:i "
                   "w:val=\"on\"/>"
                   "</w:rPr><w:t>not</w:t></w:r></w:p>"},
       .want = {"p 'x\ty'", "code() '\tcode'", "p b'bold' c'mono' i'not'"}},
  });
}

// Headers and footers are folded to one block per part and set around the body: headers first,
// footers last. Parts that repeat the same text, as first-page and odd-page headers often do, give
// one block, and a part with nothing but blanks gives none.
TEST(WordReader, HeadersAndFooters) {
  // The root is used for both the start and the end tag, so one helper makes header and footer
  // parts.
  auto hdr = [](std::string root, std::string inner) {
    return fmt::format("<w:{0} {1}>{2}</w:{0}>", root, kWNS, inner);
  };
  // Two instances, so that the header can use one that the body also uses and one of its own.
  const std::string numbering =
      Numbering(3, 1, {{"decimal", "%1."}}) + Numbering(4, 2, {{"decimal", "(%1)"}});
  DocxBuilder b{
      .body = PNum(3, "0", "body item"),
      .numbering = numbering,
      .rels = {{"h1", "header", "header1.xml"},
               {"h2", "header", "header2.xml"},
               {"h3", "header", "header3.xml"},
               {"h4", "header", "header4.xml"},
               {"h5", "header", "missing.xml"},
               {"f1", "footer", "footer1.xml"},
               {"f2", "footer", "footer2.xml"}},
      .extra = {{"word/header1.xml", hdr("hdr", P("Quarterly report") + P("page 2"))},
                {"word/header2.xml", hdr("hdr", P("Quarterly report") + P("page 2"))},
                {"word/header3.xml", hdr("hdr", P("  "))},
                {"word/header4.xml", hdr("hdr", PNum(3, "0", "shared") + PNum(4, "0", "own"))},
                {"word/footer1.xml", hdr("ftr", P("Quarterly report") + P("page 2"))},
                {"word/footer2.xml", hdr("ftr", "<w:p>")}}};
  // Instance 3 is counted in the body, so ReadDOCX puts it in the skip set and "shared" comes
  // without a label, while instance 4 is drawn as (1). The first footer has the same text as the
  // first header and still shows, as repeats are dropped within one kind only. The missing header
  // and the damaged footer each leave a block with the reason.
  EXPECT_THAT(
      ReadBlocks(b.Build()),
      ElementsAre("p '(머리글) ' 'Quarterly report' ' / ' 'page 2'",
                  "p '(머리글) ' 'shared' ' / ' '(1) ' 'own'",
                  "p '(머리글) (읽지 못한 머리글: missing part word/missing.xml)'",
                  "ol [0 n=1 'body item']", "p '(바닥글) ' 'Quarterly report' ' / ' 'page 2'",
                  "p '(바닥글) (읽지 못한 바닥글: xml: unexpected end element </w:ftr>)'"));
}

// A header often sets its left, middle and right parts on one line with positional tabs. Each must
// leave a separator, or the three texts would run together as one word.
TEST(WordReader, PositionalTabsPartHeaderColumns) {
  auto run = [](std::string_view t) { return fmt::format("<w:r><w:t>{}</w:t></w:r>", t); };
  const std::string ptab =
      "<w:r><w:ptab w:relativeTo=\"margin\" w:alignment=\"center\" w:leader=\"none\"/></w:r>";
  DocxBuilder b{.body = P("body"),
                .rels = {{"h1", "header", "header1.xml"}},
                .extra = {{"word/header1.xml",
                           fmt::format("<w:hdr {}><w:p>{}{}{}{}{}</w:p></w:hdr>", kWNS, run("Left"),
                                       ptab, run("Mid"), ptab, run("Right"))}}};
  // The tab is a span of its own between the texts, and the whole header line stays one block
  // before the body.
  EXPECT_THAT(ReadBlocks(b.Build()),
              ElementsAre("p '(머리글) ' 'Left' '\t' 'Mid' '\t' 'Right'", "p 'body'"));
}

// A text box has its own story number, and ReadDOCX keeps a set of counters for each story. Using
// the same instance inside the box must neither continue the body's numbers nor move them on.
TEST(WordReader, TextBoxesAreStoriesOfTheirOwn) {
  const std::string numbering = Numbering(3, 1, {{"upperLetter", "%1."}});
  DocxBuilder b{.body = PNum(3, "0", "one") + "<w:p>" + WRun("anchor") +
                        TextBox(PNum(3, "0", "boxed")) + "</w:p>" + PNum(3, "0", "two"),
                .numbering = numbering};
  // The box starts again at A, and the body goes on with B as if the box were not there. The
  // change of story also closes the open list, so the boxed item and the body's next item can't
  // end up in one block although they share an instance id.
  EXPECT_THAT(ReadBlocks(b.Build()),
              ElementsAre("ol [0 n=1 m=A. 'one']", "p 'anchor'", "ol [0 n=1 m=A. 'boxed']",
                          "ol [0 n=2 m=B. 'two']"));
}

// A diagram keeps its mark where the drawing stands and is followed by its points' text, in the
// data model's order, as a list of its own; a model that cannot be read is marked with the reason.
TEST(WordReader, DiagramText) {
  // Only the r:dm reference leads to the text. The layout, style and colour ids have no
  // relationships in these packages, and that must not count as an error.
  auto diagram = [](std::string_view rel, std::string_view descr = "") {
    return Drawing(descr,
                   fmt::format("<dgm:relIds "
                               "xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/"
                               "diagram\" r:dm=\"{}\" r:lo=\"rL\" r:qs=\"rQ\" r:cs=\"rC\"/>",
                               rel));
  };
  auto pt = [](std::string_view id, std::string_view type, std::vector<std::string> paras) {
    std::string out = fmt::format("<dgm:pt modelId=\"{}\"", id);
    // The type is left out when empty, since a point without one is an ordinary node and has to be
    // read like type node.
    if (!type.empty()) out += fmt::format(" type=\"{}\"", type);
    out += ">";
    if (!paras.empty()) {
      out += "<dgm:t><a:bodyPr/>";
      for (const std::string& p : paras)
        out += fmt::format("<a:p><a:r><a:t>{}</a:t></a:r></a:p>", p);
      out += "</dgm:t>";
    }
    return out + "</dgm:pt>";
  };
  // Seven points, of which three have text to show: 1 without a type, 3 as a node and 5 as an
  // assistant. The doc, parTrans and pres points are structure, though two of them carry text
  // here, and point 6 holds only blanks. Point 3 has two paragraphs, which are joined by a blank
  // because a point is one list item.
  const std::string data = fmt::format(
      "<dgm:dataModel xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><dgm:ptLst>{}</dgm:ptLst>"
      "<dgm:cxnLst/></dgm:dataModel>",
      pt("0", "doc", {}) + pt("1", "", {"계획"}) + pt("2", "parTrans", {"x"}) +
          pt("3", "node", {"실행", "단계"}) + pt("4", "pres", {"y"}) + pt("5", "asst", {"검토"}) +
          pt("6", "", {"  "}));
  const std::tuple<std::string, std::string, std::string> rel = {"rD", "diagramData",
                                                                 "diagrams/data1.xml"};
  // Points become bullets without a number, so the dump shows no n=. Two diagrams in a row stay
  // two lists, because the second one's mark is a paragraph and closes the first list. In a table
  // cell the mark and the points share one line, parted like the cell's other lines. The damaged
  // model is cut off after 26 bytes, the length of its two start tags, and the mark names the part
  // and that place.
  RunDocxCases({
      {.name = "diagram text after its mark",
       .doc = {.body = "<w:p>" + diagram("rD") + "</w:p>" + P("after"),
               .rels = {rel},
               .extra = {{"word/diagrams/data1.xml", data}}},
       .want = {"p '(도해)'", "ul [0 '계획'] [0 '실행 단계'] [0 '검토']", "p 'after'"}},
      {.name = "described, beside text, and twice in a row",
       .doc = {.body = "<w:p>" + WRun("흐름은 ") + diagram("rD", "업무 흐름") + "</w:p><w:p>" +
                       diagram("rD") + "</w:p>",
               .rels = {rel},
               .extra = {{"word/diagrams/data1.xml", data}}},
       .want = {"p '흐름은 ' '(도해: 업무 흐름)'", "ul [0 '계획'] [0 '실행 단계'] [0 '검토']",
                "p '(도해)'", "ul [0 '계획'] [0 '실행 단계'] [0 '검토']"}},
      {.name = "in a table cell, on the cell's one line",
       .doc = {.body = "<w:tbl><w:tr><w:tc><w:p>" + diagram("rD") + "</w:p></w:tc></w:tr></w:tbl>",
               .rels = {rel},
               .extra = {{"word/diagrams/data1.xml", data}}},
       .want = {"table ['(도해)' ' / ' '계획' ' / ' '실행 단계' ' / ' '검토']"}},
      {.name = "damaged data model",
       .doc = {.body = "<w:p>" + diagram("rD") + "</w:p>",
               .rels = {rel},
               .extra = {{"word/diagrams/data1.xml", "<dgm:dataModel><dgm:ptLst>"}}},
       .want = {"p '(도해) (읽지 못한 도해: word/diagrams/data1.xml: xml: unexpected end of text "
                "inside <dgm:ptLst> at byte 26)'"}},
      {.name = "missing data model",
       .doc = {.body = "<w:p>" + diagram("rX") + "</w:p>"},
       .want = {"p '(도해) (읽지 못한 도해: word/_rels/document.xml.rels names no part for rX)'"}},
  });

  // Points are kept elements of the story: a model drawn again and again counts every time.
  std::string points, drawings;
  // 2,000 points drawn 100 times are 200,000 points, half the limit. The count goes past 400,000
  // only because a point is charged for the elements inside it as well.
  for (int i = 1; i <= 2000; ++i) points += pt(std::to_string(i), "", {"p"});
  for (int i = 0; i < 100; ++i) drawings += diagram("rD");
  // One small part is named by a hundred drawings, so a limit applied to the part alone would let
  // the output grow a hundredfold.
  DocxBuilder over{
      .body = "<w:p>" + drawings + "</w:p>",
      .rels = {rel},
      .extra = {{"word/diagrams/data1.xml",
                 fmt::format("<dgm:dataModel xmlns:dgm=\"d\" xmlns:a=\"a\"><dgm:ptLst>{}"
                             "</dgm:ptLst></dgm:dataModel>",
                             points)}}};
  EXPECT_THAT(ReadBlocks(over.Build()),
              ElementsAre("error: document.xml: more than 400000 elements to read"));
}

// An outline list whose level texts name the levels above carries the whole label.
TEST(WordReader, MultiLevelLabels) {
  // Instance 4 names all the levels above in its texts, instance 5 only the level itself. The same
  // depth thus gives 1.1. in one and a) in the other.
  const std::string numbering =
      Numbering(4, 2, {{"decimal", "%1."}, {"decimal", "%1.%2."}, {"decimal", "%1.%2.%3."}}) +
      Numbering(5, 3, {{"decimal", "%1."}, {"lowerLetter", "%2)"}});
  DocxBuilder b{.body = PNum(4, "0", "one") + PNum(4, "1", "one one") + PNum(4, "1", "one two") +
                        PNum(4, "2", "deep") + PNum(4, "0", "two") + PNum(4, "1", "two one") +
                        Blank() + PNum(5, "0", "x") + PNum(5, "1", "y"),
                .numbering = numbering};
  // The level-2 item reads 1.2.1. because the counter above it already stands at 2. The next
  // level-0 item clears the deeper counters, so what follows is 2.1. and not 2.3.
  EXPECT_THAT(ReadBlocks(b.Build()),
              ElementsAre("ol [0 n=1 'one'] [1 n=1 m=1.1. 'one one'] [1 n=2 m=1.2. 'one two'] "
                          "[2 n=1 m=1.2.1. 'deep'] [0 n=2 'two'] [1 n=1 m=2.1. 'two one']",
                          "ol [0 n=1 'x'] [1 n=1 m=a) 'y']"));
}

TEST(WordReader, EmptyAndBodiless) {
  // A package with nothing but the main part, and that part has no body. Missing styles, numbering
  // and relationships are no error, and neither is the missing body.
  auto z = buildZip({{"word/document.xml", "<w:document xmlns:w=\"w\"><w:other/></w:document>"}});
  auto d = ReadDOCX(*z);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->Blocks.empty());
  EXPECT_EQ(d->Title, "");
}

// Writer and reader are tied together here: the style ids, indents and borders the writer sets are
// what the reader recognises, so a change on one side alone shows up as changed Markdown.
TEST(WordReader, RoundTripsOurWriter) {
  const std::string md =
      "# 보고서 Report\n\n"
      "Intro with **bold**, *italic* and `code`.\n\n"
      "## Section\n\n"
      "- one\n- two\n  - nested\n\n"
      "1. first\n2. second\n   1. inner\n\n"
      "| 이름 | 값 |\n| --- | --- |\n| a | 1 |\n| b | 2 |\n\n"
      "```\nint main() {\n\treturn 0;\n}\n```\n\n"
      "---\n\n"
      "### Third\n\nEnd.\n";
  // The Markdown goes through the parser first, so a difference at the end may come from the
  // parser, the writer, the reader or the Markdown output.
  const Document src = Parse(md, "");
  auto bytes = WriteDOCX(src);
  ASSERT_TRUE(bytes.has_value());
  auto back = ReadDOCX(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Title, "보고서 Report");
  // The writer numbers every level in digits, as the Markdown does, and sets the header row in
  // bold.
  EXPECT_EQ(back->Markdown(),
            "# 보고서 Report\n\n"
            "Intro with **bold**, *italic* and `code`.\n\n"
            "## Section\n\n"
            "- one\n- two\n  - nested\n\n"
            "1. first\n2. second\n   1. inner\n\n"
            "| **이름** | **값** |\n| --- | --- |\n| a | 1 |\n| b | 2 |\n\n"
            "```\nint main() {\n\treturn 0;\n}\n```\n\n"
            "---\n\n"
            "### Third\n\nEnd.\n");
}

// What a written Word file shows reads back, and the read-back Markdown written again shows the
// same: a list from 0 (at the top and nested), struck words, quotes with their lists and code,
// emphasis inside emphasis, quotes and code inside items, and notes.
TEST(WordReader, AWrittenFileReadsBackAsItShows) {
  struct Case {
    const char* name;
    std::string md;
    std::vector<std::string> want;  // in the read-back Markdown, in this order
  } cases[] = {
      {.name = "list from 0", .md = "0. 영\n1. 하나\n2. 둘\n", .want = {"0. 영\n1. 하나\n2. 둘"}},
      {.name = "nested list from 0",
       .md = "1. 첫째\n   0. 영\n   1. 하나\n2. 둘째\n",
       .want = {"1. 첫째\n", "   0. 영\n   1. 하나\n2. 둘째"}},
      {.name = "struck words and a struck task",
       .md = "- 범위: ~~must-have~~ nice-to-have\n\n~~취소된 안건~~ 남은 안건\n",
       .want = {"~~must-have~~ nice-to-have", "~~취소된 안건~~ 남은 안건"}},
      {.name = "quotes",
       .md = "앞 문단\n\n> 인용 첫 문단\n>\n> - 인용 속 항목\n>\n> ```\n> code\n> ```\n\n"
             "> > 겹친 인용\n\n뒤 문단\n",
       .want = {"앞 문단\n\n> 인용 첫 문단", "> - 인용 속 항목", "> ```\n> code\n> ```",
                "> > 겹친 인용", "\n\n뒤 문단"}},
      {.name = "italic with bold parts, bold around code",
       .md = "*If you **had told** me, I **would have helped**.*\n\n**Calling `await()` blocks**\n",
       .want = {"*If you **had told** me, I **would have helped**.*\n",
                "**Calling `await()` blocks**\n"}},
      {.name = "blocks in items",
       .md =
           "- 배포\n  - upgrade\n    > Do not roll back\n  - 설정\n\n    ```yaml\n    a:\n      b: "
           "1\n    ```\n",
       .want = {"- 배포\n  - upgrade\n\n    > Do not roll back\n\n  - 설정\n\n    ```\n    a:\n    "
                "  b: "
                "1\n    ```\n"}},
      {.name = "notes",
       .md = "Salt[^s].\n\n[^s]: Sea *salt*.\n",
       .want = {"Salt(각주 1).", "(각주 1) Sea *salt*."}},
  };
  // Each text is written and read twice. The first pass is checked for what must show, the second
  // for being stable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = WriteDOCX(Parse(c.md, ""));
    ASSERT_TRUE(bytes);
    auto doc = ReadDOCX(*bytes);
    ASSERT_TRUE(doc) << doc.error().message();
    const std::string md = doc->Markdown();
    // The search goes on from the end of the last match, so the wanted pieces must appear in this
    // order and can't overlap. In the nested list, the inner items are looked for only after the
    // first outer item.
    std::size_t at = 0;
    for (const std::string& want : c.want) {
      const std::size_t found = md.find(want, at);
      // An ASSERT, as the next line adds to the position found and npos would make nonsense of it.
      // It also ends the whole test, so later cases don't run after a miss.
      ASSERT_NE(found, std::string::npos) << "missing\n" << want << "\nin\n" << md;
      at = found + want.size();
    }
    auto again = WriteDOCX(Parse(md, ""));
    ASSERT_TRUE(again);
    auto doc2 = ReadDOCX(*again);
    ASSERT_TRUE(doc2);
    // The first read may differ from the source, as the fence loses its yaml and a note turns into
    // plain text with its mark. After that nothing may change any more: the second read must equal
    // the first exactly.
    EXPECT_EQ(doc2->Markdown(), md);
  }
}

}  // namespace
}  // namespace dovrik::docgen
