// A package registry of one tiny package, as npm asks one: the package's document and its
// tarball, on a loopback address of the test's choosing.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "testkit/files.h"
#include "testkit/loopback_server.h"
#include "testkit/tempdir.h"

extern char** environ;

namespace dovrik::testkit {

class FakeNpmRegistry {
 public:
  // The package's name, and what requiring it gives.
  static constexpr const char* kPackage = "tiny-dovrik-pkg";
  static constexpr const char* kExports = "tiny-ok";

  // False when the tarball cannot be made or the address not bound.
  bool Start(const std::string& host) {
    const std::filesystem::path pkg = dir_.path / "package";
    WriteFile(pkg / "package.json", std::string(R"({"name": ")") + kPackage +
                                        R"(", "version": "1.0.0", "main": "index.js"})");
    WriteFile(pkg / "index.js", std::string("module.exports = '") + kExports + "';\n");
    const std::string out = (dir_.path / "pkg.tgz").string();
    const std::string in = dir_.path.string();
    const char* argv[] = {"tar", "-czf", out.c_str(), "-C", in.c_str(), "package", nullptr};
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawnp(&pid, "tar", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return false;
    }
    tarball_ = ReadFile(out);
    const std::string tgz = std::string("/") + kPackage + "/-/" + kPackage + "-1.0.0.tgz";
    server_.http().Get(
        std::string("/") + kPackage, [this, tgz](const httplib::Request&, httplib::Response& res) {
          res.set_content(std::string(R"({"name": ")") + kPackage +
                              R"(", "dist-tags": {"latest": "1.0.0"}, "versions": {"1.0.0": )"
                              R"({"name": ")" +
                              kPackage + R"(", "version": "1.0.0", "dist": {"tarball": ")" +
                              server_.BaseURL() + tgz + R"("}}}})",
                          "application/json");
        });
    server_.http().Get(tgz, [this](const httplib::Request&, httplib::Response& res) {
      ++fetched_;
      res.set_content(tarball_, "application/octet-stream");
    });
    return !tarball_.empty() && server_.Start(0, host);
  }

  std::string BaseURL() const { return server_.BaseURL(); }
  // Tarballs handed out.
  int Fetched() const { return fetched_; }

 private:
  TempDir dir_;
  std::string tarball_;
  std::atomic<int> fetched_{0};
  LoopbackServer server_;
};

}  // namespace dovrik::testkit
