// Finding the producer's fenced JSON completion report in its text, and the opt-in per-turn log of
// prompt sizes and model-message costs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/event.h"
#include "model/records.h"

namespace dovrik::harness {

struct ExtractedReport {
  std::optional<model::CompletionReport> report;
  std::string rest;  // the text without the report's block, trimmed
  bool found = false;
};

// The last fenced block that is a report with "done": true is the report; earlier report blocks
// stay in the remaining text.
ExtractedReport ExtractReport(std::string_view text);

struct blockSpan {
  std::string body;
  std::size_t start = 0;  // line of the opening fence, from 0
  std::size_t end = 0;    // line of the closing fence
};
std::vector<blockSpan> fencedSpans(const std::vector<std::string_view>& lines);

// DOVRIK_PROMPT_AUDIT from the process environment, read at each call.
bool PromptAuditEnabled();

// The audit lines for one turn, whether or not the audit is on.
std::vector<std::string> PromptAuditLines(int turn, std::size_t prompt_bytes,
                                          std::size_t prompt_runes,
                                          const std::vector<UsagePayload>& usage);
// Logs PromptAuditLines when the audit is on.
void LogPromptAudit(int turn, std::size_t prompt_bytes, std::size_t prompt_runes,
                    const std::vector<UsagePayload>& usage);

}  // namespace dovrik::harness
