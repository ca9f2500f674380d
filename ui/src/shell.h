// The desktop shell: one window with the embedded page, the orchestrator started beside it.
#pragma once

namespace dovrik::ui {

struct ShellOptions {
  // Page console messages go to standard output (the test shell reads its page's results there).
  bool console_to_stdout = false;
  // Run in the page's world at document start, after the shell's own scripts (a benchmark's
  // observer); empty for the product.
  const char* page_script = "";
};

// Runs the application; returns the process exit code (0 for a second start that handed over to
// the running one, 101 when the embedded configuration is unusable).
int RunShell(int argc, char** argv, const ShellOptions& options);

}  // namespace dovrik::ui
