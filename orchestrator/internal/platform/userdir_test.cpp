#include "platform/userdir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testkit/tempdir.h"

namespace dovrik::platform {
namespace {

namespace fs = std::filesystem;
using TempDir = testkit::TempDir;

// Sets HOME and XDG_CONFIG_HOME for one test and puts the old values back.
class EnvScope {
 public:
  EnvScope(const std::string& home, const std::optional<std::string>& xdg) {
    Save("HOME");
    Save("XDG_CONFIG_HOME");
    Set("HOME", home);
    Set("XDG_CONFIG_HOME", xdg);
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) Set(name, value);
  }

 private:
  void Save(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  static void Set(const std::string& name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name.c_str(), v->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

void Touch(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(UserConfigDirTest, BaseFolders) {
  TempDir t;
  {
    EnvScope env((t.path / "home").string(), (t.path / "xdg").string());
    EXPECT_EQ(UserConfigDir(), (t.path / "xdg" / "dovrik").string());
    EXPECT_FALSE(fs::exists(t.path / "xdg" / "dovrik"));  // not created here
  }
  {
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
  Touch(xdg / "quillmoor" / "settings.json", "old");
  EnvScope env((t.path / "home").string(), xdg.string());
  EXPECT_EQ(UserConfigDir(), (xdg / "dovrik").string());
  EXPECT_FALSE(fs::exists(xdg / "quillmoor"));
  EXPECT_TRUE(fs::exists(xdg / "dovrik" / "settings.json"));

  // Both present: nothing moves.
  Touch(xdg / "quillmoor" / "settings.json", "older");
  UserConfigDir();
  EXPECT_TRUE(fs::exists(xdg / "quillmoor" / "settings.json"));
  std::ifstream in(xdg / "dovrik" / "settings.json");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "old");
}

TEST(UserConfigDirTest, MovesFromTheHomeConfigWhenTheBaseDiffers) {
  TempDir t;
  fs::path home = t.path / "home";
  fs::path xdg = t.path / "xdg";
  Touch(home / ".config" / "dovrik" / "secret.key", "k");
  EnvScope env(home.string(), xdg.string());
  EXPECT_EQ(UserConfigDir(), (xdg / "dovrik").string());
  EXPECT_TRUE(fs::exists(xdg / "dovrik" / "secret.key"));
  EXPECT_FALSE(fs::exists(home / ".config" / "dovrik"));
}

}  // namespace
}  // namespace dovrik::platform
