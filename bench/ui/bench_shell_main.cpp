// The shell with the benchmark page, its console on standard output.
#include "shell.h"

int main(int argc, char** argv) {
  return dovrik::ui::RunShell(argc, argv, {.console_to_stdout = true});
}
