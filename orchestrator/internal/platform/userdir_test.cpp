/*
 * Checks where the user configuration folder is looked for and when a folder under a former name
 * is moved there. The cases set HOME and XDG_CONFIG_HOME through EnvScope before they call
 * UserConfigDir, because it reads both on each call and may rename folders below them.
 */
#include "platform/userdir.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::platform {
namespace {

namespace fs = std::filesystem;
using TempDir = testkit::TempDir;

// HOME and XDG_CONFIG_HOME for one scope.
struct EnvScope {
  EnvScope(const std::string& home, const std::optional<std::string>& xdg)
      : home_env("HOME", home), xdg_env("XDG_CONFIG_HOME", xdg) {}
  testkit::ScopedEnv home_env;
  testkit::ScopedEnv xdg_env;
};

TEST(UserConfigDirTest, BaseFolders) {
  TempDir t;
  {
    EnvScope env((t.path / "home").string(), (t.path / "xdg").string());
    EXPECT_EQ(UserConfigDir(), (t.path / "xdg" / "dovrik").string());
    EXPECT_FALSE(fs::exists(t.path / "xdg" / "dovrik"));  // not created here
  }
  {
    // An empty XDG_CONFIG_HOME counts as unset, so the base falls back to .config under HOME.
    EnvScope env((t.path / "home").string(), "");
    EXPECT_EQ(UserConfigDir(), (t.path / "home" / ".config" / "dovrik").string());
  }
  {
    // A relative base is not a valid XDG base folder: it would move with the working folder.
    EnvScope env((t.path / "home").string(), "relative/xdg");
    EXPECT_EQ(UserConfigDir(), (t.path / "home" / ".config" / "dovrik").string());
  }
  {
    EnvScope env("", std::nullopt);
    EXPECT_EQ(UserConfigDir(), "");
  }
}

TEST(UserConfigDirTest, MovesTheFormerFolderOnce) {
  TempDir t;
  fs::path xdg = t.path / "xdg";
  testkit::WriteFile(xdg / "quillmoor" / "settings.json", "old");
  EnvScope env((t.path / "home").string(), xdg.string());
  EXPECT_EQ(UserConfigDir(), (xdg / "dovrik").string());
  EXPECT_FALSE(fs::exists(xdg / "quillmoor"));
  EXPECT_TRUE(fs::exists(xdg / "dovrik" / "settings.json"));

  // Both present: nothing moves.
  testkit::WriteFile(xdg / "quillmoor" / "settings.json", "older");
  // dovrik exists by now, so MigrateLegacyDir returns before its rename. The different contents,
  // "old" and "older", show which file is left in the new folder.
  UserConfigDir();
  EXPECT_TRUE(fs::exists(xdg / "quillmoor" / "settings.json"));
  EXPECT_EQ(testkit::ReadFile(xdg / "dovrik" / "settings.json"), "old");
}

TEST(UserConfigDirTest, MovesFromTheHomeConfigWhenTheBaseDiffers) {
  TempDir t;
  fs::path home = t.path / "home";
  fs::path xdg = t.path / "xdg";
  // Only the home side is set up: xdg itself does not exist yet, so the move has to create it
  // before the rename can succeed.
  testkit::WriteFile(home / ".config" / "dovrik" / "secret.key", "k");
  EnvScope env(home.string(), xdg.string());
  EXPECT_EQ(UserConfigDir(), (xdg / "dovrik").string());
  EXPECT_TRUE(fs::exists(xdg / "dovrik" / "secret.key"));
  EXPECT_FALSE(fs::exists(home / ".config" / "dovrik"));
}

}  // namespace
}  // namespace dovrik::platform
