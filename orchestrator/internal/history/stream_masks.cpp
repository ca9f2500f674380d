/*
 * Runs streamed text through a stateful masker chosen by task and kind, so successive pieces of
 * one stream meet the same masker. One mutex guards the maskers and a briefly cached secrets list.
 * Task entries stay until Drop.
 */
#include "history/stream_masks.h"

namespace dovrik::history {

void StreamMasks::SetSecrets(Secrets secrets) {
  std::lock_guard lock(mu_);
  secrets_ = std::move(secrets);
  cached_once_ = false;
}

// Caller must hold mu_, also while using the returned reference, since a refresh overwrites
// cached_.
const std::vector<std::string>& StreamMasks::SecretsLocked() {
  auto now = std::chrono::steady_clock::now();
  if (!cached_once_ || now - cached_at_ >= kSecretsFresh) {
    cached_ = secrets_();
    cached_at_ = now;
    cached_once_ = true;
  }
  return cached_;
}

std::string StreamMasks::Piece(std::string_view task_id, std::string_view message_id,
                               std::string_view kind, std::string_view text) {
  std::lock_guard lock(mu_);
  // With no secrets source set, text passes through unmasked and no task entry is created.
  if (!secrets_) return std::string(text);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) it = tasks_.emplace(std::string(task_id), TaskStreams{}).first;
  TaskStreams& streams = it->second;
  // A task keeps maskers for one message at a time; a new id discards them all, so interleaving
  // two messages restarts masking at each switch.
  if (streams.message_id != message_id) {
    streams.message_id = std::string(message_id);
    streams.by_kind.clear();
  }
  auto stream = streams.by_kind.find(kind);
  if (stream == streams.by_kind.end()) {
    stream = streams.by_kind.emplace(std::string(kind), redact::StreamMasker{}).first;
  }
  return stream->second.Push(text, SecretsLocked());
}

void StreamMasks::Drop(std::string_view task_id) {
  std::lock_guard lock(mu_);
  if (auto it = tasks_.find(task_id); it != tasks_.end()) tasks_.erase(it);
}

}  // namespace dovrik::history
