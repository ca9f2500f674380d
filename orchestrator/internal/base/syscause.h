// The system's failure causes in the user's words. The system says them in English
// ("Permission denied", "Read-only file system"); a notice or an error the user reads says the
// cause in Korean and may add the system's own words after it.
#pragma once

#include <string>
#include <string_view>

namespace dovrik::base {

// The cause of an errno value in Korean ("" for one without words of ours).
std::string_view SysCauseText(int err);

// The first known cause named in an error text (the system's words, in any case, or our own
// "not a folder"), in Korean; "" when the text names none.
std::string_view SysCauseIn(std::string_view text);

// True when the text says the system had no thread or process left to give (EAGAIN from a thread
// or fork).
bool OutOfThreadsOrProcesses(std::string_view text);

}  // namespace dovrik::base
