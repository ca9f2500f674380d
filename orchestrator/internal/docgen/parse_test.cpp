#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docgen/document.h"
#include "docgen/dump_test_util.h"

namespace dovrik::docgen {
namespace {

using testing::DumpBlocks;
using ::testing::ElementsAreArray;

struct ParseCase {
  const char* name;
  std::string markdown;
  std::vector<std::string> blocks;
};

class ParseBlocks : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseBlocks, GivesBlocks) {
  const ParseCase& c = GetParam();
  EXPECT_THAT(DumpBlocks(Parse(c.markdown, "")), ElementsAreArray(c.blocks)) << c.markdown;
}

const ParseCase kParseCases[] = {
    // Headings.
    {"heading_trailing_hashes", "# Report #", {"h1 'Report'"}},
    // A closing run of "#" goes only after a blank.
    {"heading_hash_in_word", "# C#", {"h1 'C#'"}},
    {"heading_closing_run",
     "## 언어 선택: C#\n# Learn F# #\n# F\\#\n# #",
     {"h2 '언어 선택: C#'", "h1 'Learn F#'", "h1 'F#'", "h1 "}},
    {"heading_levels", "###### six\n####### seven", {"h6 'six'", "p '####### seven'"}},
    {"heading_needs_blank", "#Title\n\n#\n\n#\tx", {"p '#Title'", "p '#'", "p '#\tx'"}},
    {"heading_indented", "   ## Two  ##  ", {"h2 'Two'"}},
    // Lists.
    {"numbered", "1. a\n2. b", {"ol [0 'a'] [0 'b']"}},
    {"numbered_start_kept", "3. a", {"ol start=3 [0 'a']"}},
    {"start_zero", "0. a\n1. b\n2. c", {"ol start=0 [0 'a'] [0 'b'] [0 'c']"}},
    {"nested_start_zero",
     "1. a\n   0. b\n   1. c\n2. d",
     {"ol [0 'a'] [1 n=0 'b'] [1 n=1 'c'] [0 'd']"}},
    // A line opening with a full date is text, and a paragraph of its own.
    {"dates_one_a_line",
     "2024. 3. 4. 착수 보고\n2024. 4. 15. 중간 보고\n  이어지는 설명\n2024. 12. 1.\n\n일정\n2024. "
     "6. 28. 최종",
     {"p '2024. 3. 4. 착수 보고'", "p '2024. 4. 15. 중간 보고 이어지는 설명'", "p '2024. 12. 1.'",
      "p '일정'", "p '2024. 6. 28. 최종'"}},
    {"dates_end_tables_and_quotes",
     "|a|\n|-|\n2024. 3. 4. x\n> q\n2024. 3. 5. y",
     {"table ['a']", "p '2024. 3. 4. x'", "> p 'q'", "p '2024. 3. 5. y'"}},
    {"not_full_dates",
     "2024. 13. 4. x\n\n2024. 3. x\n\n12024. 3. 4. x",
     {"ol start=2024 [0 '13. 4. x'] [0 '3. x'] [0 '3. 4. x']"}},
    {"ten_digits_no_marker",
     "1234567890. x\n\n123456789. y",
     {"p '1234567890. x'", "ol start=123456789 [0 'y']"}},
    {"paren_numbers", "1) a\n10) b", {"ol [0 'a'] [0 'b']"}},
    {"blank_between_items", "- a\n\n- b", {"ul [0 'a'] [0 'b']"}},
    {"two_blanks_end_list", "- a\n\n\n- b", {"ul [0 'a']", "ul [0 'b']"}},
    {"continuation_paragraph", "- a\n\n  text\n  more", {"ul [0 'a'] [0 para 'text more']"}},
    {"unindented_paragraph_ends_list", "- a\n\ntext", {"ul [0 'a']", "p 'text'"}},
    {"indented_line_goes_on", "1. **a**\n   said\n2. b", {"ol [0 b'a' ' said'] [0 'b']"}},
    {"lazy_line_ends_list", "- a\ntext", {"ul [0 'a']", "p 'text'"}},
    {"other_kind_splits", "- a\n  1. b", {"ul [0 'a']", "ol [1 'b']"}},
    {"kind_switch_after_blank", "- a\n\n1. b", {"ul [0 'a']", "ol [0 'b']"}},
    {"depths",
     "- a\n\t- x\n  - x\n - x\n   - x\n    - x\n\t  - x",
     {"ul [0 'a'] [1 'x'] [1 'x'] [0 'x'] [1 'x'] [1 'x'] [2 'x']"}},
    // The depth is how many items' text columns an item reaches.
    {"depth_from_parent_text",
     "1. a\n   1. b\n   2. c\n10. d\n    - e\n   - f",
     {"ol [0 'a'] [1 'b'] [1 'c'] [0 'd']", "ul [1 'e'] [0 'f']"}},
    // Numbering goes on across deeper lists and continuation paragraphs.
    {"numbers_go_on_across_deeper_list",
     "1. First\n   - sub a\n2. Second\n3. Third",
     {"ol [0 'First']", "ul [1 'sub a']", "ol start=2 [0 'Second'] [0 'Third']"}},
    {"numbers_go_on_across_paragraph",
     "1. a\n\n   more\n\n1. b\n   - x\n1. c",
     {"ol [0 'a'] [0 para 'more'] [0 'b']", "ul [1 'x']", "ol start=3 [0 'c']"}},
    {"nested_numbers_go_on",
     "1. a\n   1. b\n   - x\n   1. c\n2. d",
     {"ol [0 'a'] [1 'b']", "ul [1 'x']", "ol [1 'c'] [0 n=2 'd']"}},
    {"bullet_at_depth_restarts", "1. a\n- b\n1. c", {"ol [0 'a']", "ul [0 'b']", "ol [0 'c']"}},
    {"other_delimiter_restarts", "1. a\n1) b", {"ol [0 'a'] [0 n=1 'b']"}},
    {"paragraph_restarts", "1. a\n\ntext\n\n1. b", {"ol [0 'a']", "p 'text'", "ol [0 'b']"}},
    {"bullet_kinds", "* a\n+ b\n- c", {"ul [0 'a'] [0 'b'] [0 'c']"}},
    {"marker_needs_blank", "-a\n1.a", {"p '-a 1.a'"}},
    // Only an item with text, numbered from 1 if numbered, breaks into a paragraph.
    {"item_interrupting_paragraph",
     "x\n2. two\n-\n\ny\n1. one",
     {"h2 'x 2. two'", "p 'y'", "ol [0 'one']"}},
    {"task_boxes",
     "- [ ] open\n- [x] done\n-  [X] Big\n- [ ]\n- [ ]x\n1. [x] num\n   - [ ] sub",
     {"ul [0 [ ] 'open'] [0 [x] 'done'] [0 [x] 'Big'] [0 '[ ]'] [0 '[ ]x']", "ol [0 [x] 'num']",
      "ul [1 [ ] 'sub']"}},
    {"spaced_dashes_item", "- - -", {"ul [0 '- -']"}},
    {"item_inline", "- **x** y", {"ul [0 b'x' ' y']"}},
    {"item_text_trimmed", "-    x  ", {"ul [0 'x']"}},
    // Rules.
    {"rules", "***\n---\n___", {"rule", "rule", "rule"}},
    {"not_rules", "--\n\n-*-", {"p '--'", "p '-*-'"}},
    // Tables.
    {"table", "|a|b|\n|---|:-:|\n|1|2|3|", {"table align=-c ['a' | 'b'] ['1' | '2' | '3']"}},
    {"table_without_outer_bars",
     "a | b\n--- | :-:\n1 | 2\n\na|b\n-|-",
     {"table align=-c ['a' | 'b'] ['1' | '2']", "table ['a' | 'b']"}},
    {"table_columns_must_match", "| a | b |\n|---|\n| 1 | 2 |", {"p '| a | b | |---| | 1 | 2 |'"}},
    {"table_after_paragraph_line", "text\n|a|b|\n|-|-|", {"p 'text'", "table ['a' | 'b']"}},
    {"table_ends_at_blank", "| a |\n|-|\n| b |\n\n| c |", {"table ['a'] ['b']", "p '| c |'"}},
    {"table_rows_need_no_bar",
     "|a|\n|-|\nx\n# h\n|b|\n|-|\n- y",
     {"table ['a'] ['x']", "h1 'h'", "table ['b']", "ul [0 'y']"}},
    // A table under an item's text belongs to the item; the list goes on after it.
    {"table_in_item",
     "1. 비교\n   | a | b |\n   |---|---|\n   | 1 | 2 |\n2. 다음\n   - x\n\n     | c |\n     "
     "|-|\n- y",
     {"ol [0 '비교']", "table@1 ['a' | 'b'] ['1' | '2']", "ol start=2 [0 '다음']", "ul [1 'x']",
      "table@2 ['c']", "ul [0 'y']"}},
    {"table_in_item_ends_at_outdent",
     "- a\n  | b |\n  |-|\nc",
     {"ul [0 'a']", "table@1 ['b']", "p 'c'"}},
    {"table_cells_inline", "| **h** | `a|b` |\n|-|-|", {"table [b'h' | c'a|b']"}},
    {"table_escaped_bar",
     "| a\\|b | `c\\|d` | e\\\\|f |\n|-|-|-|-|",
     {"table ['a|b' | c'c|d' | 'e\\' | 'f']"}},
    {"table_empty_row", "|a|\n|-|\n|", {"table ['a'] [-]"}},
    {"bar_without_delimiter", "| a |\n| b |", {"p '| a | | b |'"}},
    // Code.
    {"fence", "```js\nx\n```", {"code(js) 'x'"}},
    {"fence_unclosed", "```js\nx", {"code(js) 'x'"}},
    {"fence_closed_with_info", "```\nx\n```python\ny", {"code() 'x'", "p 'y'"}},
    {"fence_keeps_indent", "```\n  a\n\n# b\n```", {"code() '  a\n\n# b'"}},
    {"tilde_fence", "~~~ sh\n```\n~~~", {"code(sh) '```'"}},
    {"longer_fence_holds_shorter",
     "````md\n```py\nx\n```\n````\ny",
     {"code(md) '```py\nx\n```'", "p 'y'"}},
    {"fence_ends_paragraph", "a\n```\nb\n```", {"p 'a'", "code() 'b'"}},
    {"empty_fence", "```\n```", {"code() ''"}},
    // Paragraphs.
    {"paragraph_joined", "a\n  b \nc", {"p 'a b c'"}},
    // Two blanks or a backslash at a line's end break the line; not at the paragraph's end.
    {"line_breaks",
     "서울시 강남구\\\n테헤란로 1  \n3층\\\\\nx\\",
     {"p '서울시 강남구\n테헤란로 1\n3층\\ x\\'"}},
    {"line_break_in_item", "- a  \n  b", {"ul [0 'a\nb']"}},
    {"paragraph_ends_at_heading", "a\n# b", {"p 'a'", "h1 'b'"}},
    {"paragraph_ends_at_rule", "a\n***\nb", {"p 'a'", "rule", "p 'b'"}},
    {"paragraph_ends_at_list", "a\n- b", {"p 'a'", "ul [0 'b']"}},
    {"setext_headings",
     "Title\n===\n\na\nb\n---\n\nc\n-\n\n- x\n---\n\n    ===",
     {"h1 'Title'", "h2 'a b'", "h2 'c'", "ul [0 'x']", "rule", "p '==='"}},
    {"quotes",
     "> quote\nlazy\n> > nested\n\n> a\n>\n> - b\n> ```\n> x\n> ```\n\n>## h\n> |t|\n> |-|\nafter",
     {"> p 'quote lazy'", ">> p 'nested'", "> p 'a'", "> ul [0 'b']", "> code() 'x'", "> h2 'h'",
      "> table ['t']", "p 'after'"}},
    {"quote_ends_paragraph", "a\n> b\nc\n\nd", {"p 'a'", "> p 'b c'", "p 'd'"}},
    // A list marker ends a quote's paragraph, unless indented as code past the quote's ">".
    {"list_marker_ends_quote",
     "1. 첫 단계\n   > 주의 사항\n2. 둘째 단계\n\n> 인용\n- 항목\n\n> 인용\n    2. 안 끝남",
     {"ol [0 '첫 단계']", "> @1 p '주의 사항'", "ol start=2 [0 '둘째 단계']", "> p '인용'",
      "ul [0 '항목']", "> p '인용 2. 안 끝남'"}},
    // A quote or a code fence opens at an item's text column at any depth, and belongs to the
    // item without the item's indent; one less indented than the item's text ends the list.
    {"quote_under_nested_item",
     "- 배포\n  - pgbouncer upgrade\n    > Do not roll back\n    > before noon\n  - next\n- last",
     {"ul [0 '배포'] [1 'pgbouncer upgrade']", "> @2 p 'Do not roll back before noon'",
      "ul [1 'next'] [0 'last']"}},
    {"quote_after_blank_in_item",
     "1. a\n\n   > q\n   lazy\n\n2. b",
     {"ol [0 'a']", "> @1 p 'q lazy'", "ol start=2 [0 'b']"}},
    {"code_in_item",
     "1. Config:\n\n   ```yaml\n   a:\n     b: 1\n\n   ```\n2. Run",
     {"ol [0 'Config:']", "@1 code(yaml) 'a:\n  b: 1\n'", "ol start=2 [0 'Run']"}},
    {"code_in_nested_item",
     "- a\n  - b\n    ```py\n    x = 1\n        y\n    ```\n  - c",
     {"ul [0 'a'] [1 'b']", "@2 code(py) 'x = 1\n    y'", "ul [1 'c']"}},
    {"code_leaving_item_ends_it",
     "- a\n  ```\n  x\ny\n  ```",
     {"ul [0 'a']", "@1 code() 'x'", "p 'y'", "code() ''"}},
    {"fence_less_indented_ends_list", "- a\n```\nx\n```", {"ul [0 'a']", "code() 'x'"}},
    // Tables keep their columns' alignment.
    {"table_alignment",
     "| a | b | c | d |\n| :-- | :-: | --: | --- |\n| 1 | 2 | 3 | 4 |\n\n|x|y|\n|--|--|",
     {"table align=lcr ['a' | 'b' | 'c' | 'd'] ['1' | '2' | '3' | '4']", "table ['x' | 'y']"}},
    // Notes: numbered by first reference, labels without regard to case, a definition goes on
    // with its indented and lazy lines, a label with no note stays text, and a definition in a
    // code block is code.
    {"notes",
     "Add salt[^salt], then oil[^Oil] and salt[^SALT] again[^none].\n\n"
     "```\n[^oil]: in code\n```\n\n"
     "[^oil]: Olive oil.\n[^salt]: Sea salt, *coarse*\nand dry.\n\n    Second paragraph.\n\n"
     "After.",
     {"p 'Add salt' ^1 ', then oil' ^2 ' and salt' ^1 ' again[^none].'", "code() '[^oil]: in code'",
      "p 'After.'", "note 1 'Sea salt, ' i'coarse' ' and dry.\nSecond paragraph.'",
      "note 2 'Olive oil.'"}},
    {"note_needs_blank_before_definition", "a[^x]\n[^x]: b", {"p 'a[^x] [^x]: b'"}},
    {"crlf", "# A\r\n\r\n- b\r\n- c\r\n", {"h1 'A'", "ul [0 'b'] [0 'c']"}},
    {"lone_cr_stays", "a\rb", {"p 'a\rb'"}},
    {"blank_only", "  \n\t\n", {}},
    {"empty", "", {}},
};

INSTANTIATE_TEST_SUITE_P(Parse, ParseBlocks, ::testing::ValuesIn(kParseCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct InlineCase {
  const char* name;
  std::string text;
  std::string spans;
};

class ParseInline : public ::testing::TestWithParam<InlineCase> {};

TEST_P(ParseInline, GivesSpans) {
  const InlineCase& c = GetParam();
  const Document d = Parse(c.text, "");
  ASSERT_EQ(d.Blocks.size(), 1u) << c.text;
  EXPECT_EQ(testing::DumpSpans(d.Blocks[0].Spans), c.spans) << c.text;
}

const InlineCase kInlineCases[] = {
    {"plain", "hello", "'hello'"},
    {"bold", "a **b** c", "'a ' b'b' ' c'"},
    {"bold_underscores", "__b__", "b'b'"},
    {"unclosed_bold", "**bold", "'**bold'"},
    // A delimiter run with blanks on both sides opens and closes nothing.
    {"spaced_stars", "2 ** 10 은 1024 이고, x ** 2, 가로 * 세로, 3 * 4 * 5, a * b * c",
     "'2 ** 10 은 1024 이고, x ** 2, 가로 * 세로, 3 * 4 * 5, a * b * c'"},
    {"underscores_at_word_edges", "tmp_ … _bak", "'tmp_ … _bak'"},
    {"bold_italic", "***x*** 와 **굵은 *기울임* 끝**", "bi'x' ' 와 ' b'굵은 ' bi'기울임' b' 끝'"},
    {"bold_italic_split", "*a **b*** ***c** d*", "i'a ' bi'b' ' ' bi'c' i' d'"},
    // The sum of the runs a delimiter can both open and close with may not be a multiple of 3.
    {"rule_of_three", "*foo**bar**baz* *a**b*", "i'foo' bi'bar' i'baz' ' ' i'a**b'"},
    // Punctuation inside and a letter outside: the run closes nothing, as the page reads it.
    {"punctuation_flanking", "**\"인용\"**이다 그리고 **굵게**를",
     "'**\"인용\"**이다 그리고 ' b'굵게' '를'"},
    {"strikethrough", "~~삭제~~ 3~5일, 7~9일 a ~~ b ~~ c ~~~x~~~ **~~both~~**",
     "s'삭제' ' 3~5일, 7~9일 a ~~ b ~~ c ~~~x~~~ ' bs'both'"},
    {"entities", "&lt;b&gt; &amp;amp; x&nbsp;y &copy; &#35;&#x41;&#0; &bogus; &amp `&lt;` \\&lt;",
     "'<b> &amp; x\xC2\xA0y \xC2\xA9 #A\xEF\xBF\xBD &bogus; &amp ' c'&lt;' ' &lt;'"},
    {"underscore_in_word", "my_var snake_case_here report_2024_final.docx 변수_이름_값",
     "'my_var snake_case_here report_2024_final.docx 변수_이름_값'"},
    {"underscore_pair_in_word", "a__b__c", "'a__b__c'"},
    {"underscore_italic_between_blanks", "a _word_ b _my_var_", "'a ' i'word' ' b ' i'my_var'"},
    {"star_in_word", "snake*case*name", "'snake' i'case' 'name'"},
    {"run_of_four_in_word", "x****y", "'x****y'"},
    {"adjacent_stars_literal", "a**", "'a**'"},
    {"nested", "**a *b* c**", "b'a ' bi'b' b' c'"},
    {"code", "use `a*b*` now", "'use ' c'a*b*' ' now'"},
    {"unmatched_ticks", "x``y", "'x``y'"},
    {"longer_code_delimiter", "`` a`b `` and ``` `` ```", "c'a`b' ' and ' c'``'"},
    {"code_keeps_backslash", "`a\\*b` \\`c`", "c'a\\*b' ' `c`'"},
    {"unclosed_code", "a `b", "'a `b'"},
    {"code_in_bold", "**`x`**", "bc'x'"},
    {"link", "[guide](guide.md)", "'guide (guide.md)'"},
    {"link_same_url", "[guide.md](guide.md)", "'guide.md'"},
    {"link_empty_url", "[a]()", "'a'"},
    {"link_blank_url", "[a](  )", "'a'"},
    {"image", "![alt](src)", "'!alt (src)'"},
    {"link_bold_label", "**[x](u)** [*y*](v)", "b'x (u)' ' ' i'y' ' (v)'"},
    {"not_link", "[a] (b)", "'[a] (b)'"},
    {"bracket_last", "a [b]", "'a [b]'"},
    {"backslash_escapes", "\\*a\\* file\\_name\\_v2.txt \\[초안\\] 3\\*4\\*5 \\\\",
     "'*a* file_name_v2.txt [초안] 3*4*5 \\'"},
    {"backslash_before_other_stays", "C:\\dir\\a 한\\글", "'C:\\dir\\a 한\\글'"},
    {"escaped_link", "\\[a](b) [c\\](d)](e)", "'[a](b) c](d) (e)'"},
    {"html_literal", "<b>x</b>", "'<b>x</b>'"},
    // Autolinks show their address; a bracketed text that is none keeps its brackets.
    {"autolinks",
     "<https://example.com/a_b*c*> 와 <kim.min-su@example.co.kr>, <MAILTO:x@y.z> **<a@b>**; "
     "<http://a b> <a@-b.com> <@x.y> <x@y_z.com> <1a:b> <a:b>",
     "'https://example.com/a_b*c* 와 kim.min-su@example.co.kr, MAILTO:x@y.z ' b'a@b' '; "
     "<http://a b> <a@-b.com> <@x.y> <x@y_z.com> <1a:b> <a:b>'"},
    {"korean", "**굵게** 보통", "b'굵게' ' 보통'"},
};

INSTANTIATE_TEST_SUITE_P(Parse, ParseInline, ::testing::ValuesIn(kInlineCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Parse, Title) {
  EXPECT_EQ(Parse("intro\n\n# **Big** plan", "").Title, "Big plan");
  EXPECT_EQ(Parse("## two\n# one\n# later", "").Title, "one");
  EXPECT_EQ(Parse("# Heading", "  Given title \n").Title, "Given title");
  EXPECT_EQ(Parse("## only two", "").Title, "");
  EXPECT_EQ(Parse("# Heading", "   ").Title, "Heading");
}

TEST(Parse, ItemsCountFromTheStart) {
  const Document d = Parse("3. a\n7. b", "");
  ASSERT_EQ(d.Blocks.size(), 1u);
  EXPECT_EQ(d.Blocks[0].Start, 3);
  for (const ListItem& it : d.Blocks[0].Items) {
    EXPECT_EQ(it.Number, kNoNumber);
    EXPECT_EQ(it.Marker, "");
  }
}

// Long runs of unmatched delimiters must not cost a scan to the end per delimiter.
// Many items, each with a quote whose fence a line without ">" leaves: a quote is read from a
// growing slice of the lines after it, and every quote ends where it should, whichever slice it
// ends in.
TEST(Parse, ManyQuotesInItems) {
  std::string md;
  for (int i = 0; i < 3000; ++i) md += "- a\n  > ```\n  x\n";
  const Document d = Parse(md, "");
  ASSERT_FALSE(d.Blocks.empty());
  std::size_t quotes = 0;
  for (const Block& b : d.Blocks) quotes += b.Quote > 0 && b.ListDepth == 1 ? 1 : 0;
  EXPECT_EQ(quotes, 3000u);
}

TEST(Parse, UnmatchedDelimitersStayLiteral) {
  std::string text(200000, '[');
  text += "](";
  const Document d = Parse(text, "");
  ASSERT_EQ(d.Blocks.size(), 1u);
  EXPECT_EQ(SpanText(d.Blocks[0].Spans), text);
}

}  // namespace
}  // namespace dovrik::docgen
