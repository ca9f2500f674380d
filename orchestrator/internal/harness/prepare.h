// A capability of a harness, asked for with As<SessionPreparer> like those in harness.h.
#pragma once

#include <string>

#include "base/context.h"

namespace dovrik::harness {

// Readies a new session for its first prompt ahead of it (the model it runs chosen), while its
// caller still has other work to do, so that the prompt goes out without that exchange. What
// fails here is kept and answers the session's first prompt, as it would have there.
class SessionPreparer {
 public:
  virtual ~SessionPreparer() = default;
  virtual void PrepareSession(const base::Context& ctx, const std::string& session_id) = 0;
};

}  // namespace dovrik::harness
