/*
 * Carries an update from the feed to the installed folder. Make refuses unusable settings up
 * front, Check turns the feed into an offer, Download streams that offer's package to a private
 * file and verifies it, and Install verifies it once more before unpacking. The Updater remembers
 * nothing between these steps: the caller keeps the offer and the package path and hands both
 * back. RunProbe walks the whole sequence and reports each stage as text.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "base/context.h"
#include "base/file.h"
#include "base/owned_fd.h"
#include "httpclient/httpclient.h"
#include "updater/test_key.h"

#ifndef DOVRIK_VERSION
#define DOVRIK_VERSION ""
#endif
#ifndef DOVRIK_UPDATE_FEED
#define DOVRIK_UPDATE_FEED ""
#endif
#ifndef DOVRIK_UPDATE_PUBKEY
#define DOVRIK_UPDATE_PUBKEY ""
#endif

namespace dovrik::ui::update {

namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The announced length, when it is a plain decimal number.
std::optional<std::uint64_t> ContentLength(std::string_view v) {
  std::uint64_t n = 0;
  // The digit check comes first because from_chars stops at the first other character and would
  // accept "12abc" as 12. A number too large for 64 bits also counts as no announced length.
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos ||
      std::from_chars(v.data(), v.data() + v.size(), n).ec != std::errc()) {
    return std::nullopt;
  }
  return n;
}

// Feed and package requests are both built here, so they share the https rule, certificate file
// and redirect limit and differ only in address and body size.
httpclient::Request Get(const Settings& s, std::string url, std::size_t max_body) {
  httpclient::Request req;
  req.url = std::move(url);
  req.https_only = true;
  req.ca_file = s.ca_file;
  req.limits.max_body_bytes = max_body;
  req.limits.low_speed_time = std::chrono::seconds(60);
  req.limits.max_redirects = 5;
  return req;
}

base::Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("내려받은 파일 쓰기 실패: {}", std::strerror(errno)));
    // write may take only part of the data: if 4 of 10 bytes went out, the next round sends the
    // other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

}  // namespace

Settings BuildSettings() {
  Settings s;
  s.feed_url = DOVRIK_UPDATE_FEED;
  s.public_key = DOVRIK_UPDATE_PUBKEY;
#ifdef DOVRIK_UPDATE_TESTING
  // This replaces any compiled-in key, while the feed address changes only if the variable is set.
  // Outside test builds neither variable is read.
  s.public_key = std::string(kTestPublicKey);
  if (auto feed = Env("DOVRIK_UPDATE_FEED_URL"); !feed.empty()) s.feed_url = feed;
  s.ca_file = Env("DOVRIK_UPDATE_CA_FILE");
#endif
  std::string_view version = DOVRIK_VERSION;
  s.current_version = version.empty() ? "0.0.0-dev" : std::string(version);
  std::string cache = Env("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is ignored, as the XDG rules ask. With HOME=/home/u the packages go
  // to /home/u/.cache/dovrik/update.
  if (cache.empty() || cache.front() != '/') cache = Env("HOME") + "/.cache";
  s.download_dir = fs::path(cache) / "dovrik" / "update";
  return s;
}

const base::Error& ErrNoPublicKey() {
  static const base::Error e = base::Error::Sentinel("업데이트 공개키가 설정되지 않았습니다");
  return e;
}

base::Result<Updater> Updater::Make(Settings settings, InstallPaths paths) {
  // Tested before parsing so that a missing key stays distinct from a malformed one, which fails
  // with the parser's error.
  if (settings.public_key.empty()) return base::Fail(ErrNoPublicKey());
  auto key = ParsePublicKey(settings.public_key);
  if (!key) return base::Fail(key.error());
  if (!settings.feed_url.starts_with("https://")) {
    return base::Fail(base::Error("업데이트 주소가 https가 아닙니다"));
  }
  // Comparing the version with itself only tests that it can be read; a bad one fails here, before
  // any request is made.
  if (!CompareVersions(settings.current_version, settings.current_version)) {
    return base::Fail(base::Errorf("현재 버전을 읽을 수 없습니다: {}", settings.current_version));
  }
  return Updater(std::move(settings), std::move(paths), *key);
}

base::Result<std::optional<Offer>> Updater::Check() const {
  auto reply = httpclient::Do(base::Context::Background(),
                              Get(settings_, settings_.feed_url, kMaxFeedBytes));
  if (!reply) return base::Fail(reply.error());
  if (reply->status != 200) {
    return base::Fail(base::Errorf("갱신 정보를 받지 못했습니다: {}", reply->status_text));
  }
  auto release = ParseFeed(reply->body);
  if (!release) return base::Fail(release.error());
  auto order = CompareVersions(release->version, settings_.current_version);
  if (!order) return base::Fail(order.error());
  // Equal or older versions give no offer, so the feed cannot cause a downgrade: running 1.0.0, a
  // feed naming 1.0.0 compares as 0 and ends here.
  if (*order <= 0) return std::optional<Offer>();
  return std::optional<Offer>(Offer{.current = settings_.current_version, .release = *release});
}

base::Status Updater::Verify(const Offer& offer, const fs::path& package) const {
  auto sig = ParseSignature(offer.release.signature);
  if (!sig) return base::Fail(sig.error());
  return VerifyFile(key_, *sig, package);
}

base::Result<fs::path> Updater::Download(const Offer& offer, const PieceFn& on_piece,
                                         const std::function<void()>& on_downloaded,
                                         const base::Context& ctx) const {
  if (auto s = base::EnsureDir(settings_.download_dir, 0700); !s) return base::Fail(s.error());
  std::string tmpl = (settings_.download_dir / "package-XXXXXX").string();
  // mkostemp replaces the X's in tmpl itself, so the path is taken from it only afterwards. Each
  // download gets its own file, and O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  base::OwnedFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.Valid())
    return base::Fail(base::Errorf("내려받을 파일을 만들 수 없습니다: {}", std::strerror(errno)));
  const fs::path file = tmpl;
  // Every failure from here on returns through this, so no partial or unverified file stays
  // behind. An error while removing is dropped in favour of the one that caused the failure.
  auto fail = [&](base::Error e) -> base::Result<fs::path> {
    std::error_code ec;
    fs::remove(file, ec);
    return base::Fail(std::move(e));
  };

  auto resp = httpclient::Open(ctx, Get(settings_, offer.release.url, kMaxPackageBytes));
  if (!resp) return fail(resp.error());
  if ((*resp)->status() != 200) {
    return fail(base::Errorf("패키지를 받지 못했습니다: {}", (*resp)->status_text()));
  }
  const std::optional<std::uint64_t> total = ContentLength((*resp)->Header("content-length"));
  // An oversized package is refused before its body is read; exactly 1073741824 bytes still
  // passes. Without an announced length, only the request's body limit applies.
  if (total && *total > kMaxPackageBytes) return fail(base::Error("패키지가 너무 큽니다"));
  std::string piece;
  for (;;) {
    piece.clear();
    auto more = (*resp)->Read(piece);
    // Tested before the read error, so a read broken off by cancelling reports "canceled" and not
    // a transport failure.
    if (ctx.Cancelled()) return fail(base::Error("canceled"));
    if (!more) return fail(more.error());
    if (!piece.empty()) {
      if (auto s = WriteAll(fd.Get(), piece); !s) return fail(s.error());
      on_piece(piece.size(), total);
    }
    // The end is tested after writing, because the last read may still have delivered bytes.
    if (!*more) break;
  }
  if (::fsync(fd.Get()) != 0)
    return fail(base::Errorf("내려받은 파일 쓰기 실패: {}", std::strerror(errno)));
  fd.Reset();
  // This callback may be null, unlike on_piece, and it runs before the signature has been checked.
  if (on_downloaded) on_downloaded();
  // Catches a cancel that arrived after the last read, for instance during the callback.
  if (ctx.Cancelled()) return fail(base::Error("canceled"));
  if (auto s = Verify(offer, file); !s) return fail(s.error());
  return file;
}

base::Status Updater::Install(const Offer& offer, const fs::path& package) const {
  // The status argument is computed before this body runs, so InstallArchive has finished with the
  // package when it is removed. Trying again therefore needs a new Download.
  auto done = [&](base::Status s) {
    std::error_code ec;
    fs::remove(package, ec);
    return s;
  };
  // The file waited in our private folder; it is checked again right before it is unpacked.
  if (auto s = Verify(offer, package); !s) return done(s);
  return done(InstallArchive(paths_, package));
}

void RunProbe(const base::Result<Updater>& updater,
              const std::function<void(const std::string&)>& out,
              const std::function<void()>& before_install) {
  if (!updater) return out("PROBE: updater 생성 실패: " + updater.error().message());
  auto offer = updater->Check();
  if (!offer) return out("PROBE: check 실패: " + offer.error().message());
  if (!*offer) return out("PROBE: 갱신 없음(현재가 최신)");
  out("PROBE: 갱신 있음 " + (*offer)->current + " -> " + (*offer)->release.version);
  auto package = updater->Download(
      **offer,
      [&](std::size_t length, std::optional<std::uint64_t> total) {
        // The first number is the size of this piece, not a running sum: 8192 bytes in two equal
        // pieces print "4096 / Some(8192)" twice.
        out("PROBE: 내려받는 중 " + std::to_string(length) + " / " +
            (total ? "Some(" + std::to_string(*total) + ")" : std::string("None")));
      },
      [&] { out("PROBE: 내려받기 완료 — 설치 시작"); }, base::Context::Background());
  if (!package) return out("PROBE: 설치 실패: " + package.error().message());
  // Reached only with a verified package, so a failed check or download never triggers the
  // callback.
  if (before_install) before_install();
  if (auto s = updater->Install(**offer, *package); !s) {
    return out("PROBE: 설치 실패: " + s.error().message());
  }
  out("PROBE: 설치 성공");
}

}  // namespace dovrik::ui::update
