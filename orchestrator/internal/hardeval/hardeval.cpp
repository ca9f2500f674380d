/*
 * Runs shell commands in one folder and turns their exit codes and output into a pass/fail record.
 * Run confirms that the shell exists, gathers the texts to mask once, then hands the checks one by
 * one to runOne. There the output goes through stages whose order matters: bounded capture,
 * masking, cutting to size, and last the time-out note. PassedSet takes the passed names out of
 * one result, in the form Run accepts as passed_before to spot a regression.
 */
#include "hardeval/hardeval.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.h"
#include "platform/environ.h"
#include "platform/process.h"

namespace dovrik::hardeval {
namespace {

// Read this much of a check's output; everything past it is drained and dropped. Far above the
// kept 16 KiB, so masking still sees whole secrets around the cut.
constexpr std::size_t kCapture = 1u << 20;

base::Result<std::string> findShell(const std::string& shell) {
  if (shell.find('/') == std::string::npos) return platform::LookPath(shell);
  struct stat st;
  // A directory can carry the execute bit too, so access alone would accept one; stat must also
  // show a regular file, and it follows symlinks to get there.
  if (::stat(shell.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(shell.c_str(), X_OK) != 0) {
    return base::Fail(base::Errorf("exec: {}: not an executable file", base::Quote(shell)));
  }
  return shell;
}

}  // namespace

Runner::Runner(std::string dir, base::Duration timeout, std::vector<std::string> redact,
               SecretsSource secrets, std::string shell)
    : dir_(std::move(dir)),
      timeout_(timeout),
      secrets_(std::move(secrets)),
      shell_(std::move(shell)) {
  for (auto& r : redact) {
    if (!r.empty()) redact_.push_back(std::move(r));
  }
}

// Run calls this once, so its checks share one list; a key the source changes later counts from
// the next Run.
std::vector<std::string> Runner::secretsNow() const {
  std::vector<std::string> all = redact_;
  if (secrets_) {
    for (auto& s : secrets_()) {
      if (!s.empty()) all.push_back(std::move(s));
    }
  }
  // Longest first, so a secret that contains another is masked whole.
  return redact::PrepareSecrets(all);
}

base::Result<model::ExecResult> Runner::Run(const base::Context& ctx,
                                            const std::vector<Check>& checks,
                                            const std::set<std::string>& passed_before) const {
  model::ExecResult result;
  result.pass = true;
  // Returns before the shell lookup, so a missing shell is no error when there is nothing to run.
  if (checks.empty()) return result;
  auto shell = findShell(shell_);
  if (!shell) {
    return base::Fail(
        base::Wrapf(shell.error(),
                    "하드 체크를 실행할 셸({})을 찾지 못했어요. DOVRIK_CHECK_* 설정을 지우면 "
                    "하드 체크 없이 계속할 수 있어요",
                    shell_));
  }
  std::vector<std::string> secrets = secretsNow();
  for (const auto& check : checks) {
    // Found only when its turn comes: earlier checks have run by then, and the error replaces
    // their results.
    if (check.Cmd.empty()) {
      return base::Fail(
          base::Errorf("hardeval: check {} has empty command", base::Quote(check.Name)));
    }
    auto [passed, output] = runOne(ctx, check.Name, check.Cmd, secrets);
    result.checks.push_back(model::CheckResult{check.Name, check.Cmd, passed, std::move(output)});
    if (!passed) {
      result.pass = false;
      // With passed_before {"typecheck"}, a typecheck that exits 2 sets this; {"build"}, a name
      // not among the checks, never does.
      if (passed_before.contains(check.Name)) result.regression = true;
    }
  }
  return result;
}

std::pair<bool, std::string> Runner::runOne(const base::Context& ctx, const std::string& name,
                                            const std::string& line,
                                            const std::vector<std::string>& secrets) const {
  auto [limited, cancel] = base::WithTimeout(ctx, timeout_);
  platform::Command cmd;
  cmd.argv = {shell_, "-c", line};
  if (box_) cmd.argv = box_(cmd.argv, dir_);
  cmd.env = platform::ScrubbedEnviron();
  cmd.dir = dir_;
  cmd.output = platform::Output::kMerged;
  auto res = platform::Run(limited, cmd, kCapture);
  cancel();

  std::string output;
  bool passed = false;
  if (!res) {
    // A command that could not be run counts as a failed check with the error as its output, so
    // Run goes on to the next one.
    output = res.error().message();
  } else {
    output = std::move(res->out);
    // The front secret is the longest, so an unfinished one at the end is at least a byte shorter:
    // if the longest has 22 bytes, the last 21 go.
    if (res->out_truncated && !secrets.empty()) {
      // The capture may have stopped inside a secret; drop what could be its start.
      std::size_t keep =
          output.size() > secrets.front().size() ? output.size() - secrets.front().size() + 1 : 0;
      output.resize(keep);
    }
    passed = !res->killed && res->status.Success();
  }
  // Mask first, then cut: no part of a secret may survive at the cut's edge.
  output = redact::Redact(output, secrets, kMask);
  if (output.size() > kMaxOutput) {
    // The output reaches the next prompt's critique: never leave half a character there.
    output.resize(base::CutBytes(output, kMaxOutput).size());
    output += kTruncatedNote;
  }
  // A cancel by the caller can kill the command too, so killed alone does not prove a time-out.
  bool timedOut = res && res->killed && !ctx.Cancelled() && limited.Err() &&
                  limited.Err()->Is(base::ErrDeadlineExceeded());
  if (timedOut) {
    // Added after the cut, so the note survives however long the output was.
    output += fmt::format("\n(check {} timed out after {})", base::Quote(name),
                          base::FormatDuration(timeout_));
    passed = false;
  }
  return {passed, std::move(output)};
}

Runner NewRunner(std::string dir, base::Duration timeout, std::vector<std::string> redact,
                 SecretsSource secrets) {
  return Runner(std::move(dir), timeout, std::move(redact), std::move(secrets));
}

std::set<std::string> PassedSet(const model::ExecResult& r) {
  std::set<std::string> out;
  for (const auto& c : r.checks) {
    if (c.pass) out.insert(c.name);
  }
  return out;
}

}  // namespace dovrik::hardeval
