/*
 * Checks the launch file loader against real files in a temporary folder: the missing file, the
 * blank folder, a good file, malformed ones and the built-in template. Each case writes the file
 * under its fixed name and loads it again through LoadLaunchFile, so path joining, reading and
 * parsing are exercised together.
 */
#include "devserver/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::devserver {
namespace {

using ::testing::StartsWith;

TEST(LaunchFile, ReadsEntriesAndRefusesWhatIsNotOne) {
  testkit::TempDir dir;
  auto missing = LoadLaunchFile(dir.path.string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoLaunchFile));
  EXPECT_EQ(LoadLaunchFile("  ").error().message(), "no workspace configured");

  // The unknown member "extra" is tolerated, and two servers may share the name "web": both are
  // kept, in file order.
  testkit::WriteFile(dir.path / "dovrik.launch.json",
                     R"({"version":"1","extra":true,"servers":[
                        {"name":"web","command":"npm","args":["run","dev"],"port":5173,
                         "cwd":"app","env":{"A":"1"}},{"name":"web","command":"other","port":1}]})");
  auto f = LoadLaunchFile(dir.path.string());
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->names(), (std::vector<std::string>{"web", "web"}));
  EXPECT_EQ(f->servers[0].args, (std::vector<std::string>{"run", "dev"}));
  EXPECT_EQ(f->servers[0].port, 5173);
  EXPECT_EQ(f->servers[0].cwd, "app");
  EXPECT_EQ(f->servers[0].env.at("A"), "1");

  // One case for each kind of refusal: a port given as a string, JSON cut short, and an object
  // where the server array belongs.
  for (std::string bad : {R"({"servers":[{"port":"5173"}]})", "{", R"({"servers":{}})"}) {
    testkit::WriteFile(dir.path / "dovrik.launch.json", bad);
    auto r = LoadLaunchFile(dir.path.string());
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), StartsWith("dovrik.launch.json 형식이 올바르지 않습니다: "))
        << bad;
  }
}

TEST(LaunchFile, TheTemplateIsAValidFileWithOneEntry) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.path / "dovrik.launch.json", LaunchTemplate());
  auto f = LoadLaunchFile(dir.path.string());
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->version, "1");
  ASSERT_EQ(f->servers.size(), 1u);
  EXPECT_EQ(f->servers[0].name, "web");
  EXPECT_EQ(f->servers[0].command, "npm");
  EXPECT_EQ(f->servers[0].port, 5173);
  EXPECT_EQ(f->servers[0].cwd, ".");
  // Pins the exact two-space layout, which parsing alone would not check.
  EXPECT_THAT(LaunchTemplate(), StartsWith("{\n  \"version\": \"1\",\n  \"servers\": [\n    {\n"));
}

}  // namespace
}  // namespace dovrik::devserver
