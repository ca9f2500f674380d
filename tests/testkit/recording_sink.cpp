/*
 * Keeps what a task's run reports, in memory, so that a test can look at it afterwards. Reporting
 * calls append to one of four lists under a shared mutex and wake the waiters; readers take the
 * same mutex and return copies, which later reports don't change. Order is kept within a list, not
 * between lists.
 */
#include "testkit/recording_sink.h"

#include "redact/redact.h"

namespace dovrik::testkit {

void RecordingSink::Delta(std::string_view task_id, std::string_view text) {
  std::lock_guard lock(mu_);
  // Shares the list with ProducerDelta; here the message id is left empty and the kind is fixed.
  deltas_.push_back({std::string(task_id), "", "chat", std::string(text)});
  changed_.notify_all();
}

void RecordingSink::Emit(model::Entry entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
  changed_.notify_all();
}

void RecordingSink::ProducerDelta(std::string_view task_id, std::string_view message_id,
                                  std::string_view kind, std::string_view text) {
  std::lock_guard lock(mu_);
  deltas_.push_back(
      {std::string(task_id), std::string(message_id), std::string(kind), std::string(text)});
  changed_.notify_all();
}

void RecordingSink::TaskUpdated(const model::Task& task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(task);
    changed_.notify_all();
  }
  // Called after the lock is released, so the callback can use Tasks() and already find this task
  // there.
  if (on_task) on_task(task);
}

void RecordingSink::MaskKeptStreams(std::function<std::vector<std::string>()> secrets) {
  std::lock_guard lock(mu_);
  secrets_ = std::move(secrets);
}

std::string RecordingSink::KeptAs(std::string text) const {
  std::lock_guard lock(mu_);
  // The secrets are fetched anew on each call, with the mutex held, so that function must not call
  // back into the sink.
  return secrets_ ? redact::RedactKept(text, secrets_()) : text;
}

void RecordingSink::ToolLive(const engine_api::Frame& frame) {
  std::lock_guard lock(mu_);
  frames_.push_back(frame);
  changed_.notify_all();
}

std::vector<model::Entry> RecordingSink::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

// "struct" is needed because the method Delta hides the type of that name.
std::vector<struct RecordingSink::Delta> RecordingSink::Deltas() const {
  std::lock_guard lock(mu_);
  return deltas_;
}

std::vector<model::Task> RecordingSink::Tasks() const {
  std::lock_guard lock(mu_);
  return tasks_;
}

std::vector<engine_api::Frame> RecordingSink::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::vector<std::string> RecordingSink::Types() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.type);
  return out;
}

bool RecordingSink::WaitEntries(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Counts all entries so far: with 2 recorded, n = 3 waits for one more and n = 2 returns at
  // once.
  return changed_.wait_for(lock, limit, [&] { return entries_.size() >= n; });
}

bool RecordingSink::WaitFrames(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
}

}  // namespace dovrik::testkit
