/*
 * Checks parsing and verification against signatures made on the spot by a test signer. Cases
 * start from one good signature file and change a single part of it, so that each refusal can be
 * traced to one check. Altered but well-formed signatures must parse and then fail in verification
 * with a particular message; malformed ones must already fail in parsing. The last test repeats
 * the check on files, in both signature forms.
 */
#include "updater/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "testkit/files.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"
#include "updater/testkit.h"

namespace dovrik::ui::update {
namespace {

using testkit::HasErrorSubstr;
using testkit::IsOk;

// Differs from the signer's default seed. The key id stays the same, so the refusal comes from the
// signature and not from the id.
constexpr std::string_view kOtherSeed =
    "1111111111111111111111111111111111111111111111111111111111111111";

// Replaces the Base64 line `index` (0-based) of a signature file.
std::string WithLine(const std::string& sig, int index, const std::string& line) {
  // Collects lines that end in a line break; text after the last one would be dropped. The index
  // is not checked and must name an existing line.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = sig.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(sig.substr(start, nl - start));
  }
  lines[static_cast<std::size_t>(index)] = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Minisign, VerifiesAndRefuses) {
  auto key = ParsePublicKey(TestPublicKey());
  ASSERT_THAT(key, IsOk());
  const std::string message = "release bytes\x00\xff with a NUL";
  const std::string good = SignForTest(message);
  // The signed head, flipped in its last byte (the signature's).
  auto head = base::Base64DecodeStrict(good.substr(good.find('\n') + 1, 100));
  // The 100 characters cut out above are the whole line: 74 bytes make 25 groups of 4. The last
  // byte belongs to the signature, so the key id still matches.
  std::string bad_head = *head;
  bad_head.back() ^= 1;
  std::string other_id = *head;
  // Bytes 0 and 1 are the algorithm letters, so byte 2 is the first of the key id.
  other_id[2] ^= 1;

  // Relabelling "ED" as "Ed" sets a signature made over the digest against the message itself,
  // which must fail. With a changed trusted comment the main signature still holds, so only the
  // global signature can catch it.
  struct Case {
    const char* name;
    std::string message, sig, want;  // empty want: verifies
  } cases[] = {
      {.name = "prehashed", .message = message, .sig = good, .want = ""},
      {.name = "whole message", .message = message, .sig = SignForTest(message, false), .want = ""},
      {.name = "tampered message", .message = message + "!", .sig = good, .want = "공개키와 맞지"},
      {.name = "form changed to whole message",
       .message = message,
       .sig = WithLine(good, 1, base::Base64Encode("Ed" + head->substr(2))),
       .want = "공개키와 맞지"},
      {.name = "other secret key",
       .message = message,
       .sig = SignForTest(message, true, "timestamp:0\tfile:test", kOtherSeed),
       .want = "공개키와 맞지"},
      {.name = "flipped signature",
       .message = message,
       .sig = WithLine(good, 1, base::Base64Encode(bad_head)),
       .want = "공개키와 맞지"},
      {.name = "other key id",
       .message = message,
       .sig = WithLine(good, 1, base::Base64Encode(other_id)),
       .want = "다른 키"},
      {.name = "trusted comment changed",
       .message = message,
       .sig = WithLine(good, 2, "trusted comment: timestamp:1\tfile:test"),
       .want = "신뢰 주석"},
  };
  for (const Case& c : cases) {
    auto sig = ParseSignature(c.sig);
    // Every case has to parse, which leaves the refusal to VerifyBytes.
    ASSERT_THAT(sig, IsOk()) << c.name;
    auto got = VerifyBytes(*key, *sig, c.message);
    if (c.want.empty()) {
      EXPECT_THAT(got, IsOk()) << c.name;
    } else {
      EXPECT_THAT(got, HasErrorSubstr(c.want)) << c.name;
    }
  }
}

TEST(Minisign, MalformedSignaturesAndKeys) {
  const std::string good = SignForTest("x");
  // Searching back from size - 2 skips the final line break, so the first cut leaves three lines.
  // "XX" plus 72 bytes has the right length of 74 and fails on its algorithm alone; 63 bytes is
  // one short of a signature; 5000 extra characters exceed the 4096 limit.
  const std::string malformed[] = {
      "",
      good.substr(0, good.rfind('\n', good.size() - 2) + 1),  // no global signature
      WithLine(good, 0, "comment: missing prefix"),
      WithLine(good, 1, "not base64!"),
      WithLine(good, 1, base::Base64Encode("EDshort")),
      WithLine(good, 1, base::Base64Encode("XX" + std::string(72, 'a'))),
      WithLine(good, 3, base::Base64Encode(std::string(63, 'a'))),
      good + std::string(5000, 'a'),
  };
  for (const auto& text : malformed) EXPECT_FALSE(ParseSignature(text)) << text;
  // CRLF line ends, as a signature file edited elsewhere may have, are read alike.
  std::string crlf;
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_THAT(ParseSignature(crlf), IsOk());

  // Dropping 4 characters removes one whole Base64 group, so the rest still decodes but the
  // comment has lost its first 3 bytes and with them the required prefix.
  const std::string bad_keys[] = {
      "",
      std::string(TestPublicKey()).substr(4),
      base::Base64Encode("untrusted comment: k\nnot a key\n"),
      base::Base64Encode("no comment\nRWQYgiH/7roIjtwi6vOliqc0EIj5/U6ggCA6SXZ+kvFFqq7PMcmhLmk2\n"),
  };
  for (const auto& k : bad_keys) EXPECT_FALSE(ParsePublicKey(k)) << k;
  EXPECT_EQ(TestPublicKey().size(), 152u);
}

TEST(Minisign, VerifiesFilesInBothForms) {
  testkit::TempDir dir;
  // Larger than the 65536-byte read buffer, so the digest has to be built up over several reads.
  const std::string bytes(300000, 'z');
  auto file = dir.path / "pkg.zip";
  ASSERT_TRUE(testkit::WriteFile(file, bytes));
  auto key = ParsePublicKey(TestPublicKey());
  for (bool prehashed : {true, false}) {
    auto sig = ParseSignature(SignForTest(bytes, prehashed));
    ASSERT_THAT(sig, IsOk());
    EXPECT_THAT(VerifyFile(*key, *sig, file), IsOk()) << prehashed;
    auto other = dir.path / "tampered.zip";
    // Same length with one changed last byte, so neither a size check nor a partly read file could
    // explain the result.
    ASSERT_TRUE(testkit::WriteFile(other, bytes.substr(0, bytes.size() - 1) + "y"));
    EXPECT_THAT(VerifyFile(*key, *sig, other), HasErrorSubstr("공개키와 맞지")) << prehashed;
    EXPECT_FALSE(VerifyFile(*key, *sig, dir.path / "missing.zip"));
  }
}

}  // namespace
}  // namespace dovrik::ui::update
