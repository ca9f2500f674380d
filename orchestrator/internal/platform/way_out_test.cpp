#include "platform/way_out.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "platform/signals.h"

namespace dovrik::platform {
namespace {

// Where the way out gets stuck after a terminate signal.
enum class Stuck { kServing, kStep, kTeardown };

[[noreturn]] void HangForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The orchestrator's way out in small: serving that should end with the signal, steps run in
// reverse, then the process's own teardown. Only the bound can end a way out that is stuck, and
// it ends the process with 3 so that the test can tell it from an ordinary end.
void WayOutStuckAt(Stuck where) {
  BlockTerminationSignals();
  WayOut out(std::chrono::milliseconds(200), [] { std::_Exit(3); });
  SignalContext signals(nullptr, [&out] { out.Begin(); });
  out.Add("signals", [&signals] { signals.Release(); });
  if (where == Stuck::kStep) out.Add("stuck step", HangForever);
  if (where == Stuck::kTeardown) std::atexit([] { HangForever(); });
  signals.Serving();
  ::kill(::getpid(), SIGTERM);
  if (where == Stuck::kServing) HangForever();  // never looks at the context
  signals.ctx().Done().Wait();
  out.Begin();
  out.RunAll();
  std::exit(0);
}

TEST(WayOutDeathTest, AWayOutStuckAnywhereAfterTheSignalEndsAtTheBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (Stuck where : {Stuck::kServing, Stuck::kStep, Stuck::kTeardown}) {
    SCOPED_TRACE(static_cast<int>(where));
    EXPECT_EXIT(WayOutStuckAt(where), ::testing::ExitedWithCode(3), "");
  }
}

TEST(WayOutDeathTest, AWayOutThatIsNotStuckEndsOnItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WayOut out(std::chrono::seconds(60), [] { std::_Exit(3); });
        bool ran = false;
        out.Add("first", [&ran] {
          if (!ran) std::_Exit(4);  // steps run in reverse: "second" comes first
        });
        out.Add("second", [&ran] { ran = true; });
        out.Begin();
        out.RunAll();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dovrik::platform
