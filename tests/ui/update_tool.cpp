// The test side of self-updates: packs a folder into a release archive, signs it with the test
// key, writes the feed, stamps a new version into built programs, and serves all of it over
// loopback HTTPS with a certificate that only the test trusts.
//   pack <folder> <out.zip>
//   sign <file> <out.minisig>
//   feed <version> <package url> <signature file> <out.json>
//   stamp <program> <old version> <new version>     (same length; every occurrence)
//   serve <port> <cert.pem> <key.pem> <folder>
// Served: /<name> with its length; /chunked/<name> without one; /slow/<name> without one and in
// small pieces spread over a few seconds, so a progress bar can be seen moving.
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "updater/testkit.h"

namespace fs = std::filesystem;
using dovrik::ui::update::ZipEntry;

namespace {

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Write(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

int Pack(const fs::path& root, const fs::path& out) {
  std::vector<ZipEntry> entries;
  std::vector<fs::path> all;
  for (const auto& e : fs::recursive_directory_iterator(root)) all.push_back(e.path());
  std::sort(all.begin(), all.end());
  for (const auto& p : all) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return 1;
    std::string name = p.lexically_relative(root).string();
    if (S_ISDIR(st.st_mode)) {
      entries.push_back({.name = name + "/", .data = "", .mode = st.st_mode});
    } else if (S_ISLNK(st.st_mode)) {
      entries.push_back({.name = name, .data = fs::read_symlink(p).string(), .mode = st.st_mode});
    } else {
      entries.push_back({.name = name, .data = Read(p), .mode = st.st_mode});
    }
  }
  auto s = dovrik::ui::update::WriteZip(out, entries);
  if (!s) std::cerr << s.error().message() << "\n";
  return s ? 0 : 1;
}

int Stamp(const fs::path& program, const std::string& from, const std::string& to) {
  if (from.size() != to.size()) return 2;
  std::string bytes = Read(program);
  const std::string needle = from + std::string(1, '\0');
  int n = 0;
  for (std::size_t at = bytes.find(needle); at != std::string::npos;
       at = bytes.find(needle, at + needle.size())) {
    bytes.replace(at, to.size(), to);
    ++n;
  }
  if (n == 0) {
    std::cerr << "stamp: " << from << " not found in " << program << "\n";
    return 1;
  }
  auto perms = fs::status(program).permissions();
  fs::remove(program);
  if (!Write(program, bytes)) return 1;
  fs::permissions(program, perms);
  return 0;
}

int Serve(int port, const std::string& cert, const std::string& key, const fs::path& dir) {
  httplib::SSLServer server(cert.c_str(), key.c_str());
  if (!server.is_valid()) return 1;
  auto file_of = [dir](const std::string& name) -> std::optional<std::string> {
    fs::path p = (dir / name).lexically_normal();
    if (name.find("..") != std::string::npos || !fs::is_regular_file(p)) return std::nullopt;
    return Read(p);
  };
  server.Get(
      R"(/(chunked|slow)/(.+))", [file_of](const httplib::Request& req, httplib::Response& res) {
        auto bytes = file_of(req.matches[2]);
        if (!bytes) {
          res.status = 404;
          return;
        }
        const bool slow = req.matches[1] == "slow";
        auto body = std::make_shared<std::string>(std::move(*bytes));
        const std::size_t piece = slow ? std::max<std::size_t>(body->size() / 40, 1) : 64 * 1024;
        res.set_chunked_content_provider(
            "application/zip", [body, piece, slow](std::size_t offset, httplib::DataSink& sink) {
              if (offset >= body->size()) {
                sink.done();
                return true;
              }
              if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(100));
              std::size_t n = std::min(piece, body->size() - offset);
              return sink.write(body->data() + offset, n);
            });
      });
  server.Get(R"(/(.+))", [file_of](const httplib::Request& req, httplib::Response& res) {
    auto bytes = file_of(req.matches[1]);
    if (!bytes) {
      res.status = 404;
      return;
    }
    res.set_content(
        *bytes, req.matches[1].str().ends_with(".json") ? "application/json" : "application/zip");
  });
  std::cout << "serving on " << port << std::endl;
  return server.listen("127.0.0.1", port) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "pack") return Pack(a[1], a[2]);
  if (a.size() == 3 && a[0] == "sign") {
    return Write(a[2], dovrik::ui::update::SignForTest(Read(a[1]))) ? 0 : 1;
  }
  if (a.size() == 5 && a[0] == "feed") {
    nlohmann::json feed = {
        {"version", a[1]},
        {"notes", "test release"},
        {"pub_date", "2026-12-15T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", a[2]}, {"signature", dovrik::base::Base64Encode(Read(a[3]))}}}}}};
    return Write(a[4], feed.dump()) ? 0 : 1;
  }
  if (a.size() == 4 && a[0] == "stamp") return Stamp(a[1], a[2], a[3]);
  if (a.size() == 5 && a[0] == "serve") return Serve(std::stoi(a[1]), a[2], a[3], a[4]);
  std::cerr << "usage: pack | sign | feed | stamp | serve (see the source)\n";
  return 2;
}
