// A private configuration folder for one test: HOME and XDG_CONFIG_HOME point into a fresh
// temporary folder and are put back afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/id.h"

namespace dovrik::config::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempConfigHome {
 public:
  TempConfigHome()
      : root_(std::filesystem::temp_directory_path() / ("dovrik-settings-" + base::RandomHex(8))),
        home_("HOME", (root_ / "home").string()),
        xdg_("XDG_CONFIG_HOME", (root_ / "xdg").string()) {
    std::filesystem::create_directories(root_ / "home");
  }
  ~TempConfigHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path dir() const { return root_ / "xdg" / "dovrik"; }
  std::filesystem::path settings() const { return dir() / "settings.json"; }

  void WriteSettings(const std::string& text) const {
    std::filesystem::create_directories(dir());
    std::ofstream(settings(), std::ios::binary) << text;
  }
  std::string ReadSettings() const {
    std::ifstream in(settings(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path root_;
  ScopedEnv home_;
  ScopedEnv xdg_;
};

}  // namespace dovrik::config::testing
