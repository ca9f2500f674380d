// Skill folder costs: scanning a search folder of 300 skills among 10,000 other files, listing a
// skill of 300 files, reading and writing one SKILL.md, and refusing a small archive of 200,000
// folders (goal: well under a second; the refusal comes before any entry is read). The scan reports
// the bytes it read per run, which must stay near the size of the SKILL.md files alone.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <zip.h>

#include "skills/format.h"
#include "skills/library.h"
#include "skills/scan.h"
#include "skills/skills_test_util.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace {

namespace fs = std::filesystem;
using dovrik::skills::testing::MakeSkill;
using dovrik::testkit::TempDir;
using dovrik::testkit::WriteFile;

// Bytes this process has read through read() so far.
std::int64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// 300 skills in 30 groups, and 10,000 other files of 1 KiB: notes and sources in plain
// folders the scan has to walk, files inside the skills, and a node_modules it must pass over.
struct SkillTree {
  SkillTree() {
    const std::string filler(1024, 'x');
    int others = 0;
    for (int g = 0; g < 30; ++g) {
      fs::path group = dir.path / fmt::format("group-{:02}", g);
      for (int s = 0; s < 10; ++s) {
        fs::path skill = group / fmt::format("skill-{}", s);
        MakeSkill(skill, fmt::format("skill {}-{}", g, s), "a skill for the benchmark");
        skill_bytes += static_cast<std::int64_t>(fs::file_size(skill / "SKILL.md"));
        for (int f = 0; f < 10; ++f, ++others) {
          WriteFile(skill / "references" / fmt::format("ref-{}.md", f), filler);
        }
      }
      for (int d = 0; d < 4; ++d) {
        for (int f = 0; f < 45; ++f, ++others) {
          WriteFile(group / fmt::format("notes-{}/sub/page-{}.md", d, f), filler);
        }
      }
    }
    while (others < 10000) {
      WriteFile(dir.path / "node_modules" / fmt::format("pkg-{}", others % 50) /
                    fmt::format("f{}.js", others),
                filler);
      ++others;
    }
  }
  TempDir dir;
  std::int64_t skill_bytes = 0;
};

void BM_Scan300SkillsAmong10000Files(benchmark::State& state) {
  static SkillTree tree;
  std::int64_t read = 0;
  for (auto _ : state) {
    std::int64_t before = BytesRead();
    auto result = dovrik::skills::Scan(tree.dir.path, dovrik::skills::kSourceLibrary);
    read += BytesRead() - before;
    if (result.skills.size() != 300) state.SkipWithError("expected 300 skills");
    benchmark::DoNotOptimize(result);
  }
  state.counters["read_KiB_per_scan"] =
      static_cast<double>(read) / static_cast<double>(state.iterations()) / 1024;
  state.counters["skill_md_KiB"] = static_cast<double>(tree.skill_bytes) / 1024;
}
BENCHMARK(BM_Scan300SkillsAmong10000Files)->Unit(benchmark::kMillisecond);

void BM_List300Files(benchmark::State& state) {
  static TempDir dir;
  static bool made = [] {
    MakeSkill(dir.path, "wide");
    for (int i = 0; i < 299; ++i) {
      WriteFile(dir.path / fmt::format("part-{}/file-{:03}.md", i % 10, i), std::string(512, 'x'));
    }
    return true;
  }();
  benchmark::DoNotOptimize(made);
  for (auto _ : state) {
    auto list = dovrik::skills::ListFiles(dir.path);
    if (list.files.size() != 300 || list.truncated) state.SkipWithError("expected 300 files");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_List300Files)->Unit(benchmark::kMicrosecond);

const std::string kSkillText =
    "---\nname: Meeting notes\ndescription: >\n  Turns a meeting transcript into notes\n"
    "  with decisions and owners.\nlicense: MIT\nmetadata:\n  owner: team\n  tags: [notes]\n"
    "---\n\n" +
    std::string(8 * 1024, 'x') + "\n";

void BM_ParseSkillFile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dovrik::skills::Parse(kSkillText));
}
BENCHMARK(BM_ParseSkillFile)->Unit(benchmark::kMicrosecond);

void BM_RenderSkillFile(benchmark::State& state) {
  auto doc = *dovrik::skills::Parse(kSkillText);
  for (auto _ : state) {
    benchmark::DoNotOptimize(dovrik::skills::Render(&doc, "Meeting notes: v2", "new", doc.body));
  }
}
BENCHMARK(BM_RenderSkillFile)->Unit(benchmark::kMicrosecond);

}  // namespace

// A zip of 200,000 empty folders (about 20 MB, under the size limit): preview refuses it.
void BM_RefuseArchiveOf200000Folders(benchmark::State& state) {
  TempDir dir;
  fs::path archive = dir.path / "folders.zip";
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    state.SkipWithError("cannot create the archive");
    return;
  }
  for (int i = 0; i < 200000; ++i) {
    zip_dir_add(za, fmt::format("{:x}/", i).c_str(), ZIP_FL_ENC_RAW);
  }
  if (zip_close(za) != 0) {
    state.SkipWithError("cannot write the archive");
    return;
  }
  dovrik::skills::Library lib(dir.path / "library");
  for (auto _ : state) {
    auto preview = lib.PreviewImport(archive.string());
    if (preview.has_value() || preview.error().message() != "압축 파일 안의 파일이 너무 많아요") {
      state.SkipWithError("the archive was not refused for its entries");
      return;
    }
  }
  state.counters["archive_mb"] = static_cast<double>(fs::file_size(archive)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_RefuseArchiveOf200000Folders)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
