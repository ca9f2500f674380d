/*
 * Pins how a SKILL.md header is read and written, through tables of inputs with exact expected
 * results. The Parse tests come first: field values, the one error, and the split into entries.
 * The Render tests compare the written text exactly, with NameLine cutting out the single line the
 * quoting table looks at. The round-trip tests then feed Render's output back into Parse, so
 * reader and writer must agree on escapes and trimming. The tests share no state and can run in
 * any order.
 */
#include "skills/format.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace dovrik::skills {
namespace {

// One document and the values Parse must find in it. The table sets the fields by name, and label
// names the row when a check fails.
struct ParseCase {
  const char* label;
  std::string text;
  // A string built from a plain literal ends at the first NUL. The escape table row therefore
  // gives its expected name with a length of 20 bytes, since that name holds a real NUL after the
  // "<".
  std::string name;
  std::string description;
  // Rows without a body leave this out and so still check that the parsed body is empty.
  std::string body = "";
};

TEST(ParseTest, ReadsNameDescriptionAndBody) {
  const ParseCase cases[] = {
      {.label = "plain",
       .text = "---\nname: foo\ndescription: does things\n---\nBody\n",
       .name = "foo",
       .description = "does things",
       .body = "Body"},
      {.label = "byte-order mark and CRLF",
       .text = "\xEF\xBB\xBF---\r\nname: foo\r\ndescription: d\r\n---\r\n\r\nBody\r\nmore\r\n",
       .name = "foo",
       .description = "d",
       .body = "Body\nmore"},
      {.label = "blank lines before the fence",
       .text = "\n  \n\t\n---\nname: foo\n---\n",
       .name = "foo",
       .description = ""},
      {.label = "dots close, blanks after fences",
       .text = "--- \t\nname: foo\n... \nbody",
       .name = "foo",
       .description = "",
       .body = "body"},
      {.label = "empty header", .text = "---\n---\n", .name = "", .description = ""},
      {.label = "no blank after colon",
       .text = "---\nname:foo\n---\n",
       .name = "",
       .description = ""},
      {.label = "comment",
       .text = "---\nname: foo # note\n---\n",
       .name = "foo",
       .description = ""},
      {.label = "hash inside",
       .text = "---\nname: foo#bar\n---\n",
       .name = "foo#bar",
       .description = ""},
      {.label = "value starting with hash",
       .text = "---\nname: # note\n---\n",
       .name = "# note",
       .description = ""},
      {.label = "continuation",
       .text = "---\nname: x\ndescription: first\n   second\n\n  third # c\n---\n",
       .name = "x",
       .description = "first second third"},
      {.label = "folded block",
       .text = "---\nname: x\ndescription: >\n  one\n  two\n\n  three\n---\n",
       .name = "x",
       .description = "one two\nthree"},
      {.label = "literal block with indicators",
       .text = "---\nname: x\ndescription: |-\n  one\n  two\n\n  three\n\n---\n",
       .name = "x",
       .description = "one\ntwo\n\nthree"},
      {.label = "literal block keeps deeper indentation",
       .text = "---\nname: x\ndescription: |\n    a\n      b\n---\n",
       .name = "x",
       .description = "a\n  b"},
      {.label = "list is no scalar",
       .text = "---\nname: x\ndescription:\n  - a\n  - b\n---\n",
       .name = "x",
       .description = ""},
      {.label = "nested mapping is no scalar",
       .text = "---\nname: x\ndescription:\n  en: hello\n---\n",
       .name = "x",
       .description = ""},
      {.label = "text on the next line",
       .text = "---\nname: x\ndescription:\n  text here\n---\n",
       .name = "x",
       .description = "text here"},
      {.label = "single quotes",
       .text = "---\nname: 'it''s'\n---\n",
       .name = "it's",
       .description = ""},
      {.label = "double-quoted escapes",
       .text = "---\nname: \"a\\tb\\x41\\xZZ\\\"q\\\\\"\n---\n",
       .name = "a\tbAxZZ\"q\\",
       .description = ""},
      {.label = "double-quoted unicode escapes",
       .text = "---\nname: \"\\u00e9\\U0001F600\\UFFFFFFFF\\u12\"\n---\n",
       .name = "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDu12",
       .description = ""},
      {.label = "the escape table",
       .text = "---\nname: \"<\\0|\\n|\\r|\\t|\\q|\\\\|\\\"|\\x7e|\\u00E9>\"\n---\n",
       .name = std::string("<\0|\n|\r|\t|q|\\|\"|~|\xC3\xA9>", 20),
       .description = ""},
      {.label = "a trailing backslash stays",
       .text = "---\nname: \"abc\\\n---\n",
       .name = "abc\\",
       .description = ""},
      {.label = "text after the closing quote is ignored",
       .text = "---\nname: \"quoted\" trailing\ndescription: \"open\n---\n",
       .name = "quoted",
       .description = "open"},
      {.label = "quoted value over two lines",
       .text = "---\nname: x\ndescription: \"one\n  two\"\n---\n",
       .name = "x",
       .description = "one two"},
      {.label = "the last of two names wins",
       .text = "---\nname: first\nname: second\n---\n",
       .name = "second",
       .description = ""},
      {.label = "keys are case-sensitive",
       .text = "---\nName: upper\nname: lower\n---\n",
       .name = "lower",
       .description = ""},
      {.label = "indented key is no key",
       .text = "---\nmeta:\n  name: inner\n---\n",
       .name = "",
       .description = ""},
      {.label = "key with spaces before the colon",
       .text = "---\nname  : spaced\n---\n",
       .name = "spaced",
       .description = ""},
      {.label = "unicode key and stray lines",
       .text = "---\n이름: x\n- item\nstray text\n# comment\nname: y\n---\n",
       .name = "y",
       .description = ""},
      {.label = "body keeps inner blank lines",
       .text = "---\nname: x\n---\n\n\nline one\n\nline two\n\n\n",
       .name = "x",
       .description = "",
       .body = "line one\n\nline two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto doc = Parse(c.text);
    // Ends the whole test and not just this row, because the lines below dereference doc.
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc->name, c.name);
    EXPECT_EQ(doc->description, c.description);
    // Bodies come back with LF line ends and without blank lines at either edge:
    // "\r\nBody\r\nmore\r\n" after the fence must read as "Body\nmore".
    EXPECT_EQ(doc->body, c.body);
  }
}

// Covers input that is empty or blank, lacks an opening or closing fence, or carries other text on
// the fence line. The table above accepts blank lines before the fence and blanks after its
// dashes, so these rows hold the other side of that border.
TEST(ParseTest, NoHeaderIsTheOneError) {
  const std::string cases[] = {
      "",
      " \n\t\n",
      "  ---\nname: x\n---\n",  // an indented fence is no fence
      "name: x\n---\n",
      "---\nname: x\n",
      "--- x\nname: y\n---\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto doc = Parse(text);
    ASSERT_FALSE(doc);
    // Spelled out instead of using kErrNoHeader, so a change to the wording of the constant shows
    // up here.
    EXPECT_EQ(doc.error().message(), "SKILL.md 에 머리말(---)이 없어요");
  }
}

// Indented and blank lines belong to the entry above them, so metadata holds both children and the
// blank line between them in one raw text. A line at the margin without a key, such as "- stray",
// becomes an entry of its own with an empty key.
TEST(ParseTest, KeepsEveryHeaderLineAsEntries) {
  auto doc = Parse(
      "---\n# leading comment\nname: x\nmetadata:\n  owner: me\n\n  tags: [a]\n- stray\n"
      "license: MIT\n---\n");
  ASSERT_TRUE(doc);
  std::vector<entry> want = {
      {"", "# leading comment"},
      {"name", "name: x"},
      {"metadata", "metadata:\n  owner: me\n\n  tags: [a]"},
      {"", "- stray"},
      {"license", "license: MIT"},
  };
  // Checked before the loop, which indexes doc->entries by the length of want.
  ASSERT_EQ(doc->entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(doc->entries[i].key, want[i].key) << i;
    EXPECT_EQ(doc->entries[i].raw, want[i].raw) << i;
  }
}

// The first line with the new name.
std::string NameLine(std::string_view value) {
  // The opening "---\n" takes four characters, so the name line starts at offset 4 and runs to the
  // next newline. For "my skill" that newline is at 18, which leaves the 14 characters of "name:
  // my skill". This holds for values with line breaks too, because the writer escapes them.
  std::string out = Render(nullptr, value, "d", "b");
  return out.substr(4, out.find('\n', 4) - 4);
}

// Neighbouring rows show where plain text ends and a YAML value of another type begins: "1e" stays
// bare but "1e3" is quoted, "0x1p" is bare but "0x1p-2" is quoted, and "+nan" is bare but "NaN" is
// quoted. Quotes are also due for edge blanks, for ": " and " #" inside the text, and for the
// empty string.
TEST(RenderTest, QuotesOnlyWhatCouldReadDifferently) {
  struct Case {
    std::string value;
    std::string written;
  };
  // The last rows fix what happens inside the quotes: \x01 is written as an escape, 0x7F goes out
  // as the raw byte, and both an invalid UTF-8 byte and an existing U+FFFD are dropped.
  const Case cases[] = {
      {"my skill", "name: my skill"},
      {"0x10", "name: 0x10"},
      {"caf\xC3\xA9 \xED\x9A\x8C\xEC\x9D\x98\xEB\xA1\x9D",
       "name: caf\xC3\xA9 \xED\x9A\x8C\xEC\x9D\x98\xEB\xA1\x9D"},
      {"a-b", "name: a-b"},
      {"a#b", "name: a#b"},
      {"1.2.3", "name: 1.2.3"},
      {"1e", "name: 1e"},
      {"e3", "name: e3"},
      {"0x", "name: 0x"},
      {"0x1p", "name: 0x1p"},
      {"+nan", "name: +nan"},
      {"infinite", "name: infinite"},
      {"1_000", "name: 1_000"},
      {"yes", "name: \"yes\""},
      {"On", "name: \"On\""},
      {"NULL", "name: \"NULL\""},
      {"~", "name: \"~\""},
      {"1.5", "name: \"1.5\""},
      {"-2.5", "name: \"-2.5\""},
      {".5", "name: \".5\""},
      {"1.", "name: \"1.\""},
      {"1e3", "name: \"1e3\""},
      {"+1E-3", "name: \"+1E-3\""},
      {"0x1p-2", "name: \"0x1p-2\""},
      {"-0X1.8P+3", "name: \"-0X1.8P+3\""},
      {"inf", "name: \"inf\""},
      {"-Infinity", "name: \"-Infinity\""},
      {"NaN", "name: \"NaN\""},
      {"a: b", "name: \"a: b\""},
      {"-x", "name: \"-x\""},
      {"key:", "name: \"key:\""},
      {" lead", "name: \" lead\""},
      {"trail\xC2\xA0", "name: \"trail\xC2\xA0\""},
      {"null", "name: \"null\""},
      {"x #y", "name: \"x #y\""},
      {"it's", "name: \"it's\""},
      {"`tick", "name: \"`tick\""},
      {"", "name: \"\""},
      {"tab\there", "name: \"tab\\there\""},
      {"q\"b\\s", "name: \"q\\\"b\\\\s\""},
      {"line\nbreak\r", "name: \"line\\nbreak\\r\""},
      {"ctl\x01\x7f\t", "name: \"ctl\\x01\x7f\\t\""},
      {"bad\xFF\xEF\xBF\xBD\ttail", "name: \"bad\\ttail\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(NameLine(c.value), c.written);
  }
}

TEST(RenderTest, NewDocumentAndBodyLayout) {
  // Newlines around the body are cut, then one blank line goes before it and one newline after it.
  EXPECT_EQ(Render(nullptr, "x", "two\nlines", "\n\nbody\n\n"),
            "---\nname: x\ndescription: \"two\\nlines\"\n---\n\nbody\n");
  // An empty body still gets the blank line and its final newline, hence the three line ends after
  // the closing fence.
  EXPECT_EQ(Render(nullptr, "x", "d", ""), "---\nname: x\ndescription: d\n---\n\n\n");
}

// The new name goes where the first name entry stood, and the later name entries vanish together
// with their continuation lines. The other entries keep their place and their text, down to the
// quotes and comment on extra; CRLF becomes LF.
TEST(RenderTest, KeepsOtherHeaderLinesInPlace) {
  const std::string text =
      "---\r\n# comment line\r\nlicense: MIT\r\nname: 'old'\r\nmetadata:\r\n  owner: me\r\n"
      "  nested:\r\n    - x\r\ndescription: >\r\n  old\r\n  text\r\nname: dropped\r\n"
      "name:\r\n  also dropped\r\nextra: \"kept\" # as is\r\n---\r\nold body\r\n";
  auto doc = Parse(text);
  ASSERT_TRUE(doc);
  // The last of the three name entries wins when reading, although writing reuses the position of
  // the first.
  EXPECT_EQ(doc->name, "also dropped");
  EXPECT_EQ(Render(&*doc, "new", "yes", "new body"),
            "---\n# comment line\nlicense: MIT\nname: new\nmetadata:\n  owner: me\n  nested:\n"
            "    - x\ndescription: \"yes\"\nextra: \"kept\" # as is\n---\n\nnew body\n");
}

// A key the header already has keeps its position, so description stays first and the missing name
// is added below license.
TEST(RenderTest, AddsMissingKeysAfterTheOthers) {
  auto doc = Parse("---\ndescription: only\nlicense: MIT\n---\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(Render(&*doc, "nm", "d", "b"),
            "---\ndescription: d\nlicense: MIT\nname: nm\n---\n\nb\n");
}

// Every character the writer escapes reads back as itself.
TEST(RoundTripTest, EscapedCharacters) {
  // Runs through ASCII including NUL, which the counted string constructor keeps.
  for (int c = 0; c < 0x80; ++c) {
    // The tab makes the writer use double quotes for each value, so c is tested inside quotes. The
    // letters at both ends keep c away from the edges, where blanks are trimmed on reading.
    std::string value = "a" + std::string(1, static_cast<char>(c)) + "\tb";
    auto doc = Parse(Render(nullptr, value, value, "body"));
    ASSERT_TRUE(doc) << c;
    EXPECT_EQ(doc->name, value) << c;
    EXPECT_EQ(doc->description, value) << c;
  }
}

// Parse → Render → Parse keeps every other entry and reads back the values written.
TEST(RoundTripTest, ParseRenderParse) {
  // Between them these headers use a byte-order mark with CRLF, literal and folded blocks, single
  // quotes, the "..." fence, key-less lines and a description that is a list and so reads as
  // empty.
  const std::string headers[] = {
      "---\nname: plain\ndescription: text\n---\nbody\n",
      "\xEF\xBB\xBF---\r\nname: \"q\\tx\"\r\ndescription: |\r\n  a\r\n\r\n  b\r\n---\r\nbody\r\n",
      "---\nname: 'it''s'\ndescription: >-\n  folded\n  text\nmeta:\n  k: v\n# c\n- item\n---\n",
      "---\nlicense: MIT\nname: x # c\nallowed-tools:\n  - Read\n  - Write\n...\n\nbody\n",
      "---\nname:\n  next line\ndescription:\n  - list\nversion: 1.0\n---\n",
  };
  // Pairs of name and description, many of which would read as something else if written bare.
  // With five headers and ten pairs the inner loop runs 50 times.
  const std::pair<std::string, std::string> values[] = {
      {"yes", "a: b"},
      {"#x", "- item"},
      {"'q'", "\"dq\" and \\ back"},
      {"multi\nline", "tab\there\r\nand crlf"},
      {"0x10", "1e3"},
      {"|pipe", ">fold"},
      {"\xED\x95\x9C\xEA\xB8\x80 \xC3\xBC", "x #y"},
      {"ctl\x01", "key:"},
      {"[a]", "{b}"},
      {"  padded  ", "\xC2\xA0nbsp"},
  };
  for (const auto& text : headers) {
    auto first = Parse(text);
    ASSERT_TRUE(first) << text;
    // The document as it was, written back with its own values.
    auto same = Parse(Render(&*first, first->name, first->description, first->body));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->name, first->name);
    EXPECT_EQ(same->description, first->description);
    EXPECT_EQ(same->body, first->body);
    for (const auto& [name, description] : values) {
      SCOPED_TRACE(text + " / " + name);
      auto again = Parse(Render(&*first, name, description, "the body"));
      ASSERT_TRUE(again);
      // Render keeps outer blanks inside the quotes and Parse trims them, so "  padded  " is
      // expected back as "padded".
      EXPECT_EQ(again->name, std::string(base::TrimSpace(name)));
      EXPECT_EQ(again->description, std::string(base::TrimSpace(description)));
      EXPECT_EQ(again->body, "the body");
      // The entries for name and description are left out because their raw text is meant to
      // change. Comments and list items have an empty key, so they stay in the comparison.
      std::vector<entry> kept_before;
      std::vector<entry> kept_after;
      for (const auto& e : first->entries) {
        if (e.key != "name" && e.key != "description") kept_before.push_back(e);
      }
      for (const auto& e : again->entries) {
        if (e.key != "name" && e.key != "description") kept_after.push_back(e);
      }
      // Equal sizes are required first, since one index walks both lists.
      ASSERT_EQ(kept_after.size(), kept_before.size());
      for (std::size_t i = 0; i < kept_before.size(); ++i) {
        EXPECT_EQ(kept_after[i].key, kept_before[i].key);
        EXPECT_EQ(kept_after[i].raw, kept_before[i].raw);
      }
    }
  }
}

}  // namespace
}  // namespace dovrik::skills
