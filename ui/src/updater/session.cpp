/*
 * Runs the update steps on detached threads and reports each through its callback. A check stores
 * an offer, a download turns that offer into a package, and an install uses the package up, so
 * they must run in that order. The mutex guards what the steps share, and the network and install
 * work runs on copies with the mutex released. Each thread holds a shared pointer to the session,
 * which must therefore itself be owned by one.
 */
#include "updater/session.h"

#include <system_error>
#include <thread>

namespace dovrik::ui::update {

void Session::Check(Done done) {
  std::thread([self = shared_from_this(), done = std::move(done)] {
    std::unique_lock lock(self->mu_);
    // Made at the first check and reused afterwards, its error included; the settings are read
    // just then.
    if (!self->updater_) self->updater_ = Updater::Make(self->settings_(), self->paths_);
    if (!*self->updater_) {
      // Without a configured key there can be no update, so this gives the same null as being up
      // to date.
      if (self->updater_->error().Is(ErrNoPublicKey())) return done(nlohmann::json(nullptr));
      return done(base::Fail(self->updater_->error()));
    }
    const Updater updater = **self->updater_;
    lock.unlock();
    auto offer = updater.Check();
    if (!offer) return done(base::Fail(offer.error()));
    lock.lock();
    // Stored even when empty, so an outdated offer cannot be downloaded. A failed check returns
    // earlier and leaves the previous offer in place.
    self->offer_ = *offer;
    lock.unlock();
    if (!*offer) return done(nlohmann::json(nullptr));
    const Offer& o = **offer;
    done(nlohmann::json{{"current", o.current},
                        {"version", o.release.version},
                        {"notes", o.release.notes},
                        {"pub_date", o.release.pub_date}});
  }).detach();
}

void Session::Download(Progress progress, Done done) {
  std::unique_lock lock(mu_);
  if (!offer_ || !updater_ || !*updater_)
    return done(base::Fail(base::Error("받을 갱신이 없습니다")));
  if (busy_) return done(base::Fail(base::Error("이미 진행 중입니다")));
  // Set under the same lock as the test above, so two calls cannot both pass; it shuts out
  // installs as well.
  busy_ = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  const Updater updater = **updater_;
  const Offer offer = *offer_;
  if (package_) {
    std::error_code ec;
    std::filesystem::remove(*package_, ec);
    package_.reset();
  }
  lock.unlock();
  std::thread([self = shared_from_this(), updater, offer, ctx, progress = std::move(progress),
               done = std::move(done)] {
    bool started = false;
    auto got = updater.Download(
        offer,
        [&](std::size_t length, std::optional<std::uint64_t> total) {
          // "started" goes out once, with the first chunk; a transfer that yields no chunk sends
          // no events. The total is null when the length is unknown.
          if (!started) {
            started = true;
            progress({{"event", "started"},
                      {"total", total ? nlohmann::json(*total) : nlohmann::json(nullptr)}});
          }
          progress({{"event", "progress"}, {"chunk", length}});
        },
        nullptr, ctx);
    std::unique_lock held(self->mu_);
    // Cleared before the callback, so that the callback can start the next step.
    self->busy_ = false;
    self->cancel_ = nullptr;
    if (!got) {
      held.unlock();
      return done(base::Fail(got.error()));
    }
    self->package_ = *got;
    held.unlock();
    done(nlohmann::json(nullptr));
  }).detach();
}

void Session::Cancel() {
  std::lock_guard lock(mu_);
  // This merely asks: busy_ stays set until the download thread returns. During an install there
  // is nothing to cancel.
  if (cancel_) cancel_();
}

void Session::Install(Done done) {
  std::unique_lock lock(mu_);
  if (!package_ || !offer_ || !updater_ || !*updater_) {
    return done(base::Fail(base::Error("설치할 패키지가 없습니다")));
  }
  if (busy_) return done(base::Fail(base::Error("이미 진행 중입니다")));
  busy_ = true;
  const Updater updater = **updater_;
  const Offer offer = *offer_;
  const std::filesystem::path package = *package_;
  // The package is given up before the attempt, so after a failed install a new download is
  // needed.
  package_.reset();
  lock.unlock();
  std::thread([self = shared_from_this(), updater, offer, package, done = std::move(done)] {
    auto s = updater.Install(offer, package);
    {
      std::lock_guard l(self->mu_);
      self->busy_ = false;
    }
    if (!s) return done(base::Fail(s.error()));
    done(nlohmann::json(nullptr));
  }).detach();
}

}  // namespace dovrik::ui::update
