// What every thread of the process is doing, for the log when something that must end does not:
// each thread's stack as return addresses, with the names the program's and the libraries'
// symbol tables give them.
#pragma once

#include <chrono>
#include <string>

namespace dovrik::platform {

// One block per thread ("thread <tid> (<name>):" and a line per frame). Each other thread is
// interrupted by a signal to record its own stack; one that does not answer within wait (it
// blocks the signal, or the system is slow) is listed without frames.
std::string AllThreadStacks(std::chrono::milliseconds wait);

}  // namespace dovrik::platform
