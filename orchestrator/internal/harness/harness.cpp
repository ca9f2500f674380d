/*
 * Keeps each fixed error in a function-local static, so repeated calls return one object that
 * Error::Is can match.
 */
#include "harness/harness.h"

namespace dovrik::harness {

const base::Error& ErrHarnessUnavailable() {
  static const base::Error e = base::Error::Sentinel("producer harness unavailable");
  return e;
}

const base::Error& ErrTurnNotRunning() {
  static const base::Error e = base::Error::Sentinel("producer turn is not running");
  return e;
}

}  // namespace dovrik::harness
