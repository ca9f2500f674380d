// Broken Word and PowerPoint files must read or fail with a message, never crash: parts cut,
// spliced and salted with hostile pieces, and archives with flipped bytes, all checked under the
// sanitizers.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "docgen/document.h"
#include "docgen/reader.h"
#include "docgen/reader_test_util.h"
#include "docgen/writer.h"
#include "docgen/zip_test_util.h"

namespace dovrik::docgen {
namespace {

// Damages s with one to four random edits: a cut, a piece of salt, a copy of another stretch of
// itself, or a truncation. The same seed gives the same edits under one standard library, so a
// failing round can be repeated.
std::string Mutate(std::string s, std::mt19937& rng) {
  // Mixes unbalanced tags, character references that XML forbids, numbers at or just past the
  // 32-bit and 64-bit limits, and a byte that never occurs in UTF-8.
  static const std::vector<std::string> salt = {
      "<w:p>",
      "</w:p>",
      "<w:tbl>",
      "<w:tc>",
      "<w:sdt><w:sdtContent>",
      "</w:r>",
      "<w:r><w:t>x</w:t></w:r>",
      "<w:numPr><w:ilvl w:val=\"2147483647\"/><w:numId w:val=\"-9223372036854775808\"/></w:numPr>",
      "<w:gridSpan w:val=\"2147483648\"/>",
      "<w:vMerge/>",
      "&",
      "&#0;",
      "&#x110000;",
      "<!DOCTYPE x>",
      "\xff",
      "<m:oMath><m:f><m:num>",
      "<mc:AlternateContent><mc:Choice>",
      "<w:footnoteReference w:id=\"1\"/>",
      "<w:sym w:char=\"FFFFFFFFF\"/>",
      "\"",
      "'",
      "<?",
      "]]>",
      "<![CDATA["};
  std::uniform_int_distribution<int> what(0, 3);
  // A truncation at 0 empties s. The loop must then stop, because the modulo below needs a size
  // above zero.
  for (int n = 1 + static_cast<int>(rng() % 4); n > 0 && !s.empty(); --n) {
    const std::size_t at = rng() % s.size();
    switch (what(rng)) {
      case 0:
        s.erase(at, rng() % 64);
        break;
      case 1:
        s.insert(at, salt[rng() % salt.size()]);
        break;
      case 2:
        s.insert(at, s.substr(rng() % s.size(), rng() % 256));
        break;
      default:
        s.resize(at);
        break;
    }
  }
  return s;
}

// Each of the 400 rounds tries two inputs: the package zipped anew with one damaged part, so that
// the damage gets past the archive layer to the XML, and the written archive with some bytes
// overwritten. A refusal must carry a message.
void MutateEach(const std::string& written, base::Result<Document> (*read)(std::string_view),
                unsigned seed) {
  const auto entries = testing::Unzip(written);
  ASSERT_FALSE(entries.empty());
  std::mt19937 rng(seed);
  int ok = 0;
  for (int i = 0; i < 400; ++i) {
    std::vector<part> parts;
    const std::size_t victim = rng() % entries.size();
    for (std::size_t k = 0; k < entries.size(); ++k) {
      parts.push_back(
          {entries[k].name, k == victim ? Mutate(entries[k].body, rng) : entries[k].body});
    }
    auto z = buildZip(parts);
    ASSERT_TRUE(z.has_value());
    auto d = read(*z);
    if (d) {
      ++ok;
      (void)d->Markdown();
    } else {
      EXPECT_FALSE(d.error().message().empty());
    }
    // The archive itself with a few bytes changed.
    std::string flipped = written;
    // Positions may repeat and a new byte may equal the old one, so fewer than four can change.
    for (int n = 0; n < 4; ++n) flipped[rng() % flipped.size()] = static_cast<char>(rng());
    auto f = read(flipped);
    if (!f) {
      EXPECT_FALSE(f.error().message().empty());
    }
  }
  // Counts the rebuilt packages alone. Without this check the test would also pass if the reader
  // refused everything.
  EXPECT_GT(ok, 0);
}

TEST(ReaderRobustness, MutatedDecks) {
  const Document src = Parse(
      "# Deck\n\n## One\n\n- a\n  - b\n\n1. x\n2. y\n\n## Two\n\n| x | y |\n|---|---|\n| 1 | 2 "
      "|\n\n"
      "```\ncode\n```\n",
      "");
  auto written = WritePPTX(src);
  ASSERT_TRUE(written.has_value());
  MutateEach(*written, ReadPPTX, 1215);
}

TEST(ReaderRobustness, MutatedWordFiles) {
  const Document src = Parse(
      "# Title\n\nText with **bold** and a [link](https://example.com).\n\n- a\n  - b\n\n1. "
      "one\n2. two\n\n"
      "| x | y |\n|---|---|\n| 1 | 2 |\n\n```\ncode\n```\n",
      "");
  auto written = WriteDOCX(src);
  ASSERT_TRUE(written.has_value());
  MutateEach(*written, ReadDOCX, 1214);
}

}  // namespace
}  // namespace dovrik::docgen
