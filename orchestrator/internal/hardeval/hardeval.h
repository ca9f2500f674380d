// The hard checks: the user's test, typecheck and lint commands, run one after another in the work
// folder after every producer turn, judged by their exit codes.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "config/config.h"
#include "model/records.h"
#include "redact/redact.h"

namespace dovrik::hardeval {

using Check = config::CheckSpec;

// Asked for the texts to mask when a run starts (keys can change between runs).
using redact::SecretsSource;

inline constexpr std::size_t kMaxOutput = 16384;
inline constexpr char kTruncatedNote[] = "\n... (output truncated)";
inline constexpr char kMask[] = "(redacted)";
inline constexpr char kDefaultShell[] = "/bin/sh";
inline constexpr std::chrono::seconds kDefaultTimeout{300};

class Runner {
 public:
  // Checks run in dir with the given time limit each; the output masks every non-empty text of
  // redact and of secrets (when given). shell runs each command line as `shell -c line`.
  Runner(std::string dir, base::Duration timeout, std::vector<std::string> redact,
         SecretsSource secrets = nullptr, std::string shell = kDefaultShell);

  // Runs every check in order; a failing check does not stop the next. regression is set when a
  // check named in passed_before fails now. Errors: the shell cannot be found, or a check has an
  // empty command.
  base::Result<model::ExecResult> Run(const base::Context& ctx, const std::vector<Check>& checks,
                                      const std::set<std::string>& passed_before) const;

  // The checks run the folder's code (its Makefile, its test scripts), which the agent may have
  // written: box, when set, gives the command line that runs a check's argv in the sandbox.
  using Boxer = std::function<std::vector<std::string>(const std::vector<std::string>& argv,
                                                       const std::string& dir)>;
  void SetBox(Boxer box) { box_ = std::move(box); }

 private:
  // (passed, output)
  std::pair<bool, std::string> runOne(const base::Context& ctx, const std::string& name,
                                      const std::string& line,
                                      const std::vector<std::string>& secrets) const;
  std::vector<std::string> secretsNow() const;

  std::string dir_;
  base::Duration timeout_;
  std::vector<std::string> redact_;
  SecretsSource secrets_;
  std::string shell_;
  Boxer box_;
};

Runner NewRunner(std::string dir, base::Duration timeout, std::vector<std::string> redact,
                 SecretsSource secrets = nullptr);

// The names of the checks that passed.
std::set<std::string> PassedSet(const model::ExecResult& r);

}  // namespace dovrik::hardeval
