// The shell as tests run it: the test page in place of the front end, its console on stdout.
#include "shell.h"

int main(int argc, char** argv) {
  return dovrik::ui::RunShell(argc, argv, {.console_to_stdout = true});
}
