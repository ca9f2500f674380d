// The decision gate: how the engine asks the user and waits. One open question per task, and one
// permission question open for the whole process at a time; answers come from the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/engine.h"
#include "model/records.h"

namespace dovrik::gate {

// The answer came with the coding agent's token instead of the page's.
const base::Error& ErrUIOnly();  // "이 승인은 앱 화면에서만 할 수 있습니다"
inline constexpr std::string_view kPermissionChanged =
    "권한 요청이 바뀌었습니다. 현재 요청을 확인해 주세요";

// One open question as the page sees it.
struct PendingView {
  model::HumanReason reason;
  std::int64_t turn = 0;
  std::optional<model::PermissionRequest> permission;
};

// `RestGate`: made once per process and handed to every engine build.
class RestGate : public engine::HumanGate {
 public:
  RestGate();

  base::Result<engine::GateAnswer> Decide(const base::Context& ctx, const std::string& task_id,
                                          const model::HumanReason& reason,
                                          std::int64_t turn) override;
  // The question shown to the page always has an id: a request that came without one gets a
  // fresh one, so an answer can only ever land on the question it was meant for.
  base::Result<model::HumanChoice> DecidePermission(const base::Context& ctx,
                                                    const std::string& task_id,
                                                    const model::PermissionRequest& req) override;

  // `PendingDetail`: the task's open question, if any.
  std::optional<PendingView> PendingDetail(std::string_view task_id) const;
  // `Waiting`: permission questions asked and not yet finished, open or waiting for their turn.
  std::int64_t Waiting() const { return waiting_.load(); }

  // `ResolveAuthorized`: hands the answer to the waiting side. ui is true only for the page's own
  // token. A permission answer must name the id of the question it answers, whatever its kind.
  base::Status ResolveAuthorized(std::string_view task_id, const model::HumanChoice& choice,
                                 const std::string& note, bool ui, std::string_view permission_id);

  // Tests only: runs on the asking thread after it took an answer and before the question goes
  // away, the moment a second answer could slip into the emptied channel. Set before asking.
  void SetAnswerTakenHookForTests(std::function<void()> hook) {
    answer_taken_for_tests_ = std::move(hook);
  }

 private:
  struct Pending {
    model::HumanReason reason;
    std::int64_t turn = 0;
    std::optional<model::PermissionRequest> permission;
    base::Chan<engine::GateAnswer> answer{1};
    bool answered = false;  // mu_; one answer per question, even after the waiter took it
  };
  // Enters p as the task's question; false when the task already has one.
  bool enter(const std::string& task_id, const std::shared_ptr<Pending>& p);
  void remove(const std::string& task_id, const std::shared_ptr<Pending>& p);
  // The answer, or ctx's error when ctx ends first.
  base::Result<engine::GateAnswer> await(const base::Context& ctx, Pending& p) const;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> pending_;
  base::Chan<int> serial_{1};
  std::atomic<std::int64_t> waiting_{0};
  std::function<void()> answer_taken_for_tests_;
};

}  // namespace dovrik::gate
