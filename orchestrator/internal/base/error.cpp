/*
 * Builds fixed and wrapped errors and looks for a sentinel along the chain of causes.
 */
#include "base/error.h"

namespace dovrik::base {

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  // The address of this allocation is what Is() compares; the 0 is not read.
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  Error e(std::string(context) + ": " + cause.message_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::WithCause(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::Is(const Error& sentinel) const {
  // Without this check a plain error would match another plain one, as both identities are null.
  if (!sentinel.identity_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->identity_ == sentinel.identity_) return true;
  }
  return false;
}

}  // namespace dovrik::base
