// Keeping the orchestrator's process tree: every program it starts, and whatever those start in
// turn, stays ours to end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <vector>

namespace dovrik::platform {

// `superviseSelf`: makes the orchestrator the child subreaper of everything below it, so that a
// grandchild whose parent dies is reparented here (and not to init), where the process layer's
// group kill and parent-death signal still reach it. Also starts the reaper of such orphans.
// Failures are logged; the orchestrator then runs on without them.
void superviseSelf();

// Reaps the orphans adopted here that have exited; gives how many. Exit statuses the process
// layer waits for are never taken.
int ReapOrphans();

// The processes of this user that /proc lists, this one left out.
std::vector<pid_t> OwnProcesses();

// The processor time used so far by root and everything below it (reaped children included);
// nullopt once root is gone. Whether a process is getting on shows in this growing.
std::optional<std::chrono::milliseconds> TreeCPUTime(pid_t root);

// Ends everything below this process at once (SIGKILL to each descendant and to its group when
// the group is not ours), for a way out that cannot wait for the orderly stop of each child.
void KillDescendants();

}  // namespace dovrik::platform
