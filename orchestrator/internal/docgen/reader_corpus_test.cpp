// Real Word and PowerPoint files from public test suites (some broken or hostile on purpose), read
// in place from the shared corpora folder: each must read or fail with an error, never crash, and
// the well-formed ones must give text.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "docgen/reader.h"
#include "testkit/files.h"

namespace dovrik::docgen {
namespace {

namespace fs = std::filesystem;

// DOVRIK_CORPORA, else the first "shared/corpora" beside the source tree or one of its parents.
fs::path CorporaDir() {
  if (const char* env = std::getenv("DOVRIK_CORPORA"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  for (fs::path p = fs::absolute(DOVRIK_SOURCE_DIR, ec); !p.empty(); p = p.parent_path()) {
    if (fs::is_directory(p / "shared" / "corpora", ec)) return p / "shared" / "corpora";
    if (fs::is_directory(p.parent_path() / "shared" / "corpora", ec)) {
      return p.parent_path() / "shared" / "corpora";
    }
    if (p == p.parent_path()) break;
  }
  return {};
}

std::vector<fs::path> Files(const fs::path& dir, const std::string& ext) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ext) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Tally {
  std::size_t files = 0, read = 0, with_text = 0;
  std::vector<std::string> refused;
};

Tally ReadAll(const fs::path& dir, const std::string& ext) {
  Tally t;
  const auto files = Files(dir, ext);
  t.files = files.size();
  for (const fs::path& f : files) {
    const std::string bytes = testkit::ReadFile(f);
    auto d = ReadDocument(bytes, ext);
    if (!d) {
      t.refused.push_back(fmt::format("{}: {}", f.filename().string(), d.error().message()));
      // Refusals are clear messages, never empty.
      EXPECT_FALSE(d.error().message().empty()) << f;
      continue;
    }
    ++t.read;
    if (!d->Markdown().empty()) ++t.with_text;
  }
  for (const std::string& s : t.refused) std::fprintf(stderr, "refused: %s\n", s.c_str());
  std::fprintf(stderr, "%zu of %zu %s files read, %zu with text\n", t.read, t.files, ext.c_str(),
               t.with_text);
  return t;
}

TEST(ReaderCorpus, WordFiles) {
  const fs::path dir = CorporaDir();
  if (dir.empty())
    GTEST_SKIP() << "no shared/corpora folder beside the project; set DOVRIK_CORPORA";
  const Tally t = ReadAll(dir, ".docx");
  ASSERT_GT(t.files, 100u) << dir;
  // The refused files are encrypted, truncated or fuzzed archives and one with a DTD.
  EXPECT_LE(t.refused.size(), t.files / 10);
  EXPECT_GE(t.with_text * 10, t.read * 9);
}

TEST(ReaderCorpus, PowerPointFiles) {
  const fs::path dir = CorporaDir();
  if (dir.empty())
    GTEST_SKIP() << "no shared/corpora folder beside the project; set DOVRIK_CORPORA";
  const Tally t = ReadAll(dir, ".pptx");
  ASSERT_GT(t.files, 100u) << dir;
  // Refused: templates without slides, and fuzzed or encrypted archives.
  EXPECT_LE(t.refused.size(), t.files / 10);
  EXPECT_EQ(t.with_text, t.read);
}

}  // namespace
}  // namespace dovrik::docgen
