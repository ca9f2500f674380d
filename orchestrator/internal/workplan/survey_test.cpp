/*
 * Runs the survey over real temporary folders to pin down which files count as documents, how the
 * list is ordered and cut, and when the counts become lower bounds. Put plants files of chosen
 * sizes, Inspect walks them, and Paths reduces the result to an ordered list of names. Name
 * matching and Decide need no folder and are checked through tables.
 */
#include "workplan/survey.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::workplan {
namespace {

namespace fs = std::filesystem;

// A failed ASSERT_TRUE returns from this helper only; the calling test is marked as failed but
// runs on.
void Put(const fs::path& root, const std::string& rel, std::size_t size) {
  fs::create_directories((root / rel).parent_path());
  ASSERT_TRUE(testkit::WriteFile(root / rel, std::string(size, 'x')));
}

std::vector<std::string> Paths(const Survey& s) {
  std::vector<std::string> out;
  for (const auto& d : s.docs) out.push_back(d.path);
  return out;
}

TEST(Survey, WhatCountsAsADocumentDependsOnPlaceAndExtension) {
  testkit::TempDir dir;
  Put(dir.path, "README.md", 600);
  Put(dir.path, "docs/guide/intro.md", 10);  // depth 3 under a document folder
  Put(dir.path, "Docs/guide.TXT", 20);       // names compare lower-cased
  Put(dir.path, "기획/초안.md", 30);         // a Korean document folder
  Put(dir.path, "src/docs/intro.md", 10);    // first segment is src: a plain file
  Put(dir.path, "docs/a/b/c/d.md", 10);      // depth 5: too deep for a document
  Put(dir.path, "main.py", 10);
  Put(dir.path, "opencode.json", 10);               // the app's own file at the top
  Put(dir.path, "sub/opencode.json", 10);           // only the top-level one is skipped
  Put(dir.path, ".env", 10);                        // hidden files are only visited
  Put(dir.path, ".hidden/plan.md", 10);             // hidden folders are not entered
  Put(dir.path, "node_modules/pkg/README.md", 10);  // skipped folders neither
  Survey s = Inspect(dir.path.string());
  // The documents are README.md, docs/guide/intro.md, Docs/guide.TXT and 기획/초안.md: 600 + 10 + 20 +
  // 30 = 660 bytes.
  EXPECT_EQ(s.doc_count, 4);
  EXPECT_EQ(s.doc_bytes, 660);
  EXPECT_EQ(s.files, 4);  // src/docs/intro.md, docs/a/b/c/d.md, main.py, sub/opencode.json
  // Passing over hidden and skipped folders is by design and does not mark the counts as
  // incomplete.
  EXPECT_FALSE(s.truncated);
  EXPECT_TRUE(s.HasDocs());
  // README.md leads as the only plan-like name; the others follow by size: 30, 20, 10.
  EXPECT_EQ(Paths(s), (std::vector<std::string>{"README.md", "기획/초안.md", "Docs/guide.TXT",
                                                "docs/guide/intro.md"}));
  EXPECT_TRUE(s.docs[0].plan);
  EXPECT_FALSE(s.docs[1].plan);
}

TEST(Survey, PlanLikeDocumentsComeFirstThenLargerThenByPath) {
  testkit::TempDir dir;
  Put(dir.path, "b.md", 10);
  Put(dir.path, "a.md", 10);
  Put(dir.path, "big.md", 10000);
  Put(dir.path, "todo.md", 10);
  // With the four files above this makes 50 documents, ten more than the list may hold. At one
  // byte each they sort behind the others.
  for (int i = 0; i < 46; ++i) Put(dir.path, fmt::format("docs/n{:02}.md", i), 1);
  Survey s = Inspect(dir.path.string());
  EXPECT_EQ(s.doc_count, 50);
  // The first four add up to 10 + 10 + 10000 + 10. The sum includes the ten documents cut from the
  // list.
  EXPECT_EQ(s.doc_bytes, 10030 + 46);
  ASSERT_EQ(s.docs.size(), kSurveyListed);
  auto paths = Paths(s);
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 5),
            (std::vector<std::string>{"todo.md", "big.md", "a.md", "b.md", "docs/n00.md"}));
}

TEST(Survey, LinksAreNeverFollowed) {
  testkit::TempDir outside, dir;
  Put(outside.path, "docs/secret.md", 5000);
  Put(outside.path, "notes.md", 5000);
  // Both links stand where a real folder or file would count as a document, and 5000 bytes would
  // be enough for HasDocs.
  fs::create_directory_symlink(outside.path / "docs", dir.path / "docs");
  fs::create_symlink(outside.path / "notes.md", dir.path / "notes.md");
  Survey s = Inspect(dir.path.string());
  EXPECT_EQ(s.doc_count, 0);
  // A link is neither a document nor a plain file, so this count stays at zero too.
  EXPECT_EQ(s.files, 0);
  EXPECT_FALSE(s.HasDocs());
}

TEST(Survey, DepthEntryAndTimeLimitsMarkTheCountsAsLowerBounds) {
  testkit::TempDir deep;
  Put(deep.path, "a/b/c/d/e/five.txt", 1);   // in a folder five levels deep: counted
  Put(deep.path, "a/b/c/d/e/f/six.txt", 1);  // folder f is six levels deep: not entered
  Survey s = Inspect(deep.path.string());
  // five.txt has a document extension, but its top folder is "a", so it lands in files.
  EXPECT_EQ(s.files, 1);
  EXPECT_TRUE(s.truncated);

  testkit::TempDir many;
  // The loop runs up to and including the limit and so makes 20001 files. The last one trips the
  // limit before it is counted, which leaves files at 20000.
  for (int i = 0; i <= kSurveyMaxEntries; ++i) {
    ASSERT_TRUE(testkit::WriteFile(many.path / fmt::format("f{:05}", i), ""));
  }
  // A generous time budget, so only the entry limit can stop the walk on a loaded machine.
  s = Inspect(many.path.string(), std::chrono::minutes(10));
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.files, kSurveyMaxEntries);

  // A negative budget puts the deadline in the past, so the very first entry stops the walk
  // uncounted.
  s = Inspect(many.path.string(), std::chrono::nanoseconds(-1));
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.files, 0);
}

TEST(Survey, AnEmptyOrUnreadableFolderGivesAnEmptyListNeverNull) {
  testkit::TempDir dir;
  // The empty folder is walked and yields nothing, the missing one fails to open; both must give
  // the same JSON.
  for (const std::string& folder : {dir.path.string(), (dir.path / "missing").string()}) {
    base::OrderedJson j;
    to_json(j, Inspect(folder));
    EXPECT_EQ(base::DumpPlain(j),
              R"({"docs":[],"doc_count":0,"doc_bytes":0,"files":0,"commits":0,"sessions":0})");
  }
}

TEST(Survey, PlanLikeNames) {
  // "readme" has no dot, so the whole name is the stem. "a.README" is judged by "a" alone, and
  // "my-plan" holds its word in the wrong place.
  struct Case {
    std::string_view name;
    bool plan;
  } cases[] = {
      {"README.md", true},   {"PLANNING.md", true}, {"TODO-list.txt", true}, {"notes2.md", true},
      {"계획서.md", true},   {"할 일.txt", true},   {"readme", true},        {"intro.md", false},
      {"my-plan.md", false}, {"a.README", false},   {"진행상황.org", true},
  };
  for (const auto& c : cases) EXPECT_EQ(planLikeName(c.name), c.plan) << c.name;
}

TEST(Survey, DecideTakesTheFirstRowThatFits) {
  Snapshot none, good, broken;
  good.exists = true;
  broken.exists = true;
  broken.error = "선행 관계가 돈다: aa → bb → aa";
  // docs499 sits just below both thresholds at once: 500 bytes of documents and more than 4 other
  // files. The survey variables after docs500 each carry a single kind of trace.
  Survey nothing, docs499, docs500, five_files, commit, session;
  docs499.doc_bytes = 499;
  docs499.files = 4;
  docs500.doc_bytes = 500;
  five_files.files = 5;
  commit.commits = 1;
  session.sessions = 1;
  struct Case {
    const Snapshot* snap;
    const Survey* survey;
    bool ready;
    std::string branch, reason;
  } cases[] = {
      {&good, &docs500, true, "existing", ""},
      {&broken, &docs500, true, "broken", ""},
      {&none, &docs500, false, "empty", "no-model"},
      {&none, &docs500, true, "survey", "docs"},
      {&none, &docs499, true, "empty", "nothing-to-read"},
      {&none, &five_files, true, "survey", "traces"},
      {&none, &commit, true, "survey", "traces"},
      {&none, &session, true, "survey", "traces"},
      {&none, &nothing, true, "empty", "nothing-to-read"},
  };
  for (const auto& c : cases) {
    Start s = Decide(*c.snap, *c.survey, c.ready);
    EXPECT_EQ(s.branch, c.branch);
    EXPECT_EQ(s.reason, c.reason);
  }
}

}  // namespace
}  // namespace dovrik::workplan
