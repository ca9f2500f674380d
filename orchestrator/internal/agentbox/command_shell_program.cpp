#include "agentbox/command_shell_program.h"

#include "agentbox/command_shell_digest.h"

// The program's bytes go into the library as they are; the digest names the build of the program
// they come from, so that the object is made anew whenever the program changes.
asm(".pushsection .rodata\n"
    ".balign 16\n"
    ".globl dovrik_command_shell_begin\n"
    ".hidden dovrik_command_shell_begin\n"
    "dovrik_command_shell_begin:\n"
    "# " DOVRIK_COMMAND_SHELL_DIGEST
    "\n"
    ".incbin \"" DOVRIK_COMMAND_SHELL_PROGRAM
    "\"\n"
    ".globl dovrik_command_shell_end\n"
    ".hidden dovrik_command_shell_end\n"
    "dovrik_command_shell_end:\n"
    ".popsection\n");

extern "C" const char dovrik_command_shell_begin[];
extern "C" const char dovrik_command_shell_end[];

namespace dovrik::agentbox {

std::string_view CommandShellProgram() {
  return {dovrik_command_shell_begin,
          static_cast<std::size_t>(dovrik_command_shell_end - dovrik_command_shell_begin)};
}

}  // namespace dovrik::agentbox
