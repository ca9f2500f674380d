/*
 * Checks the Markdown writer of Document against exact text, and checks that the writer and Parse
 * agree. Tests that build blocks by hand go through Render, so they pin escaping, markers and
 * indents without Parse taking part. Tests that start from Markdown text run Parse first, so a
 * failure there can come from either side. The list cases are a table run as a parameterised
 * suite, and the round trips compare written text, blocks or a dump of the blocks.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "docgen/build_test_util.h"
#include "docgen/document.h"
#include "docgen/dump_test_util.h"

namespace dovrik::docgen {
namespace {

using testing::B;
using testing::BI;
using testing::C;
using testing::Cont;
using testing::Heading;
using testing::I;
using testing::Item;
using testing::List;
using testing::Para;
using testing::T;
using testing::Table;

std::string Render(std::vector<Block> blocks, std::string title = "") {
  Document d;
  d.Title = std::move(title);
  d.Blocks = std::move(blocks);
  return d.Markdown();
}

// The title is not part of the written body: with "Title" set, the output is still just the
// paragraph. A document without blocks gives a single newline rather than an empty string.
TEST(Markdown, EmptyDocumentAndTitle) {
  EXPECT_EQ(Render({}), "\n");
  EXPECT_EQ(Render({}, "Title"), "\n");
  EXPECT_EQ(Render({Para({T("x")})}, "Title"), "x\n");
}

// A block start is escaped where a reader would take it as one. "# x" gets a backslash but "#x"
// does not, for want of a blank, and seven hashes are past the six a heading can have. "~~x" is
// escaped because it could open a strikethrough, while the lone tilde in "3~5일" stays.
TEST(Markdown, ParagraphBlockStartsAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"# x", "\\# x"},
      {"- x", "\\- x"},
      {"+", "\\+"},
      {"--", "\\--"},
      {"> x", "\\> x"},
      {"|x", "\\|x"},
      {"===", "\\==="},
      {"~~~x", "\\~\\~\\~x"},
      {"1. x", "1\\. x"},
      {"12)", "12\\)"},
      {"#x", "#x"},
      {"-x", "-x"},
      {"+1", "+1"},
      {"3.5", "3.5"},
      {"####### x", "####### x"},
      {"#\tx", "\\#\tx"},
      {"<b>", "\\<b>"},
      {"==x", "==x"},
      {"~~x", "\\~\\~x"},
      {"3~5일", "3~5일"},
      {"  indented", "indented"},
      // A line break ends its line in a backslash; the next line is still escaped.
      {"a\n# b\n  - c", "a\\\n\\# b\\\n\\- c"},
      {"1.5x", "1.5x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Render({Para({T(in)})}), want + "\n") << in;
}

// Marks must touch the text they enclose, so the blanks of " x " move outside the asterisks, and a
// bold span of blanks alone gets no marks. An ampersand is escaped where a reader would decode
// what follows: "&amp;" and "&#123;" are, but "&#xG;", "&abc" and the nine-digit number are not
// references and stay as they are.
TEST(Markdown, Spans) {
  const std::pair<std::vector<Span>, std::string> cases[] = {
      {{B("a"), B("b")}, "**ab**"},
      {{T("x"), B(" x "), T("y")}, "x **x** y"},
      {{BI("x")}, "***x***"},
      {{I("x")}, "*x*"},
      {{T("x"), B("  "), T("y")}, "x  y"},
      {{T("a*b_c")}, "a\\*b\\_c"},
      {{T("\\ ` [x]")}, "\\\\ \\` \\[x\\]"},
      {{C("a*b|")}, "`a*b|`"},
      {{Span{"k", true, true, true}}, "***`k`***"},
      // A style that lasts over several spans opens once around them.
      {{I("If you "), BI("had told"), I(" me, I "), BI("would have helped"), I(".")},
       "*If you **had told** me, I **would have helped**.*"},
      {{B("Calling "), Span{"await()", true, false, true}, B(" blocks")},
       "**Calling `await()` blocks**"},
      {{I("a "), BI("b")}, "*a **b***"},
      {{T("&amp; AT&T &#123; &#x1F; &#xG; &a; &abc &#123456789;")},
       "\\&amp; AT&T \\&#123; \\&#x1F; &#xG; &a; &abc &#123456789;"},
      {{T(""), B(""), T("x")}, "x"},
  };
  for (const auto& [spans, want] : cases) EXPECT_EQ(Render({Para(spans)}), want + "\n") << want;
  // An empty paragraph still takes its place, so its blank separator comes before the "x".
  EXPECT_EQ(Render({Para({}), Para({T("x")})}), "\n\nx\n");
}

TEST(Markdown, HeadingsCodeRules) {
  // Heading levels are clamped to what Markdown has: 0 is written as level 1 and 9 as level 6.
  EXPECT_EQ(Render({Heading(0, "a"), Heading(9, "b"), Heading(2, "*c*")}),
            "# a\n\n###### b\n\n## \\*c\\*\n");
  Block code;
  code.Kind = Kind(KindCode);
  code.Lang = "go";
  code.Text = "a\n\n# b";
  Block rule;
  rule.Kind = Kind(KindRule);
  EXPECT_EQ(Render({code, rule}), "```go\na\n\n# b\n```\n\n---\n");
  Block other;
  other.Kind = "chart";
  // A block of a kind the writer does not know leaves nothing behind, not even the blank line that
  // would part it from the next block.
  EXPECT_EQ(Render({other, Para({T("x")})}), "x\n");
}

TEST(Markdown, Tables) {
  // The first row becomes the header and is padded to the widest row: two cells against three give
  // an empty third one.
  EXPECT_EQ(Render({Table({{"a", "b"}, {"1", "2", "3"}})}),
            "| a | b |  |\n| --- | --- | --- |\n| 1 | 2 | 3 |\n");
  // A table of one row still needs its delimiter row, or it would not read as a table. The bar
  // inside the cell is escaped so that it does not split the cell.
  EXPECT_EQ(Render({Table({{"a|b"}}), Para({T("x")})}), "| a\\|b |\n| --- |\n\nx\n");
  Block empty;
  empty.Kind = Kind(KindTable);
  empty.Rows = {{}, {}};
  EXPECT_EQ(Render({empty, Para({T("x")})}), "x\n");
}

// One very wide row must not make every other row pad out to it.
TEST(Markdown, WideTableFoldsIntoLastColumn) {
  std::vector<std::string> wide;
  for (int i = 0; i < 70; ++i) wide.push_back(std::to_string(i));
  const std::string out = Render({Table({{"h"}, wide})});
  const std::string last_row = out.substr(out.rfind("| 0 |"));
  EXPECT_NE(last_row.find("| 62 \\| 63 \\| "), std::string::npos) << last_row;
  EXPECT_NE(last_row.find("\\| 69 |"), std::string::npos) << last_row;
  EXPECT_EQ(out.find("\n| --- |"), out.find('\n'));
  // 64 bars on the header line bound 63 columns. Cells 0 to 61 keep a column each, and 62 to 69
  // share the last one, joined by escaped bars.
  EXPECT_EQ(std::count(out.begin(), out.begin() + static_cast<long>(out.find('\n')), '|'), 64);
}

struct ListCase {
  const char* name;
  std::vector<Block> blocks;
  std::string want;
};

class MarkdownLists : public ::testing::TestWithParam<ListCase> {};

TEST_P(MarkdownLists, Render) { EXPECT_EQ(Render(GetParam().blocks), GetParam().want); }

// A child is indented by the width of its parent's marker: three columns under "1. ", four under
// "10. ", two under "- ". Neighbouring numbered lists switch between "." and ")", since a reader
// would join them if both used the same sign. A jump from 2 to 7 switches too, because a reader
// counts on from a list's first number and ignores the later ones. A marker text from a reader
// makes the item a bullet, with that text escaped where it would itself open a list.
const ListCase kListCases[] = {
    {"child_under_short_number", {List(true, {Item(0, "a"), Item(1, "b")})}, "1. a\n   1. b\n"},
    {"child_under_long_number",
     {List(true, {Item(0, "a", 10), Item(1, "b")})},
     "10. a\n    1. b\n"},
    {"child_under_bullet",
     {List(false, {Item(0, "a"), Item(1, "b"), Item(2, "c")})},
     "- a\n  - b\n    - c\n"},
    {"widest_marker_sets_column",
     {List(true, {Item(0, "a", 9), Item(0, "b"), Item(1, "c")})},
     "9. a\n10. b\n    1. c\n"},
    {"adjacent_blocks_flip",
     {List(true, {Item(0, "a"), Item(0, "b"), Item(0, "c")}),
      List(true, {Item(0, "d"), Item(0, "e")}), List(true, {Item(0, "f")})},
     "1. a\n2. b\n3. c\n\n1) d\n2) e\n\n1. f\n"},
    {"start", {List(true, {Item(0, "a"), Item(0, "b")}, 5)}, "5. a\n6. b\n"},
    {"start_one_counts_from_one", {List(true, {Item(0, "a")}, 1)}, "1. a\n"},
    {"explicit_number", {List(true, {Item(0, "a", 7), Item(0, "b")})}, "7. a\n8. b\n"},
    {"jump_flips",
     {List(true, {Item(0, "a", 1), Item(0, "b", 2), Item(0, "c", 7)})},
     "1. a\n2. b\n7) c\n"},
    {"reader_marker", {List(false, {Item(0, "text", 0, "가.")})}, "- 가. text\n"},
    {"reader_marker_in_numbered", {List(true, {Item(0, "text", 0, "1.")})}, "- 1\\. text\n"},
    {"reader_marker_alone", {List(true, {Item(0, "", 0, "①")})}, "- ①\n"},
    {"orphan_depth_two", {List(true, {Item(2, "x"), Item(2, "y")})}, "   1. x\n   2. y\n"},
    {"orphan_bullet_close", {List(false, {Item(1, "x")})}, "  - x\n"},
    {"paragraph_restarts",
     {List(true, {Item(0, "a"), Item(1, "b")}), Para({T("p")}),
      List(true, {Item(0, "c"), Item(1, "d")})},
     "1. a\n   1. b\n\np\n\n1. c\n   1. d\n"},
    {"nested_counters_reset",
     {List(true, {Item(0, "a"), Item(1, "b"), Item(1, "c"), Item(0, "d"), Item(1, "e")})},
     "1. a\n   1. b\n   2. c\n2. d\n   1. e\n"},
    {"bullet_between_numbers",
     {List(true, {Item(0, "a"), Item(0, "b")}), List(false, {Item(0, "x")}),
      List(true, {Item(0, "c")})},
     "1. a\n2. b\n\n- x\n\n1. c\n"},
    {"item_text_escaped",
     {List(false, {Item(0, "# not heading"), Item(0, "*x*")})},
     "- \\# not heading\n- \\*x\\*\n"},
    {"negative_indent", {List(false, {Item(-3, "a")})}, "- a\n"},
    // A continuation paragraph sits at its item's text and counts nothing.
    {"continuation_paragraph",
     {List(true, {Item(0, "a"), Cont(0, "# more"), Item(0, "b")})},
     "1. a\n\n   \\# more\n\n2. b\n"},
    {"continuation_after_child",
     {List(false, {Item(0, "a"), Item(1, "b"), Cont(0, "p")})},
     "- a\n  - b\n\n  p\n"},
};

// The case name becomes part of the test name, so it must be unique and hold nothing but letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Markdown, MarkdownLists, ::testing::ValuesIn(kListCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Depths and numbers from a reader can be anything; the output stays small and well-formed.
TEST(Markdown, ExtremeListValuesStayBounded) {
  std::vector<ListItem> items;
  // Depths alternate between a billion and 0, and both the start and the item numbers are the
  // largest 32-bit int, where counting one further in that type would overflow.
  for (int i = 0; i < 1000; ++i)
    items.push_back(Item(i % 2 == 0 ? 1000000000 : 0, "x", 2147483647));
  const std::string out = Render({List(true, std::move(items), 2147483647)});
  // For 1000 items this leaves under 200 bytes an item on average, which an indent that grew with
  // the stated depth would break at once.
  EXPECT_LT(out.size(), 200000u);
  EXPECT_NE(out.find("2147483647. x"), std::string::npos);
}

// Code that holds fences or backticks, and a heading that ends in "#", come back from a reader
// as they were.
TEST(Markdown, CodeAndClosingHashesReadBack) {
  // A fence must be longer than the runs inside it: the text ends in four backticks, so five are
  // expected. The second block's language holds a backtick, which may not follow a backtick fence,
  // so tildes are used, four of them because the text has three.
  Block fenced;
  fenced.Kind = Kind(KindCode);
  fenced.Text = "```python\nx = 1\n```\n````";
  fenced.Lang = "markdown";
  Block tick_lang = fenced;
  tick_lang.Text = "~~~\ny";
  tick_lang.Lang = "a`b";
  // A reader strips one blank from both ends of a padded code span, so " padded " is written with
  // an extra blank on either side. "C#" needs no backslash, since closing hashes count as such
  // after a blank, as in "Report #".
  const std::vector<Block> blocks = {
      fenced,
      tick_lang,
      Para({T("run "), C("a`b"), T(" and "), C("`x`"), T(" and "), C(" padded ")}),
      Heading(2, "언어 선택: C#"),
      Heading(1, "Report #"),
      Heading(1, "#"),
      Para({T("after")}),
  };
  const std::string md = Render(blocks);
  EXPECT_EQ(md,
            "`````markdown\n```python\nx = 1\n```\n````\n`````\n\n"
            "~~~~a`b\n~~~\ny\n~~~~\n\n"
            "run ``a`b`` and `` `x` `` and `  padded  `\n\n"
            "## 언어 선택: C#\n\n"
            "# Report \\#\n\n"
            "# \\#\n\n"
            "after\n");
  EXPECT_EQ(Parse(md, "").Blocks, blocks);
}

TEST(Markdown, RoundTripKeepsStructure) {
  const std::string md =
      "# Plan\n\n"
      "Some **bold** and *italic* and `code` text.\n\n"
      "1. one\n2. two\n   1. nested\n3. three\n\n"
      "- a\n  - b\n\n"
      "| h1 | h2 |\n| --- | --- |\n| x | y |\n\n"
      "```sh\nmake test\n```\n\n"
      "---\n\n"
      "## 한국어 제목\n\n"
      "문단 a\\*b\n";
  // The input is already in the writer's own form, so the expected text equals it. A change in how
  // either side treats one of these blocks shows up as a difference here.
  const std::string once = Parse(md, "").Markdown();
  EXPECT_EQ(once,
            "# Plan\n\n"
            "Some **bold** and *italic* and `code` text.\n\n"
            "1. one\n2. two\n   1. nested\n3. three\n\n"
            "- a\n  - b\n\n"
            "| h1 | h2 |\n| --- | --- |\n| x | y |\n\n"
            "```sh\nmake test\n```\n\n"
            "---\n\n"
            "## 한국어 제목\n\n"
            "문단 a\\*b\n");
  EXPECT_EQ(Parse(once, "").Markdown(), once);
}

// What Parse reads, written back, reads the same: the forms a model writes and the reader's own
// output (a bold-italic run, a struck span, a line break, a quote, a task box, a table inside an
// item, a list from 0) survive a document's trip through Markdown.
TEST(Markdown, ReadsBackAsParsed) {
  const char* cases[] = {
      // (Blanks at the edges of an emphasised span are written outside its marks.)
      "굵은 글씨 안에 ***기울임*** 이 있는 **굵게*기울임*끝**",
      "~~취소~~ 3~5일 ~~**굵게 취소**~~ `~~코드~~`",
      "서울시 강남구\\\n테헤란로 1  \n3층",
      "> 인용\n> - 항목\n>\n> > 안쪽\n\n> 둘째\n\n밖",
      "- [ ] 할 일\n- [x] 끝난 일\n1. [x] 번호\n\n[ ] 글",
      "1. 비교\n   | a | b |\n   |---|---|\n   | 1 | 2 |\n2. 다음\n   - x\n\n     | c |\n     "
      "|-|\n- y",
      "0. 영\n1. 일\n\n2024. 3. 4. 착수\n2024. 4. 15. 중간",
      "&lt;태그&gt; &amp;copy; \\~~ x ~~ a * b",
      "제목\n===\n\n부제\n---",
      "*If you **had told** me, I **would have helped**.*",
      "**Calling `await()` on the *main* thread** blocks ~~*it*~~",
      "- 배포\n  - pgbouncer upgrade\n    > Do not roll back\n  - next\n- last",
      "1. Config:\n\n   ```yaml\n   a:\n     b: 1\n   ```\n2. Run\n   > 주의\n   >\n   > 둘째",
      "Salt[^s] and *pepper*[^p].\n\n[^s]: Sea *salt*.\n    Fine.\n[^p]: Black[^s].",
      "| a | b | c | d |\n|:--|:-:|--:|---|\n| 1 | 2 | 3 | 4 |",
  };
  for (const char* md : cases) {
    const Document first = Parse(md, "");
    const std::string written = first.Markdown();
    // The dumps are compared rather than the texts because many inputs are spelled in another way
    // than the writer spells them, such as "|---|" or a heading underlined with "===".
    EXPECT_EQ(testing::DumpBlocks(Parse(written, "")), testing::DumpBlocks(first))
        << md << "\n---\n"
        << written;
  }
}

TEST(Markdown, BlocksInItemsNotesAndAlignment) {
  // Blocks inside an item stand at the column of its text. The blank line inside the code keeps
  // that indent too, and the list goes on after a blank line.
  EXPECT_EQ(
      Parse("- a\n  - b\n    > q\n\n    ```sh\n    x\n\n      y\n    ```\n- c", "").Markdown(),
      "- a\n  - b\n\n    > q\n\n    ```sh\n    x\n    \n      y\n    ```\n\n- c\n");
  // Notes are written with numbers, so the label "s" comes back as 1, and the note's two lines are
  // joined by a blank.
  EXPECT_EQ(Parse("Salt[^s].\n\n[^s]: Sea\n    salt.", "").Markdown(),
            "Salt[^1].\n\n[^1]: Sea salt.\n");
  EXPECT_EQ(Parse("|n|v|w|\n|:-:|--:|-|\n|1|2|3|", "").Markdown(),
            "| n | v | w |\n| :---: | ---: | --- |\n| 1 | 2 | 3 |\n");
}

TEST(Markdown, QuotesTasksAndTablesInItems) {
  EXPECT_EQ(Parse("> a\n> - b\n>\n> > c\n\nd", "").Markdown(), "> a\n>\n> - b\n>\n> > c\n\nd\n");
  EXPECT_EQ(Parse("- [ ] a\n- [x] b", "").Markdown(), "- [ ] a\n- [x] b\n");
  // The table is set apart by blank lines and indented to the item's text, which keeps it inside
  // item 1, so the next item is still number 2.
  EXPECT_EQ(Parse("1. a\n   | x |\n   |-|\n2. b", "").Markdown(),
            "1. a\n\n   | x |\n   | --- |\n\n2. b\n");
  // Without the list before it, a table that sat in an item is a table of its own.
  Block t = Table({{"x"}});
  t.ListDepth = 1;
  EXPECT_EQ(Render({Para({T("p")}), t}), "p\n\n| x |\n| --- |\n");
  Span struck = T("s");
  struck.Strike = true;
  EXPECT_EQ(Render({Para({struck, B(" b "), T("a\nb")})}), "~~s~~ **b** a\\\nb\n");
}

}  // namespace
}  // namespace dovrik::docgen
