// Stands in for the orchestrator in the test that kills it: starts the coding agent through the
// supervisor (argv[1] the program, argv[2] the work folder), prints "pid N" once it serves, and
// waits to be killed.
#include <chrono>
#include <cstdio>
#include <thread>

#include "sidecar/sidecar.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  dovrik::sidecar::SpawnOptions opts;
  opts.program = argv[1];
  opts.work_folder = argv[2];
  opts.producer_model = "fake/fake-model";
  auto sp = dovrik::sidecar::spawnOpenCode(dovrik::base::Context::Background(), opts);
  if (!sp) {
    std::fprintf(stdout, "error %s\n", sp.error().message().c_str());
    return 1;
  }
  std::fprintf(stdout, "pid %d\n", static_cast<int>(sp->supervisor->Pid()));
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
