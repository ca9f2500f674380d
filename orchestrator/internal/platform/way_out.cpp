#include "platform/way_out.h"

#include <thread>

#include "base/gotext.h"
#include "logging/log.h"

namespace dovrik::platform {

WayOut::WayOut(std::chrono::milliseconds limit, std::function<void()> on_overrun)
    : limit_(limit), on_overrun_(std::move(on_overrun)) {}

void WayOut::Add(std::string name, std::function<void()> fn) {
  steps_.emplace_back(std::move(name), std::move(fn));
}

void WayOut::Begin() {
  std::call_once(begun_, [this] {
    // Detached and holding its own copies: the bound must outlive this object, main and the
    // static destructors that run after it.
    std::thread([limit = limit_, overrun = on_overrun_] {
      std::this_thread::sleep_for(limit);
      overrun();
    }).detach();
  });
}

void WayOut::RunAll() {
  while (!steps_.empty()) {
    auto [name, fn] = std::move(steps_.back());
    steps_.pop_back();
    auto began = std::chrono::steady_clock::now();
    fn();
    auto took = std::chrono::steady_clock::now() - began;
    if (took > std::chrono::seconds(1)) {
      logging::Printf("orchestrator: 종료 단계 {} 에 {} 걸렸다", name, base::FormatDuration(took));
    }
  }
}

}  // namespace dovrik::platform
