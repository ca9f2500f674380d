// Environment changes that last for one scope: a variable set or removed, and a private
// configuration home (HOME and XDG_CONFIG_HOME in a fresh temporary folder).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::testkit {

class ScopedEnv {
 public:
  // nullopt removes the variable for the scope.
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The configuration folder of the program under test is dir(): <root>/xdg/dovrik. Data folders
// (the coding agent's among them) are under home()/.local/share whatever the caller's environment
// names.
class TempConfigHome {
 public:
  TempConfigHome()
      : root_("dovrik-home-"),
        home_("HOME", (root_.path / "home").string()),
        xdg_("XDG_CONFIG_HOME", (root_.path / "xdg").string()),
        data_("XDG_DATA_HOME", std::nullopt) {
    std::filesystem::create_directories(root_.path / "home");
  }
  std::filesystem::path root() const { return root_.path; }
  std::filesystem::path home() const { return root_.path / "home"; }
  std::filesystem::path dir() const { return root_.path / "xdg" / "dovrik"; }
  std::filesystem::path settings() const { return dir() / "settings.json"; }

  void WriteSettings(const std::string& text) const {
    std::filesystem::create_directories(dir());
    WriteFile(settings(), text);
  }
  std::string ReadSettings() const { return ReadFile(settings()); }

 private:
  TempDir root_;
  ScopedEnv home_;
  ScopedEnv xdg_;
  ScopedEnv data_;
};

}  // namespace dovrik::testkit
