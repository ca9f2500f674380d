// Any text at all must give packages whose every part is well-formed XML of characters XML can
// carry, and a Markdown rendering; checked over generated inputs full of Markdown syntax,
// control characters and broken UTF-8.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "base/utf8.h"
#include "docgen/document.h"
#include "docgen/writer.h"
#include "docgen/zip_test_util.h"
#include "testkit/result.h"

namespace dovrik::docgen {
namespace {

std::string RandomMarkdown(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "# ",
      "## ",
      "####### ",
      "- ",
      "  - ",
      "\t\t\t\t\t\t- ",
      "1. ",
      "12) ",
      "* ",
      "+ ",
      "|",
      "|---|",
      "| :-- | --: |",
      "| a | b |",
      "[^n]",
      "[^n]: ",
      "    > ",
      "```",
      "~~~",
      "---",
      "***",
      "**",
      "__",
      "*",
      "_",
      "`",
      "[",
      "](",
      ")",
      "!",
      "\n",
      "\n\n",
      "\r\n",
      "\r",
      " ",
      "text",
      "한글",
      "&amp;",
      "<",
      ">",
      "&",
      "'",
      "\"",
      "\x01",
      "\x0b",
      "\x1f",
      "\x7f",
      "\xc2\x85",
      "\xef\xbf\xbe",
      "\xff",
      "\xc3",
      "\xed\xa0\x80",
      "\xf0\x9f\x98\x80",
      std::string(1, '\0'),
  };
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> len(0, 300);
  std::string md;
  for (int n = len(rng); n > 0; --n) md += pieces[pick(rng)];
  return md;
}

// XML 1.0 characters only: valid UTF-8 without C0 controls other than tab, LF and CR, and
// without U+FFFE and U+FFFF.
bool CarriableXML(const std::string& s) {
  if (!base::ValidUTF8(s)) return false;
  if (s.find("\xef\xbf\xbe") != std::string::npos || s.find("\xef\xbf\xbf") != std::string::npos)
    return false;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
  }
  return true;
}

void CheckPackage(const base::Result<std::string>& bytes, const std::string& input) {
  ASSERT_THAT(bytes, testkit::IsOk());
  const auto entries = testing::Unzip(*bytes);
  ASSERT_GE(entries.size(), 6u);
  for (const auto& e : entries) {
    EXPECT_TRUE(CarriableXML(e.body)) << e.name << " from " << ::testing::PrintToString(input);
    pugi::xml_document x;
    EXPECT_TRUE(x.load_buffer(e.body.data(), e.body.size()))
        << e.name << " from " << ::testing::PrintToString(input);
  }
}

TEST(Robustness, AnyInputGivesWellFormedPackages) {
  std::mt19937 rng(20261214);
  for (int i = 0; i < 300; ++i) {
    const std::string md = RandomMarkdown(rng);
    const Document d = Parse(md, i % 3 == 0 ? md.substr(0, 20) : "");
    (void)d.Markdown();
    CheckPackage(WriteDOCX(d), md);
    CheckPackage(WritePPTX(d), md);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace dovrik::docgen
