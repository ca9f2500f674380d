/*
 * Checks the zip writer and the DOCX output built from Markdown by reading the results back.
 * Archives are made in memory, then unpacked with a test helper, so names, order and bodies are
 * compared with what went in. The same content is fed by different routes, whole, in pieces or
 * compressed on another thread, and must come out equal. Wrong call orders and sizes beyond the
 * format's limits must give errors.
 */
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "docgen/document.h"
#include "docgen/packagewriter.h"
#include "docgen/writer.h"
#include "docgen/zip_test_util.h"

namespace dovrik::docgen {
namespace {

TEST(ZipWriter, PiecesMakeTheSameEntryAsAWhole) {
  std::string big;
  // The numbers vary the lines. About 25,000 rounds are needed, so i * 7919 stays near 200 million
  // and fits an int.
  for (int i = 0; big.size() < 300000; ++i)
    big += "line " + std::to_string(i * 7919 % 1000003) + "\n";
  ZipWriter w;
  ASSERT_TRUE(w.Add("whole.txt", big));
  ASSERT_TRUE(w.Begin("pieces.txt"));
  // The last piece may be shorter than 1000 bytes: substr stops at the end of the string.
  for (std::size_t at = 0; at < big.size(); at += 1000)
    ASSERT_TRUE(w.Write(std::string_view(big).substr(at, 1000)));
  ASSERT_TRUE(w.End());
  ASSERT_TRUE(w.Add("empty", ""));
  ASSERT_TRUE(w.Add("작은.xml", "<a/>"));
  auto bytes = w.Finish();
  ASSERT_TRUE(bytes.has_value());
  const auto entries = testing::Unzip(*bytes);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].body, big);
  EXPECT_EQ(entries[1].body, big);
  EXPECT_EQ(entries[2].name, "empty");
  EXPECT_EQ(entries[2].body, "");
  EXPECT_EQ(entries[3].name, "작은.xml");
  EXPECT_EQ(entries[3].body, "<a/>");
  // The archive holds big twice and must still be smaller than one copy.
  EXPECT_LT(bytes->size(), big.size());  // compressed
}

// Parts compressed ahead (on another thread) and a small part written again and again, which is
// compressed once, give the same archive as parts added whole, and every entry reads back.
TEST(ZipWriter, PartsCompressedAheadAndRepeatedPartsReadBack) {
  std::string big;
  for (int i = 0; big.size() < 100000; ++i)
    big += "<p n=\"" + std::to_string(i * 31 % 977) + "\"/>";
  const std::string rels = "<Relationships><Relationship Id=\"rId1\"/></Relationships>";
  const std::vector<std::string> names = {"a.xml", "b.xml", "c.xml"};

  ZipWriter whole;
  for (const std::string& name : names) {
    // Appending the name makes each body different, so entries with swapped bodies would fail the
    // read-back below.
    ASSERT_TRUE(whole.Add(name, big + name));
    ASSERT_TRUE(whole.Add(name + ".rels", rels));
  }
  auto expected = whole.Finish();
  ASSERT_TRUE(expected.has_value());

  std::vector<compressedPart> ahead;
  std::thread worker([&] {
    Deflater deflater;
    for (const std::string& name : names) ahead.push_back(*deflater.Part(name, big + name));
  });
  // Only the worker touches ahead until this join; the vector has no lock, so reading it earlier
  // would be a data race.
  worker.join();
  ASSERT_EQ(ahead.size(), names.size());
  ZipWriter w;
  for (const compressedPart& p : ahead) {
    ASSERT_TRUE(w.AddCompressed(p));
    ASSERT_TRUE(w.Add(p.name + ".rels", rels));
  }
  auto bytes = w.Finish();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, *expected);

  const auto entries = testing::Unzip(*bytes);
  ASSERT_EQ(entries.size(), 6u);
  // Each name gave two entries, the part and then its .rels: b.xml, at i = 1, is entry 2 and
  // b.xml.rels entry 3.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(entries[2 * i].name, names[i]);
    EXPECT_EQ(entries[2 * i].body, big + names[i]);
    EXPECT_EQ(entries[2 * i + 1].name, names[i] + ".rels");
    EXPECT_EQ(entries[2 * i + 1].body, rels);
  }
}

TEST(ZipWriter, MisuseFailsAndStaysFailed) {
  {
    // Each case takes a fresh writer, because a failure sticks to the one it happened in.
    ZipWriter w;
    EXPECT_FALSE(w.Write("x"));
    EXPECT_FALSE(w.Add("a", "b"));  // a failed writer writes nothing more
    EXPECT_FALSE(w.Finish());
  }
  {
    ZipWriter w;
    ASSERT_TRUE(w.Begin("a"));
    EXPECT_FALSE(w.Begin("b"));
  }
  {
    ZipWriter w;
    ASSERT_TRUE(w.Begin("a"));
    auto done = w.Finish();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "build zip: a is still open");
  }
  {
    ZipWriter w;
    // Zip stores a name's length in 16 bits, so 65535 bytes is the most and 70000 cannot be
    // written.
    EXPECT_FALSE(w.Add(std::string(70000, 'n'), ""));
  }
}

// The end record counts entries in 16 bits: one more would wrap the count and corrupt the archive.
TEST(ZipWriter, EntryCountIsCapped) {
  ZipWriter w;
  for (int i = 0; i < 0xFFFF; ++i) ASSERT_TRUE(w.Add(std::to_string(i), "")) << i;
  auto over = w.Add("one-too-many", "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "build zip: too many entries");
}

TEST(buildZip, EmptyListIsAnEmptyArchive) {
  auto bytes = buildZip({});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 22u);  // the end record alone
  EXPECT_TRUE(testing::Unzip(*bytes).empty());
}

// A long document: its main part is whole and valid.
TEST(WriteDOCX, LongDocumentIsWholeAndValid) {
  std::string md;
  // The blank line after each sentence keeps the paragraphs apart; with a single line break they
  // would join into one.
  for (int i = 0; i < 3000; ++i)
    md += "Paragraph number " + std::to_string(i) + " with <markup> & text.\n\n";
  auto bytes = WriteDOCX(Parse(md, ""));
  ASSERT_TRUE(bytes.has_value());
  const auto entries = testing::Unzip(*bytes);
  const std::string* xml = testing::Find(entries, "word/document.xml");
  ASSERT_NE(xml, nullptr);
  EXPECT_GT(xml->size(), 64u * 1024 * 3);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml->c_str()));
  auto paras = doc.child("w:document").child("w:body").select_nodes("w:p");
  ASSERT_EQ(paras.size(), 3000u);
  // Index 2999 is the last paragraph. Its markup characters must come back as text, all within the
  // first run's text node.
  EXPECT_STREQ(paras[2999].node().select_node("w:r/w:t").node().text().get(),
               "Paragraph number 2999 with <markup> & text.");
}

}  // namespace
}  // namespace dovrik::docgen
