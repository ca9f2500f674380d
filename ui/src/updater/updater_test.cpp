#include "updater/updater.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "base/base64.h"
#include "testkit/files.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"
#include "updater/session.h"
#include "updater/testkit.h"

namespace dovrik::ui::update {
namespace {

namespace fs = std::filesystem;
using testkit::HasErrorSubstr;
using testkit::IsOk;

constexpr mode_t kExecFile = 0100755;

// A release feed over loopback HTTPS with a certificate only this test trusts, a plain HTTP
// server beside it, and an installed version "old" to update.
class Feeds {
 public:
  Feeds() {
    cert_ = tmp.path / "cert.pem";
    key_ = tmp.path / "key.pem";
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key_.string() + "' -out '" + cert_.string() + "' 2>/dev/null";
    ok_ = std::system(cmd.c_str()) == 0;
    fs::create_directories(root / "dovrik");
    testkit::WriteFile(root / "dovrik" / "ui", "old ui");
    testkit::WriteFile(root / "dovrik" / "orchestrator", "old orchestrator");
    EXPECT_THAT(WriteZip(tmp.path / "pkg.zip",
                         {{.name = "ui", .data = "new ui", .mode = kExecFile},
                          {.name = "orchestrator", .data = "new orchestrator", .mode = kExecFile}}),
                IsOk());
    package_ = testkit::ReadFile(tmp.path / "pkg.zip");
    tls_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    ok_ = ok_ && tls_->is_valid();
    tls_port_ = tls_->bind_to_any_port("127.0.0.1");
    plain_port_ = plain_.bind_to_any_port("127.0.0.1");
    for (httplib::Server* s : {static_cast<httplib::Server*>(tls_.get()), &plain_}) {
      s->Get("/pkg.zip", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(package_, "application/zip");
      });
      s->Get(R"(/feed/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        res.set_content(FeedFor(req.matches[1]), "application/json");
      });
    }
    // Redirects of either scheme to anything on either server.
    tls_->Get(R"(/to-(https|http)(/.+))",
              [this](const httplib::Request& req, httplib::Response& res) {
                res.set_redirect(Base(req.matches[1] == "https") + req.matches[2].str(), 302);
              });
    threads_.emplace_back([this] { tls_->listen_after_bind(); });
    threads_.emplace_back([this] { plain_.listen_after_bind(); });
  }
  ~Feeds() {
    tls_->stop();
    plain_.stop();
    for (auto& t : threads_) t.join();
  }
  bool ok() const { return ok_ && tls_port_ > 0 && plain_port_ > 0; }

  std::string Base(bool https) const {
    return https ? "https://127.0.0.1:" + std::to_string(tls_port_)
                 : "http://127.0.0.1:" + std::to_string(plain_port_);
  }
  // The feed at /feed/<p> offers version 9.9.9 with its package at <https base>/<p>.
  std::string FeedFor(const std::string& p) const {
    nlohmann::json feed = {{"version", "9.9.9"},
                           {"platforms",
                            {{"linux-x86_64",
                              {{"url", Base(true) + "/" + p},
                               {"signature", base::Base64Encode(SignForTest(package_))}}}}}};
    return feed.dump();
  }

  Settings SettingsFor(const std::string& feed_path) const {
    return {.feed_url = Base(true) + feed_path,
            .public_key = std::string(TestPublicKey()),
            .ca_file = cert_.string(),
            .current_version = "1.0.0",
            .download_dir = tmp.path / "downloads"};
  }
  base::Result<Updater> Make(const std::string& feed_path) const {
    return Updater::Make(SettingsFor(feed_path), PathsFor(root / "dovrik" / "ui"));
  }

  testkit::TempDir tmp;
  fs::path root = tmp.path / "apps";

 private:
  fs::path cert_, key_;
  std::string package_;
  bool ok_ = false;
  std::unique_ptr<httplib::SSLServer> tls_;
  httplib::Server plain_;
  int tls_port_ = -1, plain_port_ = -1;
  std::vector<std::thread> threads_;
};

base::Result<fs::path> DownloadOffer(const Updater& u, std::optional<Offer>* offer_out = nullptr) {
  auto offer = u.Check();
  if (!offer) return base::Fail(offer.error());
  if (!*offer) return base::Fail(base::Error("no offer"));
  if (offer_out) *offer_out = *offer;
  return u.Download(
      **offer, [](std::size_t, std::optional<std::uint64_t>) {}, nullptr,
      base::Context::Background());
}

// Neither the feed nor the package may be fetched over plain HTTP, also not at the end of a
// redirect from an https address.
TEST(Updater, RedirectsStayOnHttps) {
  Feeds f;
  ASSERT_TRUE(f.ok());
  struct Case {
    std::string name, feed;
    bool ok;
  } cases[] = {
      {"https throughout", "/feed/pkg.zip", true},
      {"feed redirected within https", "/to-https/feed/pkg.zip", true},
      {"package redirected within https", "/feed/to-https/pkg.zip", true},
      {"feed redirected to http", "/to-http/feed/pkg.zip", false},
      {"package redirected to http", "/feed/to-http/pkg.zip", false},
  };
  for (const Case& c : cases) {
    auto u = f.Make(c.feed);
    ASSERT_THAT(u, IsOk());
    auto got = DownloadOffer(*u);
    EXPECT_EQ(got.has_value(), c.ok)
        << c.name << ": " << (got ? got->string() : got.error().message());
  }
  Settings plain = f.SettingsFor("");
  plain.feed_url = f.Base(false) + "/feed/pkg.zip";
  EXPECT_THAT(Updater::Make(plain, PathsFor(f.root / "dovrik" / "ui")),
              HasErrorSubstr("https가 아닙니다"));
}

// The package waits in a folder between its download and its install: what is unpacked is
// checked again, so a package changed meanwhile never reaches the installed folder.
TEST(Updater, InstallChecksTheSignatureAgainBeforeUnpacking) {
  Feeds f;
  ASSERT_TRUE(f.ok());
  auto u = f.Make("/feed/pkg.zip");
  ASSERT_THAT(u, IsOk());
  std::optional<Offer> offer;
  auto package = DownloadOffer(*u, &offer);
  ASSERT_THAT(package, IsOk());
  // Another whole, well-formed package, put in place of the verified one.
  ASSERT_THAT(WriteZip(*package, {{.name = "ui", .data = "planted ui", .mode = kExecFile},
                                  {.name = "orchestrator", .data = "planted", .mode = kExecFile}}),
              IsOk());
  EXPECT_THAT(u->Install(*offer, *package), HasErrorSubstr("서명"));
  EXPECT_EQ(testkit::ReadFile(f.root / "dovrik" / "ui"), "old ui");
  EXPECT_FALSE(fs::exists(*package)) << "a refused package is not kept";
  EXPECT_EQ(std::distance(fs::directory_iterator(f.root), fs::directory_iterator()), 1)
      << "nothing staged beside the installed folder";

  // The untouched package installs.
  package = DownloadOffer(*u, &offer);
  ASSERT_THAT(package, IsOk());
  ASSERT_THAT(u->Install(*offer, *package), IsOk());
  EXPECT_EQ(testkit::ReadFile(f.root / "dovrik" / "ui"), "new ui");
}

// A build without an update key has nothing it could trust: its check offers nothing, and says
// nothing, rather than failing on every start.
TEST(Updater, ABuildWithoutAKeyOffersNothing) {
  Feeds f;
  ASSERT_TRUE(f.ok());
  auto check = [&](Settings s) {
    auto session = std::make_shared<Session>(PathsFor(f.root / "dovrik" / "ui"), [s] { return s; });
    std::promise<base::Result<nlohmann::json>> got;
    session->Check([&](base::Result<nlohmann::json> r) { got.set_value(std::move(r)); });
    return got.get_future().get();
  };
  Settings keyless = f.SettingsFor("/feed/pkg.zip");
  keyless.public_key.clear();
  auto none = check(keyless);
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->is_null());
  // With the key the same feed offers its version, and a broken key is still an error.
  auto offered = check(f.SettingsFor("/feed/pkg.zip"));
  ASSERT_THAT(offered, IsOk());
  EXPECT_EQ(offered->value("version", ""), "9.9.9");
  Settings broken = f.SettingsFor("/feed/pkg.zip");
  broken.public_key = "not a key";
  EXPECT_FALSE(check(broken));
}

}  // namespace
}  // namespace dovrik::ui::update
