// The pieces of streamed text the page is sent, masked of the known secrets. Each stream (a chat's
// reply, the coding agent's message or its reasoning) holds back an end that may be a secret's
// beginning until its next piece tells; the entry that supersedes the stream drops what it held,
// so a reply cut inside a secret never showed any of it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "redact/redact.h"

namespace dovrik::history {

class StreamMasks {
 public:
  // Answers the secrets of the moment, prepared (redact::PrepareSecrets), longest first.
  using Secrets = std::function<std::vector<std::string>()>;
  // Without secrets every piece goes out as it came.
  void SetSecrets(Secrets secrets);
  // What of this piece of the task's stream may go out now. A piece of another message of the
  // task starts its streams anew, as the page does.
  std::string Piece(std::string_view task_id, std::string_view message_id, std::string_view kind,
                    std::string_view text);
  // The task's streams are superseded: what they held is dropped.
  void Drop(std::string_view task_id);

 private:
  // Asked of Secrets at most this often: they are read from the settings, and pieces come fast.
  static constexpr std::chrono::seconds kSecretsFresh{1};
  struct TaskStreams {
    std::string message_id;
    std::map<std::string, redact::StreamMasker, std::less<>> by_kind;
  };
  const std::vector<std::string>& SecretsLocked();

  std::mutex mu_;
  Secrets secrets_;
  std::vector<std::string> cached_;
  std::chrono::steady_clock::time_point cached_at_;
  bool cached_once_ = false;
  std::map<std::string, TaskStreams, std::less<>> tasks_;
};

}  // namespace dovrik::history
