// The keeper of a program whose every process must end with it: a forked child of the
// orchestrator that runs the program below itself and is the subreaper of all it starts, so no
// process of the program's can slip away by leaving its group or session, or by dropping a
// variable. When the program ends, when the keeper gets SIGTERM (a stop, or the orchestrator's
// death through the parent-death signal) it kills every process left below it.
#pragma once

#include <sys/types.h>

namespace dovrik::platform {

// Called in the forked child in place of exec: the caller has set up the process group, the
// standard streams, the working folder and the exec-failure pipe (fd 3, close-on-exec). Runs path
// with argv and envp below the keeper; report(stage) is how the program's start failure is told.
// Only async-signal-safe calls happen here.
[[noreturn]] void RunKept(const char* path, char* const* argv, char* const* envp, pid_t parent,
                          void (*report)(int stage));

}  // namespace dovrik::platform
