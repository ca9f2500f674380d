// The self-updater: checks the feed, downloads the offered package with progress, verifies its
// signature and installs it. Used by the update probe and by the page through the bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "updater/feed.h"
#include "updater/install.h"
#include "updater/minisign.h"

namespace dovrik::ui::update {

struct Settings {
  std::string feed_url;
  std::string public_key;  // the configured form (Base64 of the key file)
  std::string ca_file;     // empty: the system's certificates
  std::string current_version;
  std::filesystem::path download_dir;  // private; packages wait here until installed
};

// What this build carries: the feed address and key compiled in, the version of the build, and
// downloads under the user's cache folder. Test builds carry the test key and take the feed
// address and a certificate file from DOVRIK_UPDATE_FEED_URL and DOVRIK_UPDATE_CA_FILE.
Settings BuildSettings();

struct Offer {
  std::string current;
  Release release;
};

// Called once per received piece: its length and the announced total, when there was one.
using PieceFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  static base::Result<Updater> Make(Settings settings, InstallPaths paths);

  // The offer when the feed names a newer version than this one; nullopt when it does not.
  base::Result<std::optional<Offer>> Check() const;
  // Downloads the package into a private file and verifies it; cancelling `ctx` abandons it at
  // once ("canceled"). On success the path of the verified package; nothing is kept on failure.
  base::Result<std::filesystem::path> Download(const Offer& offer, const PieceFn& on_piece,
                                               const std::function<void()>& on_downloaded,
                                               const base::Context& ctx) const;
  // Verifies the downloaded package again, then swaps it in. The package file goes either way.
  base::Status Install(const Offer& offer, const std::filesystem::path& package) const;

  const InstallPaths& paths() const { return paths_; }

 private:
  Updater(Settings s, InstallPaths p, PublicKey k)
      : settings_(std::move(s)), paths_(std::move(p)), key_(k) {}
  base::Status Verify(const Offer& offer, const std::filesystem::path& package) const;
  Settings settings_;
  InstallPaths paths_;
  PublicKey key_;
};

// Make's failure for a build that carries no public key: such a build offers no updates.
const base::Error& ErrNoPublicKey();

// Largest package accepted.
inline constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;

// The probe's run, writing each "PROBE: " line through `out`; `before_install` runs after the
// package verified and before it is installed (the shell stops its orchestrator there).
void RunProbe(const base::Result<Updater>& updater,
              const std::function<void(const std::string&)>& out,
              const std::function<void()>& before_install);

}  // namespace dovrik::ui::update
