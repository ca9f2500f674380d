// The loopback fake provider for streaming benchmarks.
#pragma once

#include <cstddef>

#include <benchmark/benchmark.h>

#include "fake_provider.h"

namespace dovrik::benchkit {

// Starts fake answering every request with state.range(0) text chunks of 8 bytes; false, with
// the benchmark skipped, when it could not start.
inline bool StartChunkedFake(benchmark::State& state, fakes::FakeProvider& fake) {
  if (!fake.Start()) {
    state.SkipWithError("fake provider did not start");
    return false;
  }
  fakes::ModelReply reply;
  reply.chunk_bytes = 8;
  reply.text.assign(static_cast<std::size_t>(state.range(0)) * reply.chunk_bytes, 'a');
  fake.SetDefault(fakes::Reply(reply));
  return true;
}

}  // namespace dovrik::benchkit
