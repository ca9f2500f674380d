// The agent's command shell (shell/command_shell.cpp), as the program's bytes.
#pragma once

#include <string_view>

namespace dovrik::agentbox {

std::string_view CommandShellProgram();

}  // namespace dovrik::agentbox
