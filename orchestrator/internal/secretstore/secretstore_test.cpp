/*
 * Exercises the sealing of single values and the handling of the key file, using real files in
 * throwaway folders. The Store cases build a store straight from a key string and check round
 * trips, pass-through values and refusals. The Open cases put something at secret.key, or nothing,
 * call Open, and then look at what is left on disk: the key file, its mode and the files set aside
 * beside it. A nullptr protector keeps the raw key, while MarkerProtector gives a blob whose bytes
 * a case can predict.
 */
#include "secretstore/secretstore.h"

#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/id.h"
#include "testkit/files.h"
#include "testkit/result.h"
#include "testkit/unprivileged.h"

namespace dovrik::secretstore {
namespace {
namespace fs = std::filesystem;

class TempDir {
 public:
  // Only picks a random name and creates nothing, so a case can watch Open make the folder itself.
  TempDir() : path_(fs::temp_directory_path() / ("secretstore-" + base::RandomHex(8))) {}
  ~TempDir() {
    std::error_code ec;
    // Errors land in ec, so a failed removal does not throw out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Permission bits only, without the file type. stat follows links, and when it fails the zeroed
// struct gives 0 beside the recorded failure.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// The order is whatever the directory iteration gives, so callers must not rely on which file
// comes first.
std::vector<fs::path> AsideFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("secret.key.unreadable-")) out.push_back(e.path());
  }
  return out;
}

// Stands in for a keyring: the blob is the key behind a marker, and the kind names it.
class MarkerProtector : public Protector {
 public:
  // refuse affects Protect alone; Unprotect still opens marked blobs.
  explicit MarkerProtector(bool refuse = false) : refuse_(refuse) {}
  std::string Kind() const override { return "marker"; }
  base::Result<std::string> Protect(std::string_view key) const override {
    if (refuse_) return base::Fail(base::Error("refused"));
    return "MARK" + std::string(key);
  }
  base::Result<std::string> Unprotect(std::string_view blob) const override {
    // This failure sends KeyFromFile on to its raw-key check, which goes by length alone.
    if (!blob.starts_with("MARK")) return base::Fail(base::Error("not mine"));
    return std::string(blob.substr(4));
  }

 private:
  bool refuse_;
};

TEST(Store, SealsAndUnseals) {
  Store s(std::string(kKeySize, 'k'), "file");
  auto a = s.Seal("sk-secret-value", "provider_key");
  auto b = s.Seal("sk-secret-value", "provider_key");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "each seal draws a fresh nonce";
  ASSERT_TRUE(a->starts_with("enc:v1:"));
  auto raw = base::Base64DecodeStrict(std::string_view(*a).substr(7));
  ASSERT_TRUE(raw);
  // 12 bytes of nonce, 15 of ciphertext and 16 of tag make 43: GCM adds no padding.
  EXPECT_EQ(raw->size(), kNonceSize + std::string("sk-secret-value").size() + 16);
  EXPECT_EQ(raw->find("sk-secret"), std::string::npos);

  auto back = s.Unseal(*a, "provider_key");
  ASSERT_THAT(back, testkit::IsOk());
  EXPECT_EQ(*back, "sk-secret-value");

  // Pass-through values.
  EXPECT_EQ(*s.Seal("", "provider_key"), "");
  // The prefix alone decides, so a second Seal does not wrap a value again and the text behind the
  // prefix is not decoded.
  EXPECT_EQ(*s.Seal("enc:v1:whatever", "provider_key"), "enc:v1:whatever");
  EXPECT_EQ(*s.Unseal("plain-key", "provider_key"), "plain-key");
  // Without the final colon the prefix does not match, so this counts as a plain value.
  EXPECT_EQ(*s.Unseal("enc:v1", "provider_key"), "enc:v1");
  EXPECT_EQ(*s.Unseal("", "provider_key"), "");
}

TEST(Store, RefusesWrongFieldTamperingAndShortValues) {
  Store s(std::string(kKeySize, 'k'), "file");
  std::string sealed = *s.Seal("tvly-123", "provider_key");
  std::string flipped = sealed;
  // The prefix fills indexes 0 to 6, so index 10 is the fourth Base64 character and belongs to the
  // nonce. The swap gives another valid Base64 character: decoding still works and the tag check
  // has to refuse it.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name, value, field, error;
  } cases[] = {
      {"other field", sealed, "tavily_api_key", "cipher: message authentication failed"},
      {"last char removed", sealed.substr(0, sealed.size() - 1), "provider_key", ""},
      {"byte flipped", flipped, "provider_key", ""},
      {"short", "enc:v1:" + base::Base64Encode("0123456789a"), "provider_key",
       "봉인 값이 너무 짧다"},
      {"no tag", "enc:v1:" + base::Base64Encode("0123456789ab1234"), "provider_key",
       "cipher: message authentication failed"},
      {"not base64", "enc:v1:!!!!", "provider_key", ""},
  };
  // The two length cases sit on either side of the nonce check: 11 bytes are fewer than the 12 of
  // a nonce, while 16 bytes hold a nonce but fall below the 28 needed with a tag, which is
  // reported as an authentication failure.
  for (const auto& c : cases) {
    auto r = s.Unseal(c.value, c.field);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Cases without an expected text only require a refusal.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
  // Same value and field under another key: the tag does not match.
  Store other(std::string(kKeySize, 'x'), "file");
  EXPECT_FALSE(other.Unseal(sealed, "provider_key").has_value());
}

TEST(Store, SealedValueWithoutADataKeyIsAnError) {
  Store s(std::string(kKeySize, 'k'), "file");
  std::string sealed = *s.Seal("tvly-123", "tavily_api_key");
  auto none = Unseal(nullptr, sealed, "tavily_api_key");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "봉인된 값인데 데이터 키가 없다");
  // The prefix is tested before the store pointer, so plain values need no data key.
  EXPECT_EQ(*Unseal(nullptr, "plain-key", "tavily_api_key"), "plain-key");
  EXPECT_EQ(*Unseal(&s, sealed, "tavily_api_key"), "tvly-123");
}

TEST(Open, MakesAnOwnerOnlyRawKeyAndReopensIt) {
  TempDir tmp;
  // Neither this folder nor its parent exists yet; Open has to make them, which is why the
  // folder's mode can be checked below.
  fs::path dir = tmp.path() / "cfg";
  auto first = Open(dir.string(), nullptr);
  ASSERT_THAT(first, testkit::IsOk());
  EXPECT_EQ((*first)->Kind(), "file");
  fs::path key = dir / "secret.key";
  EXPECT_EQ(testkit::ReadFile(key).size(), kKeySize);
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ModeOf(dir), 0700u);

  std::string sealed = *(*first)->Seal("value", "mcp_secret");
  // This overload brings in the platform's protector. Opening does not rewrite a raw key file in
  // protected form, so the kind stays "file".
  auto again = Open(dir.string());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Kind(), "file");
  EXPECT_EQ(*(*again)->Unseal(sealed, "mcp_secret"), "value");
  EXPECT_TRUE(AsideFiles(dir).empty());
}

TEST(Open, RawKeyFileWithLooseModeIsTightened) {
  TempDir tmp;
  testkit::WriteFile(tmp.path() / "secret.key", std::string(kKeySize, 'r'));
  // 0644 has the group and other read bits set, which the 077 mask in KeyFromFile catches.
  fs::permissions(tmp.path() / "secret.key", fs::perms(0644));
  auto s = Open(tmp.path().string(), nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(ModeOf(tmp.path() / "secret.key"), 0600u);
}

// These files can be read in full but are not 32 bytes long, so they give no key and even plain
// Open replaces them.
TEST(Open, UnusableKeyFileIsSetAsideNeverDeleted) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"wrong length", [](const fs::path& p) { testkit::WriteFile(p, "only-17-bytes-key"); }},
      {"empty", [](const fs::path& p) { testkit::WriteFile(p, ""); }},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path key = tmp.path() / "secret.key";
    c.make(key);
    // Taken before Open, since afterwards the same path holds the new key.
    auto before = fs::is_regular_file(key) ? testkit::ReadFile(key) : std::string();
    auto s = Open(tmp.path().string(), nullptr);
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    EXPECT_EQ((*s)->Kind(), "file");
    EXPECT_EQ(testkit::ReadFile(key).size(), kKeySize) << c.name;
    auto aside = AsideFiles(tmp.path());
    ASSERT_EQ(aside.size(), 1u) << c.name;
    if (fs::is_regular_file(aside[0])) {
      EXPECT_EQ(testkit::ReadFile(aside[0]), before) << c.name;
    } else {
      EXPECT_TRUE(fs::exists(aside[0] / "inside")) << c.name;
    }
  }
}

// A key file that exists but cannot be read is not a file that gave no key: replacing it would
// leave every sealed value dark even once the file is readable again.
using MakeKey = std::function<void(const fs::path& key, const fs::path& outside)>;

void ExpectUnreadableKeyKept(const std::string& name, const MakeKey& make) {
  TempDir tmp;
  TempDir elsewhere;
  fs::create_directories(tmp.path());
  fs::create_directories(elsewhere.path());
  fs::path outside = elsewhere.path() / "key-shaped";
  // The outside file is a perfectly good 32-byte key with a loose mode. Were a link to it
  // followed, Open would succeed or tighten the mode to 0600, and the checks below would show
  // either.
  testkit::WriteFile(outside, std::string(kKeySize, 'o'));
  ::chmod(outside.c_str(), 0644);
  fs::path key = tmp.path() / "secret.key";
  make(key, outside);
  // Plain Open, because OpenForSealing would move the file aside and make a new key.
  auto s = Open(tmp.path().string(), nullptr);
  ASSERT_FALSE(s) << name;
  EXPECT_NE(s.error().message().find("봉인된 자격증명을 쓸 수 없다"), std::string::npos)
      << s.error().message();
  EXPECT_TRUE(AsideFiles(tmp.path()).empty()) << name;
  // symlink_status looks at the entry itself, so a link counts as present whatever it points to.
  EXPECT_TRUE(fs::exists(fs::symlink_status(key))) << name;
  EXPECT_EQ(ModeOf(outside), 0644u) << name;
  EXPECT_EQ(testkit::ReadFile(outside), std::string(kKeySize, 'o')) << name;
}

TEST(Open, KeyFileThatCannotBeReadIsKeptAndNothingOutsideChanges) {
  struct Case {
    std::string name;
    MakeKey make;
  } cases[] = {
      {"a folder",
       [](const fs::path& p, const fs::path&) { fs::create_directories(p / "inside"); }},
      {"a FIFO", [](const fs::path& p, const fs::path&) { ::mkfifo(p.c_str(), 0600); }},
      {"a link to a file elsewhere",
       [](const fs::path& p, const fs::path& outside) { fs::create_symlink(outside, p); }},
  };
  for (const auto& c : cases) ExpectUnreadableKeyKept(c.name, c.make);
}

TEST(Open, KeyFileWithoutReadPermissionIsKept) {
  // The superuser is refused nothing: as root the case runs again as an unprivileged user.
  if (auto rerun = testkit::RerunUnprivileged()) {
    EXPECT_TRUE(*rerun);
    return;
  }
  // The content has the length of a valid key, so only the missing permission can make Open fail.
  ExpectUnreadableKeyKept("no read permission", [](const fs::path& p, const fs::path&) {
    testkit::WriteFile(p, std::string(kKeySize, 'k'));
    ::chmod(p.c_str(), 0);
  });
}

TEST(Open, SecondSetAsideKeepsTheFirst) {
  TempDir tmp;
  fs::path key = tmp.path() / "secret.key";
  testkit::WriteFile(key, "bad one");
  ASSERT_TRUE(Open(tmp.path().string(), nullptr));
  // Overwrites the key the first Open made. The second Open follows at once, so the set-aside
  // names must differ even if their time part is the same.
  testkit::WriteFile(key, "bad two");
  ASSERT_TRUE(Open(tmp.path().string(), nullptr));
  auto aside = AsideFiles(tmp.path());
  ASSERT_EQ(aside.size(), 2u);
  // A set makes the comparison independent of directory order.
  std::set<std::string> contents{testkit::ReadFile(aside[0]), testkit::ReadFile(aside[1])};
  EXPECT_EQ(contents, (std::set<std::string>{"bad one", "bad two"}));
}

TEST(Open, UsesTheProtectorWhenItAgrees) {
  TempDir tmp;
  auto prot = std::make_shared<MarkerProtector>();
  auto s = Open(tmp.path().string(), prot);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Kind(), "marker");
  std::string file = testkit::ReadFile(tmp.path() / "secret.key");
  // 4 marker bytes and 32 key bytes make 36, which is no raw key length: the reopen below can
  // succeed only through Unprotect.
  EXPECT_EQ(file.size(), 4 + kKeySize);
  EXPECT_TRUE(file.starts_with("MARK"));
  std::string sealed = *(*s)->Seal("v", "mcp_secret");
  auto again = Open(tmp.path().string(), prot);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Kind(), "marker");
  EXPECT_EQ(*(*again)->Unseal(sealed, "mcp_secret"), "v");
}

TEST(Open, ProtectedFileThatOpensToNoKeyIsSetAside) {
  TempDir tmp;
  // 32 bytes in all, but the protector opens it (to a 28-byte key): it is not a raw key.
  testkit::WriteFile(tmp.path() / "secret.key", "MARK" + std::string(28, 'z'));
  auto s = Open(tmp.path().string(), std::make_shared<MarkerProtector>());
  ASSERT_TRUE(s);
  // The replacement key goes through Protect, so the new store has the protector's kind.
  EXPECT_EQ((*s)->Kind(), "marker");
  EXPECT_EQ(AsideFiles(tmp.path()).size(), 1u);
}

TEST(Open, RawKeyWhenTheProtectorRefusesOrCannotOpen) {
  TempDir tmp;
  // Protect fails, so NewKey falls back to writing the raw key instead of returning an error.
  auto refusing = std::make_shared<MarkerProtector>(true);
  auto s = Open(tmp.path().string(), refusing);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Kind(), "file");
  EXPECT_EQ(testkit::ReadFile(tmp.path() / "secret.key").size(), kKeySize);
  // A raw 32-byte file that the protector cannot open is still the key.
  std::string sealed = *(*s)->Seal("v", "mcp_secret");
  auto again = Open(tmp.path().string(), std::make_shared<MarkerProtector>());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Kind(), "file");
  EXPECT_EQ(*(*again)->Unseal(sealed, "mcp_secret"), "v");
}

TEST(Open, NeedsAFolder) {
  // The empty name is refused before any file access; joined with the key file name it would mean
  // the current directory.
  auto s = Open("");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "데이터 키를 둘 곳이 없다");
}

}  // namespace
}  // namespace dovrik::secretstore
