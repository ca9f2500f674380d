// Package access: part lookup and caps, the encoding step, relationships, the main part and the
// slide order; and the strict XML reader on hostile input.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docgen/opc_package.h"
#include "docgen/packagewriter.h"
#include "docgen/pptx_test_util.h"
#include "docgen/reader.h"
#include "docgen/reader_test_util.h"
#include "docgen/xml_reader.h"

namespace dovrik::docgen {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Rels;

// Zips the parts and opens the archive, with the bytes left in keep: Package does not copy them,
// so keep must outlive the returned package and must not be reassigned while it is in use. A
// failed build or open gives nullptr after a recorded failure, and the caller has to stop there
// itself, as most tests do with ASSERT_NE.
std::unique_ptr<Package> Open(const std::vector<part>& parts, std::string& keep) {
  auto z = buildZip(parts);
  EXPECT_TRUE(z.has_value());
  keep = z ? *z : std::string();
  auto p = Package::Open(keep);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return p ? std::move(*p) : nullptr;
}

// The same archive bytes go through both loops, so the extension alone decides the outcome: case
// makes no difference for .docx, and a refused extension fails although the bytes would read.
TEST(ReadDocument, PicksTheReaderByExtension) {
  testing::DocxBuilder b;
  b.body = testing::P("hello");
  const std::string docx = b.Build();
  for (const char* ext : {".docx", ".DOCX", ".Docx"}) {
    auto d = ReadDocument(docx, ext);
    ASSERT_TRUE(d.has_value()) << ext;
    EXPECT_EQ(d->Markdown(), "hello\n");
  }
  // The message repeats the extension exactly as passed, so ".XLSX" keeps its capitals and the
  // empty extension leaves two spaces in a row after "of".
  for (const char* ext : {".doc", ".xlsx", "", ".XLSX"}) {
    auto d = ReadDocument(docx, ext);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), fmt::format("preview of {} is not supported", ext));
  }
}

// Walks the failures in the order a reading meets them: bytes that are no archive, an archive
// without the main part, a main part under a differently cased name, and a main part whose XML
// does not read.
TEST(ReadDOCX, PackageErrors) {
  auto notzip = ReadDOCX("plain text, not an archive");
  ASSERT_FALSE(notzip.has_value());
  EXPECT_THAT(notzip.error().message(), HasSubstr("not a .docx package: "));

  // A valid archive with no relationships at all: the main part is then looked for under its fixed
  // name, which is the name the error gives.
  auto nodoc = buildZip({{"other.xml", "<a/>"}});
  auto missing = ReadDOCX(*nodoc);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing part word/document.xml");

  // The name is matched byte for byte.
  auto upper = buildZip({{"Word/Document.xml", "<w:document/>"}});
  auto cased = ReadDOCX(*upper);
  ASSERT_FALSE(cased.has_value());
  EXPECT_EQ(cased.error().message(), "missing part word/document.xml");

  // Broken body XML names the part.
  auto broken = buildZip({{"word/document.xml", "<w:document><w:body><w:p></w:body>"}});
  // The paragraph is still open when the body's end tag arrives. Unlike the missing-part message,
  // this one gives the part's name without its folder.
  auto bad = ReadDOCX(*broken);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("document.xml: xml: "));
}

// The cap is inclusive: 32u << 20 is 33554432 bytes, which reads, and one byte more is refused.
// Both parts together stay far below the 256MB budget, so the refusal can come from the cap alone.
TEST(Package, PartSizeCap) {
  std::string keep;
  const std::string exact(kMaxPartSize, ' ');
  const std::string over(kMaxPartSize + 1, ' ');
  auto pkg = Open({{"exact.xml", exact}, {"over.xml", over}}, keep);
  ASSERT_NE(pkg, nullptr);
  auto a = pkg->ReadRaw("exact.xml");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), kMaxPartSize);
  auto b = pkg->ReadRaw("over.xml");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "over.xml is over the 32MB this reads");
}

TEST(Package, InflateBudgetBoundsRepeatedReads) {
  // One part that inflates to nearly the cap, listed as many headers: the package stops reading
  // once its budget is spent instead of inflating it again and again.
  std::string keep;
  // Each read costs 33554416 bytes. Eight of them make 268435328, which leaves 128 of the
  // 268435456 in the budget, so the ninth read is the one refused.
  const std::string big(kMaxPartSize - 16, ' ');
  auto pkg = Open({{"big.xml", big}}, keep);
  ASSERT_NE(pkg, nullptr);
  int read = 0;
  base::Error last;
  // The fixed count ends the loop even if no read is ever refused; read would then be 32 and the
  // comparison below would fail instead of the test running on.
  for (int i = 0; i < 32; ++i) {
    auto r = pkg->ReadRaw("big.xml");
    if (!r) {
      last = r.error();
      break;
    }
    ++read;
  }
  // The division rounds down to 8, the number of whole reads that fit in the budget.
  EXPECT_EQ(read, static_cast<int>(kMaxInflatedPerPackage / (kMaxPartSize - 16)));
  EXPECT_THAT(last.message(), HasSubstr("big.xml: the package inflates to more than 256MB"));

  // Through the reader: a document whose header list names that part many times still reads,
  // and says which parts the spent budget left unread: a later small header and the footer,
  // whose list was read before the budget ran out.
  testing::DocxBuilder d;
  d.body = testing::P("body");
  // The padding stands between the paragraph and the end tag, so the part is still well-formed
  // XML. 64 bytes are held back and the end tag takes 8 of them, so each header inflates to the
  // cap less 56 bytes and passes the size check for a single part.
  std::string header = fmt::format("<w:hdr {}>{}", testing::kWNS, testing::P("top"));
  header += std::string(kMaxPartSize - 64 - header.size(), ' ') + "</w:hdr>";
  // Forty relationships alternate between two parts, so each part is asked for again and again,
  // and the cost grows with the relationships rather than with the parts in the archive.
  for (int i = 0; i < 40; ++i)
    d.rels.emplace_back(fmt::format("h{}", i), "header", fmt::format("header{}.xml", i % 2));
  d.rels.emplace_back("late", "header", "headerz.xml");
  d.rels.emplace_back("foot", "footer", "footer1.xml");
  d.extra = {
      {"word/header0.xml", header},
      {"word/header1.xml", header},
      {"word/headerz.xml", fmt::format("<w:hdr {}>{}</w:hdr>", testing::kWNS, testing::P("late"))},
      {"word/footer1.xml", fmt::format("<w:ftr {}>{}</w:ftr>", testing::kWNS, testing::P("end"))}};
  auto doc = ReadDOCX(d.Build());
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // The repeated header text shows once, and each refused part is named once however often it was
  // asked for. The small late header and the footer are refused as well, because a spent budget
  // fails later reads whatever their size. The mark comes last, after the body.
  EXPECT_THAT(testing::DumpBlocks(*doc),
              ElementsAre("p '(머리글) ' 'top'", "p 'body'",
                          "p '(읽지 못한 부분) ' 'the package inflates to more than 256MB: "
                          "word/header0.xml, word/header1.xml, word/headerz.xml, "
                          "word/footer1.xml'"));
}

TEST(Package, DeckCutShortByTheBudgetIsMarked) {
  // Every slide's notes are one part that inflates to nearly the cap (and is not XML, so only
  // the inflating costs): the slides past the budget are marked, and so is the end.
  testing::PptxBuilder b;
  // Counting from 1 keeps the titles in step with the slide part names, so 'S8' belongs to
  // slide8.xml.
  for (int i = 1; i <= 10; ++i) {
    b.slides.push_back(
        testing::SpTree(testing::Sp({.ph = "title"}, testing::APara(fmt::format("S{}", i)))));
  }
  b.slide_rels = {{"N", "notesSlide", "../notesSlides/big.xml"}};
  // The part is 33488897 bytes long. Eight reads of it leave 524280 bytes of the budget, ample for
  // the small slide parts, so slide 8 still shows its title; a ninth read of the notes no longer
  // fits.
  b.extra = {{"ppt/notesSlides/big.xml", "x" + std::string(kMaxPartSize - (64 << 10), ' ')}};
  auto deck = ReadPPTX(b.Build());
  ASSERT_TRUE(deck.has_value()) << deck.error().message();
  const auto blocks = testing::DumpBlocks(*deck);
  ASSERT_FALSE(blocks.empty());
  EXPECT_THAT(blocks, ::testing::Contains("h2 'S8'"));
  EXPECT_THAT(blocks, ::testing::Contains("p '(읽지 못한 슬라이드) ' "
                                          "'ppt/slides/slide10.xml: the package inflates to more "
                                          "than 256MB'"));
  // Refused parts are listed in the order of their first refusal, so the notes part stands ahead
  // of the slides that failed after it. Only the start is compared, since the rest of the list
  // depends on which parts the reader asks for next.
  EXPECT_THAT(blocks.back(), ::testing::StartsWith(
                                 "p '(읽지 못한 부분) ' 'the package inflates to more than 256MB: "
                                 "ppt/notesSlides/big.xml, "));
}

TEST(Package, ArchiveErrorsNameThePart) {
  // A stored checksum that does not match the entry: the reader's error says which part.
  testing::DocxBuilder d;
  d.body = testing::P("body");
  std::string z = d.Build();
  const std::string name = "word/document.xml";
  // The central directory record (signature 50 4B 01 02) whose name is the main part.
  std::size_t at = 0;
  // Each entry has its own directory record, so the search steps from signature to signature until
  // the name matches. Moving on by one byte keeps find from returning the same record for ever.
  for (;;) {
    at = z.find("PK\x01\x02", at);
    ASSERT_NE(at, std::string::npos);
    // The fixed fields of a directory record take 46 bytes and the name follows them directly.
    if (z.compare(at + 46, name.size(), name) == 0) break;
    ++at;
  }
  // An exclusive or with a nonzero value changes the byte whatever it held, so the checksum is
  // sure to differ. The copy in the entry's local header stays correct, which shows that the
  // reader checks against the directory.
  z[at + 16] = static_cast<char>(z[at + 16] ^ 0x5A);  // first byte of its CRC-32
  auto doc = ReadDOCX(z);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(), "word/document.xml: CRC error");
}

// The texts are std::string rather than C strings because the UTF-16 cases contain zero bytes,
// which would end a C string early.
struct EncodingCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(Encoding, DecodeXMLPart) {
  using namespace std::string_literals;
  // The s suffix keeps embedded zero bytes. Some literals are split after a hex escape because a
  // following "a" would be taken as another hex digit, and \x31 and \x36 stand for "1" and "6"
  // because a digit straight after \0 would join an octal escape. In the surrogate pair, D83D DE00
  // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The last case must be relabelled after
  // conversion, since the XML reader refuses a declared UTF-16.
  const std::vector<EncodingCase> cases = {
      {.name = "BOM big-endian", .in = "\xFE\xFF\0<\0a\0/\0>"s, .want = "<a/>"},
      {.name = "BOM little-endian", .in = "\xFF\xFE<\0a\0/\0>\0"s, .want = "<a/>"},
      {.name = "UTF-8 BOM", .in = "\xEF\xBB\xBF<a/>", .want = "<a/>"},
      {.name = "little-endian without mark", .in = "<\0?\0x\0"s, .want = "<?x"},
      {.name = "big-endian without mark", .in = "\0<\0?\0x"s, .want = "<?x"},
      {.name = "three bytes are never UTF-16", .in = "<\0a"s, .want = "<\0a"s},
      {.name = "odd last byte dropped",
       .in = "\xFF\xFE"
             "a\0b"s,
       .want = "a"},
      {.name = "lone surrogate",
       .in = "\xFF\xFE\x00\xD8"
             "a\0"s,
       .want = "\xEF\xBF\xBD"
               "a"},
      {.name = "surrogate pair", .in = "\xFF\xFE\x3D\xD8\x00\xDE"s, .want = "\xF0\x9F\x98\x80"},
      {.name = "windows-1252 declaration over UTF-8",
       .in = "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>한</a>",
       .want = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>한</a>"},
      {.name = "declaration over bytes that are not UTF-8",
       .in = "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\xE9</a>",
       .want = "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\xE9</a>"},
      {.name = "utf-8 in any case stays",
       .in = "<?xml version='1.0' encoding='Utf-8'?><a/>",
       .want = "<?xml version='1.0' encoding='Utf-8'?><a/>"},
      {.name = "mixed quotes",
       .in = "<?xml encoding = \"latin1'?><a/>",
       .want = "<?xml encoding = \"UTF-8'?><a/>"},
      {.name = "declaration end past 200 bytes",
       .in = "<?xml encoding=\"latin1\"" + std::string(200, ' ') + "?><a/>",
       .want = "<?xml encoding=\"latin1\"" + std::string(200, ' ') + "?><a/>"},
      {.name = "UTF-16 declaring UTF-16",
       .in =
           "\xFF\xFE<\0?\0x\0m\0l\0 \0e\0n\0c\0o\0d\0i\0n\0g\0=\0'\0U\0T\0F\0-\0\x31\0\x36\0'\0?\0>\0"s,
       .want = "<?xml encoding='UTF-8'?>"},
  };
  for (const EncodingCase& c : cases) EXPECT_EQ(decodeXMLPart(c.in), c.want) << c.name;
}

// One list covers the resolving rules. A leading slash starts at the package root, other targets
// start at the base folder, and "../" is folded away. The kind is the last segment of the type,
// with trailing slashes ignored; an empty type gives "." and one made only of slashes gives "/".
// The external target and the entry without an id are left out.
TEST(Relationships, ResolveAndFilter) {
  std::string keep;
  const std::string rels =
      "<Relationships>"
      "<Relationship Id=\"a\" Type=\"http://x/officeDocument\" Target=\"/word/document.xml\"/>"
      "<Relationship Id=\"b\" Type=\"http://x/chart/\" Target=\"../charts/chart1.xml\"/>"
      "<Relationship Id=\"c\" Type=\"http://x/hyperlink\" Target=\" https://example.com/ \" "
      "TargetMode=\"EXTERNAL\"/>"
      "<Relationship Id=\"d\" Type=\"\" Target=\"/\"/>"
      "<Relationship Id=\"e\" Type=\"///\" Target=\"media/image1.png\"/>"
      "<Relationship Id=\"\" Type=\"x/styles\" Target=\"styles.xml\"/>"
      "<Relationship Id=\"f\" Type=\"x/hyperlink\" Target=\"internal.xml\"/>"
      "<Relationship Id=\"b\" Type=\"x/styles\" Target=\"later.xml\"/>"
      "</Relationships>";
  auto pkg = Open({{"ppt/slides/_rels/slide1.xml.rels", rels}}, keep);
  ASSERT_NE(pkg, nullptr);
  std::vector<std::string> got;
  for (const relEntry& e : packageRels(*pkg, "ppt/slides/_rels/slide1.xml.rels", "ppt/slides")) {
    got.push_back(e.id + " " + e.kind + " " + e.name);
  }
  // Both entries with id "b" stay in the list, in file order, so a caller that needs one target
  // per id has to settle the duplicate.
  EXPECT_THAT(got,
              ElementsAre("a officeDocument word/document.xml", "b chart ppt/charts/chart1.xml",
                          "d . ", "e / ppt/slides/media/image1.png",
                          "f hyperlink ppt/slides/internal.xml", "b styles ppt/slides/later.xml"));
  // In the map the later duplicate wins: "b" is no longer the chart but later.xml.
  auto targets = relTargets(*pkg, "ppt/slides/_rels/slide1.xml.rels", "ppt/slides");
  EXPECT_EQ(targets["b"], "ppt/slides/later.xml");
  // Only the external link counts. "f" is also of the hyperlink kind but points inside the
  // package. TargetMode matches in any case, and the white space around the address is trimmed.
  auto links = hyperlinkTargets(*pkg, "ppt/slides/_rels/slide1.xml.rels");
  EXPECT_EQ(links.size(), 1u);
  EXPECT_EQ(links["c"], "https://example.com/");
  // A missing relationships part reads as an empty list, not as an error, as a part without
  // relationships need not have one.
  EXPECT_TRUE(packageRels(*pkg, "missing.rels", "").empty());
  EXPECT_EQ(partRels("word/document.xml"), "word/_rels/document.xml.rels");
  EXPECT_EQ(partRels("document.xml"), "_rels/document.xml.rels");
}

// A declared main part is used only when the archive holds it. Here the relationship names
// word/missing.xml, so the fixed name is taken, and the folder and relationships part follow from
// the name finally chosen.
TEST(Relationships, MainDocumentFallsBackToTheFixedName) {
  std::string keep;
  auto pkg = Open({{"_rels/.rels", Rels({{"r", "officeDocument", "word/missing.xml"}})},
                   {"word/document.xml", "<x/>"}},
                  keep);
  ASSERT_NE(pkg, nullptr);
  const docxParts d = mainDocument(*pkg);
  EXPECT_EQ(d.main, "word/document.xml");
  EXPECT_EQ(d.dir, "word");
  EXPECT_EQ(d.rels, "word/_rels/document.xml.rels");

  // The first package still reads from keep, so the second archive needs a buffer of its own.
  std::string keep2;
  auto alt = Open(
      {{"_rels/.rels", Rels({{"r", "officeDocument", "/doc.xml"}})}, {"doc.xml", "<x/>"}}, keep2);
  const docxParts a = mainDocument(*alt);
  EXPECT_EQ(a.main, "doc.xml");
  EXPECT_EQ(a.dir, ".");
  // doc.xml has no relationships part, so the fallback name is used. It is joined to the folder
  // "." as it stands, without cleaning the path.
  EXPECT_EQ(a.related("styles", "styles.xml"), "./styles.xml");
}

// The declared order goes before the numbers in the names: s3, s1, s2. The third entry names s1
// again, through another prefix and another relationships namespace, and the slide must still
// appear once.
TEST(SlideOrder, DeclaredThenNumbered) {
  const std::string pres =
      "<p:presentation xmlns:p=\"p\" xmlns:r=\"" + std::string(kRelNS) +
      "\"><p:sldIdLst><p:sldId id=\"1\" r:id=\"s3\"/><p:sldId id=\"2\" r:id=\"s1\"/>"
      "<p:sldId id=\"3\" xmlns:s=\"http://purl.oclc.org/ooxml/officeDocument/relationships\" "
      "s:id=\"s1\"/><p:sldId id=\"4\" r:id=\"s2\"/></p:sldIdLst></p:presentation>";
  std::string keep;
  auto pkg =
      Open({{"ppt/presentation.xml", pres},
            {"ppt/_rels/presentation.xml.rels", Rels({{"s1", "slide", "slides/slide1.xml"},
                                                      {"s2", "slide", "slides/slide2.xml"},
                                                      {"s3", "slide", "slides/slide3.xml"}})},
            {"ppt/slides/slide1.xml", "<x/>"},
            {"ppt/slides/slide2.xml", "<x/>"},
            {"ppt/slides/slide3.xml", "<x/>"}},
           keep);
  EXPECT_THAT(slideOrder(*pkg), ElementsAre("ppt/slides/slide3.xml", "ppt/slides/slide1.xml",
                                            "ppt/slides/slide2.xml"));

  std::string keep2;
  // Without a presentation part the order comes from the slide names, compared as numbers: 9 goes
  // before 10, where a comparison as text would put slide10 ahead of slide2. A name without a
  // number counts as 0 and comes first.
  auto scan = Open({{"ppt/slides/slide10.xml", "<x/>"},
                    {"ppt/slides/slide9.xml", "<x/>"},
                    {"ppt/slides/slide.xml", "<x/>"},
                    {"ppt/slides/slide2.xml", "<x/>"}},
                   keep2);
  EXPECT_THAT(slideOrder(*scan), ElementsAre("ppt/slides/slide.xml", "ppt/slides/slide2.xml",
                                             "ppt/slides/slide9.xml", "ppt/slides/slide10.xml"));
  EXPECT_EQ(slideNum("ppt/slides/slide12.xml"), 12);
  EXPECT_EQ(slideNum("cover.xml"), 0);
  // A number too large for 64 bits gives 0, the same as no number, instead of a wrapped value.
  EXPECT_EQ(slideNum("slide99999999999999999999.xml"), 0);
}

// Each text is read to its end or its first error; a case with no expected error must reach the
// end.
struct HostileXML {
  const char* name;
  std::string text;
  const char* error;  // substring of the error; nullptr when the text reads
};

// Pulls tokens until the end or the first error and returns that error's message, or an empty
// string when the whole text reads.
std::string ReadPackage(std::string_view text) {
  XMLReader x(text);
  for (;;) {
    auto t = x.Next();
    if (!t) return t.error().message();
    if (*t == XMLReader::Token::kEOF) return {};
  }
}

TEST(XMLReader, StrictAndBounded) {
  std::string deep;
  // The loop includes the bound itself, so it opens one element more than is allowed. None is
  // closed, so the nesting error has to come before the one for text that ends too early.
  for (std::size_t i = 0; i <= kMaxXMLNesting; ++i) deep += "<a>";
  const std::vector<HostileXML> cases = {
      {.name = "entity declarations are refused",
       .text = "<!DOCTYPE d [<!ENTITY x \"xxxxxxxx\"><!ENTITY y \"&x;&x;&x;\">]><d>&y;</d>",
       .error = "document type declarations are not read"},
      {.name = "external entity",
       .text = "<!DOCTYPE d SYSTEM \"file:///etc/passwd\"><d/>",
       .error = "document type declarations are not read"},
      {.name = "undeclared entity", .text = "<d>&nbsp;</d>", .error = "undefined entity &nbsp;"},
      {.name = "bad character reference",
       .text = "<d>&#0;</d>",
       .error = "invalid character reference"},
      {.name = "overflowing character reference",
       .text = "<d>&#99999999999;</d>",
       .error = "invalid character reference"},
      {.name = "mismatched end", .text = "<a><b></a>", .error = "unexpected end element"},
      {.name = "unclosed", .text = "<a><b/>", .error = "unexpected end of text"},
      {.name = "not UTF-8", .text = "<a>\xff</a>", .error = "not valid UTF-8"},
      {.name = "other encoding",
       .text = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>",
       .error = "encoding \"UTF-16\" is not read"},
      {.name = "nesting beyond the hard bound", .text = deep, .error = "nested more than 1024"},
      {.name = "predefined entities and references",
       .text = "<a x='&lt;&#x41;'>&amp;&#65;<![CDATA[<]]></a>",
       .error = nullptr},
  };
  for (const HostileXML& c : cases) {
    const std::string err = ReadPackage(c.text);
    if (c.error == nullptr) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_THAT(err, HasSubstr(c.error)) << c.name;
    }
  }
  // References, the line break and the CDATA section arrive as one text token, with "\r\n" turned
  // into a single "\n". References in the attribute value are resolved as well, while the "<"
  // inside CDATA is plain text.
  XMLReader x("<a x='&lt;&#x41;'>&amp;&#65;\r\n<![CDATA[<]]></a>");
  ASSERT_EQ(*x.Next(), XMLReader::Token::kStart);
  EXPECT_EQ(x.AttrValue("x"), "<A");
  ASSERT_EQ(*x.Next(), XMLReader::Token::kText);
  EXPECT_EQ(x.Text(), "&A\n<");
}

}  // namespace
}  // namespace dovrik::docgen
