#include "platform/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace dovrik::platform {
namespace {

// The watcher sleeps until a signal comes; releasing it must neither hang nor take its own wake-up
// for a signal from outside.
[[noreturn]] void ReleaseThenInterrupt(bool signal_first) {
  BlockTerminationSignals();
  SignalContext signals;
  if (signal_first) {
    ::kill(::getpid(), SIGTERM);
    signals.ctx().Done().Wait();
  }
  signals.Release();
  if (signals.ctx().Cancelled() != signal_first) std::_Exit(4);
  // Released, an interrupt acts as it does by default (the wake-up was a terminate signal).
  ::kill(::getpid(), SIGINT);
  std::_Exit(5);
}

TEST(SignalContextDeathTest, ReleasedWithOrWithoutASignalTheDefaultActsAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool signal_first : {false, true}) {
    SCOPED_TRACE(signal_first);
    EXPECT_EXIT(ReleaseThenInterrupt(signal_first), ::testing::KilledBySignal(SIGINT), "");
  }
}

}  // namespace
}  // namespace dovrik::platform
