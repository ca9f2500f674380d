// The page's side of the self-updater: one offer checked, one package downloaded, verified and
// installed, each step on a thread of its own and answered through a callback.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "updater/updater.h"

namespace dovrik::ui::update {

// Held by shared pointer: its threads keep it alive while they run.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(InstallPaths paths, std::function<Settings()> settings = BuildSettings)
      : paths_(std::move(paths)), settings_(std::move(settings)) {}

  using Done = std::function<void(base::Result<nlohmann::json>)>;
  using Progress = std::function<void(const nlohmann::json& event)>;

  // {"current", "version", "notes", "pub_date"} when the feed offers a newer version, else null;
  // null too for a build without an update key, which has nothing it could trust.
  void Check(Done done);
  // Progress events {"event": "started", "total": n|null} then {"event": "progress", "chunk": n}
  // (pieces may be joined); answers null once the package is downloaded and verified.
  void Download(Progress progress, Done done);
  // Abandons a running download at once; it then fails with "canceled".
  void Cancel();
  // Installs the downloaded package; answers null.
  void Install(Done done);

 private:
  std::mutex mu_;
  InstallPaths paths_;
  std::function<Settings()> settings_;
  std::optional<base::Result<Updater>> updater_;
  std::optional<Offer> offer_;
  std::optional<std::filesystem::path> package_;
  base::CancelFunc cancel_;
  bool busy_ = false;
};

}  // namespace dovrik::ui::update
