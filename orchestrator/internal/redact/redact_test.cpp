#include "redact/redact.h"

#include <gtest/gtest.h>

namespace dovrik::redact {
namespace {

TEST(PrepareSecrets, Rules) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    std::size_t min_bytes = 1;
    bool trim = false;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {.name = "empties dropped, duplicates once, longest first",
       .list = {"ab", "", "abcd", "ab", "abc"},
       .want = {"abcd", "abc", "ab"}},
      {.name = "trimmed before the length is judged",
       .list = {"  short7 ", "abcdefgh", "\tspaced-secret\n"},
       .min_bytes = 8,
       .trim = true,
       .want = {"spaced-secret", "abcdefgh"}},
      {.name = "untrimmed keeps its blanks", .list = {" a "}, .want = {" a "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrepareSecrets(c.list, c.min_bytes, c.trim), c.want);
  }
}

TEST(Redact, EveryOccurrenceLongestFirst) {
  auto secrets = PrepareSecrets({"key", "key-and-more"});
  EXPECT_EQ(Redact("key-and-more key, key", secrets), "[가림] [가림], [가림]");
  EXPECT_EQ(Redact("key-and-more", secrets, "(redacted)"), "(redacted)");
  EXPECT_EQ(Redact("nothing", secrets), "nothing");
  // In the order given, a shorter secret first would leave the rest of the longer one showing.
  EXPECT_EQ(Redact("key-and-more", {"key", "key-and-more"}), "[가림]-and-more");
}

// A text that ends inside a known secret: from kMinCutSecret bytes on, the part that arrived is
// masked; a shorter one could be any word and stays.
TEST(RedactKept, ATextCutInsideASecretMasksThePartThatArrived) {
  const std::string key = "sk-proj-0123456789abcdefXYZ";
  const auto secrets = PrepareSecrets({key, "other-secret-value"});
  for (std::size_t cut : {std::size_t{3}, std::size_t{7}, std::size_t{8}, std::size_t{12},
                          key.size() - 12, key.size() - 4, key.size() - 1, key.size()}) {
    SCOPED_TRACE(cut);
    const std::string text = "키는 " + key.substr(0, cut);
    const std::string want = cut < kMinCutSecret ? text : "키는 [가림]";
    EXPECT_EQ(RedactKept(text, secrets), want);
    EXPECT_EQ(MayHoldSecret(text, secrets), cut >= kMinCutSecret);
  }
  // Only the end counts: a secret's beginning followed by other text is no cut secret.
  EXPECT_EQ(RedactKept("sk-proj-01 and more", secrets), "sk-proj-01 and more");
  EXPECT_EQ(RedactKept(key + " then " + key.substr(0, 10), secrets), "[가림] then [가림]");
}

// However a stream splits a secret, nothing that goes out holds it, or kMinCutSecret bytes of it,
// in clear: split over two pieces that both arrived, or cut after the pieces that arrived (Finish
// masks what was held; a stream simply dropped never sent it). The text around it goes out whole.
TEST(StreamMasker, NoPieceCarriesASecretInClear) {
  const std::string key = "sk-live-0123456789abcdef";
  const auto secrets = PrepareSecrets({key});
  const std::string text = "the key is " + key + ", keep it";
  const std::string clear_part = key.substr(0, kMinCutSecret);
  for (std::size_t split = 1; split < text.size(); ++split) {
    for (std::size_t end : {split, text.size()}) {
      SCOPED_TRACE(testing::Message() << "split " << split << " end " << end);
      StreamMasker m;
      std::string sent = m.Push(text.substr(0, split), secrets);
      sent += m.Push(text.substr(split, end - split), secrets);
      const std::string dropped = sent;
      sent += m.Finish();
      EXPECT_EQ(dropped.find(clear_part), std::string::npos) << dropped;
      EXPECT_EQ(sent.find(clear_part), std::string::npos) << sent;
      EXPECT_EQ(m.Held(), 0u);
      const std::string arrived = text.substr(0, end);
      if (end == text.size()) {
        EXPECT_TRUE(sent.starts_with("the key is ")) << sent;
        EXPECT_TRUE(sent.ends_with("[가림], keep it")) << sent;
      } else if (end <= 11) {
        // Nothing of the key yet: all of it goes out as it came.
        EXPECT_EQ(dropped, arrived);
      }
    }
  }
  // Text that cannot begin a secret, or only a few bytes of one, is not held back.
  StreamMasker plain;
  EXPECT_EQ(plain.Push("hello ", secrets), "hello ");
  EXPECT_EQ(plain.Push("world sk-l", secrets), "world sk-l");
  EXPECT_EQ(plain.Held(), 0u);
  // The rest of that key is masked where it goes on.
  EXPECT_EQ(plain.Push("ive-0123456789abcdef!", secrets), "[가림]!");
  EXPECT_EQ(plain.Push(" sk-live-01", secrets), " ");
  EXPECT_EQ(plain.Held(), 10u);
  EXPECT_EQ(plain.Finish(), "[가림]");
}

TEST(MaskCredentials, Shapes) {
  EXPECT_EQ(MaskCredentials("api_key=abc123 other"), "api_key=[가림] other");
  EXPECT_EQ(MaskCredentials("Authorization: Bearer tok.en"), "Authorization: Bearer [가림]");
  EXPECT_EQ(MaskCredentials("key sk-abcDEF_12 end"), "key [가림] end");
  EXPECT_EQ(MaskCredentials("plain words"), "plain words");
}

}  // namespace
}  // namespace dovrik::redact
