// Waiting for something another thread or process does. The limits are generous on purpose: a
// loaded two-core machine can be slow, and a wait that returns early on success costs nothing.
#pragma once

#include <chrono>
#include <thread>

namespace dovrik::testkit {

using namespace std::chrono_literals;

// Polls cond until it holds or limit passes; returns its last value.
template <class Cond>
bool WaitUntil(Cond&& cond, std::chrono::milliseconds limit = 20s,
               std::chrono::milliseconds every = 5ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace dovrik::testkit
