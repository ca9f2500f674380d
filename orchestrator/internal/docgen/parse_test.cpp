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
    {"heading_hash_in_word", "# C#", {"h1 'C'"}},
    {"heading_levels", "###### six\n####### seven", {"h6 'six'", "p '####### seven'"}},
    {"heading_needs_blank", "#Title\n\n#\n\n#\tx", {"p '#Title'", "p '#'", "p '#\tx'"}},
    {"heading_indented", "   ## Two  ##  ", {"h2 'Two'"}},
    // Lists.
    {"numbered", "1. a\n2. b", {"ol [0 'a'] [0 'b']"}},
    {"numbered_start_not_kept", "3. a", {"ol [0 'a']"}},
    {"paren_numbers", "1) a\n10) b", {"ol [0 'a'] [0 'b']"}},
    {"blank_between_items", "- a\n\n- b", {"ul [0 'a'] [0 'b']"}},
    {"two_blanks_end_list", "- a\n\n\n- b", {"ul [0 'a']", "ul [0 'b']"}},
    {"continuation_is_paragraph", "- a\n\n  text", {"ul [0 'a']", "p 'text'"}},
    {"lazy_line_ends_list", "- a\ntext", {"ul [0 'a']", "p 'text'"}},
    {"other_kind_splits", "- a\n  1. b", {"ul [0 'a']", "ol [1 'b']"}},
    {"kind_switch_after_blank", "- a\n\n1. b", {"ul [0 'a']", "ol [0 'b']"}},
    {"depths",
     "- a\n\t- x\n  - x\n - x\n   - x\n    - x\n\t  - x",
     {"ul [0 'a'] [1 'x'] [1 'x'] [1 'x'] [2 'x'] [2 'x'] [2 'x']"}},
    {"bullet_kinds", "* a\n+ b\n- c", {"ul [0 'a'] [0 'b'] [0 'c']"}},
    {"marker_needs_blank", "-a\n1.a", {"p '-a 1.a'"}},
    {"spaced_dashes_item", "- - -", {"ul [0 '- -']"}},
    {"item_inline", "- **x** y", {"ul [0 b'x' ' y']"}},
    {"item_text_trimmed", "-    x  ", {"ul [0 'x']"}},
    // Rules.
    {"rules", "***\n---\n___", {"rule", "rule", "rule"}},
    {"not_rules", "--\n\n-*-", {"p '--'", "p '-*-'"}},
    // Tables.
    {"table", "|a|b|\n|---|:-:|\n|1|2|3|", {"table ['a' | 'b'] ['1' | '2' | '3']"}},
    {"table_needs_leading_bar", "a|b\n-|-", {"p 'a|b -|-'"}},
    {"table_after_paragraph_line", "text\n|a|b|\n|-|-|", {"p 'text |a|b| |-|-|'"}},
    {"table_ends_at_blank", "| a |\n|-|\n| b |\n\n| c |", {"table ['a'] ['b']", "p '| c |'"}},
    {"table_ends_at_text", "|a|\n|-|\nx", {"table ['a']", "p 'x'"}},
    {"table_cells_inline", "| **h** | `a|b` |\n|-|-|", {"table [b'h' | '`a' | 'b`']"}},
    {"table_empty_row", "|a|\n|-|\n|", {"table ['a'] [-]"}},
    {"bar_without_delimiter", "| a |\n| b |", {"p '| a | | b |'"}},
    // Code.
    {"fence", "```js\nx\n```", {"code(js) 'x'"}},
    {"fence_unclosed", "```js\nx", {"code(js) 'x'"}},
    {"fence_closed_with_info", "```\nx\n```python\ny", {"code() 'x'", "p 'y'"}},
    {"fence_keeps_indent", "```\n  a\n\n# b\n```", {"code() '  a\n\n# b'"}},
    {"tilde_fence", "~~~ sh\n```\n~~~", {"code(sh) '```'"}},
    {"fence_ends_paragraph", "a\n```\nb\n```", {"p 'a'", "code() 'b'"}},
    {"empty_fence", "```\n```", {"code() ''"}},
    // Paragraphs.
    {"paragraph_joined", "a\n  b  \nc", {"p 'a b c'"}},
    {"paragraph_ends_at_heading", "a\n# b", {"p 'a'", "h1 'b'"}},
    {"paragraph_ends_at_rule", "a\n***\nb", {"p 'a'", "rule", "p 'b'"}},
    {"paragraph_ends_at_list", "a\n- b", {"p 'a'", "ul [0 'b']"}},
    {"setext_not_recognised", "Title\n===", {"p 'Title ==='"}},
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
    {"italic_spaces", "a * b * c", "'a ' i' b ' ' c'"},
    {"italic_in_word", "snake_case_name", "'snake' i'case' 'name'"},
    {"empty_pair", "x****y", "'x' 'y'"},
    {"adjacent_stars_literal", "a**", "'a**'"},
    {"nested", "**a *b* c**", "b'a ' bi'b' b' c'"},
    {"code", "use `a*b*` now", "'use ' c'a*b*' ' now'"},
    {"empty_code", "x``y", "'x' c'' 'y'"},
    {"unclosed_code", "a `b", "'a `b'"},
    {"code_in_bold", "**`x`**", "bc'x'"},
    {"link", "[guide](guide.md)", "'guide' ' (guide.md)'"},
    {"link_same_url", "[guide.md](guide.md)", "'guide.md'"},
    {"link_empty_url", "[a]()", "'a'"},
    {"link_blank_url", "[a](  )", "'a'"},
    {"image", "![alt](src)", "'!' 'alt' ' (src)'"},
    {"link_bold_label", "**[x](u)**", "b'x' b' (u)'"},
    {"not_link", "[a] (b)", "'[a] (b)'"},
    {"bracket_last", "a [b]", "'a [b]'"},
    {"backslash_no_power", "\\*a\\*", "'\\' i'a\\'"},
    {"html_literal", "<b>x</b>", "'<b>x</b>'"},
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

TEST(Parse, ItemsCarryNoNumberOrMarker) {
  const Document d = Parse("3. a\n7. b", "");
  ASSERT_EQ(d.Blocks.size(), 1u);
  EXPECT_EQ(d.Blocks[0].Start, 0);
  for (const ListItem& it : d.Blocks[0].Items) {
    EXPECT_EQ(it.Number, 0);
    EXPECT_EQ(it.Marker, "");
  }
}

// Long runs of unmatched delimiters must not cost a scan to the end per delimiter.
TEST(Parse, UnmatchedDelimitersStayLiteral) {
  std::string text(200000, '[');
  text += "](";
  const Document d = Parse(text, "");
  ASSERT_EQ(d.Blocks.size(), 1u);
  EXPECT_EQ(SpanText(d.Blocks[0].Spans), text);
}

}  // namespace
}  // namespace dovrik::docgen
