/*
 * Builds a small work folder with links that stay inside, lead out or dangle, and checks path
 * confinement against it. Each test makes its own Tree, so a link added by one does not show up in
 * another. Two tables cover accepted and refused requests; the remaining tests reach the work
 * folder through an alias, compare folders, and call the resolver directly.
 */
#include "workspace/confine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/files.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"

namespace dovrik::workspace {
namespace {

namespace fs = std::filesystem;

// root and outside are siblings in one temporary folder, so "../outside/secret.txt" names a file
// that really exists: a refusal cannot be put down to a missing target.
struct Tree {
  testkit::TempDir tmp;
  fs::path root;  // the work folder, resolved
  fs::path outside;
  Tree() {
    // The temporary folder may itself lie behind a link. The tests compare resolved paths as text,
    // so the expected ones must be resolved as well.
    root = fs::canonical(tmp.path) / "work";
    outside = fs::canonical(tmp.path) / "outside";
    fs::create_directories(root / "src");
    fs::create_directories(outside);
    testkit::WriteFile(root / "src" / "a.txt", "a");
    testkit::WriteFile(outside / "secret.txt", "s");
    fs::create_directory_symlink(outside, root / "out");                  // points out
    fs::create_directory_symlink(root / "src", root / "inside");          // stays in
    fs::create_symlink(outside / "missing.txt", root / "dangling");       // dangling, out
    // The target counts from src, where the link lives: one step up is work, two steps up is the
    // folder that holds outside.
    fs::create_symlink("../../outside/secret.txt", root / "src" / "up");  // relative, out
  }
};

TEST(Confine, AcceptsPathsInside) {
  Tree t;
  const struct {
    std::string path;
    std::string rel;
  } cases[] = {
      {.path = "src/a.txt", .rel = "src/a.txt"},
      {.path = "new/dir/file.md", .rel = "new/dir/file.md"},  // nothing exists yet
      {.path = ".", .rel = "."},
      {.path = "  src/../src/a.txt  ", .rel = "src/a.txt"},
      {.path = "..hidden/x", .rel = "..hidden/x"},   // a name that merely begins with two dots
      {.path = "inside/a.txt", .rel = "src/a.txt"},  // a link that stays inside
      {.path = "src\\a.txt", .rel = "src/a.txt"},
      {.path = "inside/missing/deeper", .rel = "src/missing/deeper"},
  };
  for (const auto& c : cases) {
    auto r = Confine(t.root.string(), c.path);
    ASSERT_THAT(r, testkit::IsOk()) << c.path;
    // rel names the resolved place and not the request, so "inside/a.txt" comes back as
    // "src/a.txt".
    EXPECT_EQ(r->rel, c.rel) << c.path;
    // Joining "." to root would leave "/." at the end of the text, so that case expects root
    // itself.
    EXPECT_EQ(r->abs, c.rel == "." ? t.root.string() : (t.root / c.rel).string()) << c.path;
  }
}

TEST(Confine, RefusesEscapes) {
  Tree t;
  const struct {
    // The NUL cases give std::string an explicit length, since a bare literal would end at the
    // NUL: "src", the NUL and "../../x" make 3 + 1 + 7 = 11 bytes.
    std::string path;
    std::string error;
  } cases[] = {
      {.path = "", .error = "empty path"},
      {.path = "   ", .error = "empty path"},
      {.path = "/etc/passwd", .error = "absolute paths are not allowed"},
      {.path = "\\\\server\\share\\x", .error = "absolute paths are not allowed"},
      {.path = "C:x", .error = "absolute paths are not allowed"},
      {.path = "c:\\x", .error = "absolute paths are not allowed"},
      {.path = "..", .error = "path escapes the workspace"},
      {.path = "../outside/secret.txt", .error = "path escapes the workspace"},
      {.path = "src/../../x", .error = "path escapes the workspace"},
      {.path = "..\\..\\x", .error = "path escapes the workspace"},
      {.path = "out/secret.txt", .error = "path escapes the workspace"},  // link pointing out
      {.path = "out", .error = "path escapes the workspace"},
      {.path = "out/new/file", .error = "path escapes the workspace"},  // missing tail under it
      {.path = "dangling", .error = "path escapes the workspace"},      // would write outside
      {.path = "src/up", .error = "path escapes the workspace"},        // relative link out
      {.path = "inside/../../x", .error = "path escapes the workspace"},
      {.path = std::string("src\0../../x", 11), .error = "path holds a NUL byte"},
      {.path = std::string("a.txt\0.md", 9), .error = "path holds a NUL byte"},
  };
  // Comparing the message shows which check turned the path down, and so also that the checks run
  // in the intended order.
  for (const auto& c : cases) {
    EXPECT_THAT(Confine(t.root.string(), c.path), testkit::IsError(c.error)) << c.path;
  }
  // A work folder of blanks is trimmed to nothing and refused before the path is considered.
  EXPECT_THAT(Confine("  ", "a"), testkit::IsError("no workspace configured"));
}

TEST(Confine, LinkInTheMiddleOfTheWorkFolderPath) {
  Tree t;
  fs::path alias = t.tmp.path / "alias";
  fs::create_directory_symlink(t.root, alias);
  auto r = Confine(alias.string(), "src/a.txt");
  ASSERT_THAT(r, testkit::IsOk());
  // The answer is given in terms of the real folder, not the alias, because Confine resolves the
  // work folder as well.
  EXPECT_EQ(r->abs, (t.root / "src/a.txt").string());
  EXPECT_EQ(r->rel, "src/a.txt");
}

TEST(SameDir, ComparesResolvedFolders) {
  Tree t;
  fs::path alias = t.tmp.path / "alias";
  fs::create_directory_symlink(t.root, alias);
  EXPECT_TRUE(SameDir(t.root.string(), alias.string()));
  // A closing slash and surrounding blanks make no difference to which folder is meant.
  EXPECT_TRUE(SameDir(t.root.string() + "/", " " + t.root.string()));
  EXPECT_TRUE(SameDir((t.root / "src/..").string(), t.root.string()));
  EXPECT_FALSE(SameDir(t.root.string(), ""));
  EXPECT_FALSE(SameDir(t.root.string(), (t.root / "src").string()));
  // Linux folders differ by case.
  fs::path upper = t.tmp.path / "WORK";
  fs::create_directory(upper);
  EXPECT_FALSE(SameDir(t.root.string(), upper.string()));
}

TEST(ResolveDeepest, FollowsLinksAndKeepsTheMissingTail) {
  Tree t;
  // out is replaced by its target, and a/b, which does not exist there, is added as written.
  EXPECT_EQ(*resolveDeepest((t.root / "out/a/b").string()), (t.outside / "a/b").string());
  // missing.txt was never created, yet the link is still followed: the result is where a write
  // would land.
  EXPECT_EQ(*resolveDeepest((t.root / "dangling").string()), (t.outside / "missing.txt").string());
  // The link's target is its own name, so every read leads back to it until the link limit ends
  // the lookup with an error.
  fs::create_symlink("loop", t.root / "loop");
  EXPECT_FALSE(resolveDeepest((t.root / "loop").string()).has_value());
  // A regular file with a name after it is an error, unlike a missing name, whose tail would be
  // kept.
  EXPECT_FALSE(resolveDeepest((t.root / "src/a.txt/x").string()).has_value());  // not a folder
}

}  // namespace
}  // namespace dovrik::workspace
