/*
 * Runs the shell with default options and returns its exit code.
 */
#include "shell.h"

int main(int argc, char** argv) { return dovrik::ui::RunShell(argc, argv, {}); }
