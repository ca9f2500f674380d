/*
 * Finds a completion report inside a longer text, and logs token counts per prompt when the
 * environment turns that on. The search splits the text into lines, pairs the fence lines into
 * blocks and tries the blocks from last to first until one decodes as a finished report. The text
 * around that block is returned beside it. Lines are views into the caller's text, while block
 * bodies are copies.
 */
#include "harness/report.h"

#include <cstdlib>

#include "base/json.h"
#include "base/utf8.h"
#include "logging/log.h"

namespace dovrik::harness {

namespace {

// The text after the last newline is a line too, even when empty: "a\n" gives "a" and "", and
// empty text gives one empty line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool IsFence(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // Whatever follows the backticks is ignored, so "```json" opens a block and would close one as
  // well.
  return line.substr(i).starts_with("```");
}

std::string JoinLines(const std::vector<std::string_view>& lines, std::size_t from,
                      std::size_t to) {
  // Takes the lines from "from" up to but not including "to"; an empty range gives an empty
  // string.
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// The probe only needs summary present and not null, and done present and true; a wrong type for
// either is a decode error like any other.
bool QualifiesAsReport(std::string_view body) {
  bool has_summary = false, done = false;
  auto st = base::DecodeObject(body, base::JsonKeys::kFold, [&](base::JsonIn& f) {
    std::string summary;
    const base::OrderedJson* s = f.Find("summary");
    has_summary = s != nullptr && !s->is_null();
    f("summary", summary);
    f("done", done);
  });
  return st && has_summary && done;
}

// Decodes all four fields, so a block that qualified can still be refused here over a wrong type
// in changed_files or assumptions.
std::optional<model::CompletionReport> ReadReport(std::string_view body) {
  model::CompletionReport r;
  auto st = base::DecodeObject(body, base::JsonKeys::kFold, [&](base::JsonIn& f) {
    f("summary", r.summary)("changed_files", r.changed_files);
    f("done", r.done)("assumptions", r.assumptions);
  });
  if (!st) return std::nullopt;
  return r;
}

}  // namespace

// With the lines "hi", "```", "{}", "```" the one span has body "{}", start 1 and end 3. A fence
// left open at the end gives no span.
std::vector<blockSpan> fencedSpans(const std::vector<std::string_view>& lines) {
  std::vector<blockSpan> spans;
  bool open = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!IsFence(lines[i])) continue;
    if (!open) {
      open = true;
      start = i;
    } else {
      spans.push_back(blockSpan{JoinLines(lines, start + 1, i), start, i});
      open = false;
    }
  }
  return spans;
}

ExtractedReport ExtractReport(std::string_view text) {
  auto lines = SplitLines(text);
  auto spans = fencedSpans(lines);
  // The last report wins, so an earlier draft or example does not hide it.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    std::string_view body = base::TrimSpace(it->body);
    if (!QualifiesAsReport(body)) continue;
    auto report = ReadReport(body);
    if (!report) continue;
    std::string before = JoinLines(lines, 0, it->start);
    std::string after = JoinLines(lines, it->end + 1, lines.size());
    std::string rest = before;
    // Skipped when the closing fence is the last line. Otherwise "a" before and "b" after the
    // block become "a\nb".
    if (it->end + 1 < lines.size()) {
      rest.push_back('\n');
      rest += after;
    }
    return ExtractedReport{std::move(report), std::string(base::TrimSpace(rest)), true};
  }
  return ExtractedReport{std::nullopt, std::string(base::TrimSpace(text)), false};
}

bool PromptAuditEnabled() {
  const char* v = std::getenv("DOVRIK_PROMPT_AUDIT");
  if (v == nullptr) return false;
  std::string s = base::ToLowerASCII(base::TrimSpace(v));
  // Any other value turns the audit on, even "no" or "off".
  return !(s.empty() || s == "0" || s == "false");
}

std::vector<std::string> PromptAuditLines(int turn, std::size_t prompt_bytes,
                                          std::size_t prompt_runes,
                                          const std::vector<UsagePayload>& usage) {
  std::vector<std::string> out;
  out.push_back(fmt::format("prompt-audit: turn={} ours_bytes={} ours_runes={} messages={}", turn,
                            prompt_bytes, prompt_runes, usage.size()));
  std::int64_t prompt = 0, hit = 0, completion = 0;
  for (std::size_t i = 0; i < usage.size(); ++i) {
    const auto& u = usage[i];
    // The prompt count includes cached tokens, so the miss is the difference: prompt 125 with hit
    // 20 gives miss 105.
    out.push_back(fmt::format("prompt-audit:   msg[{}] prompt={} hit={} miss={} out={} cost={:.6f}",
                              i + 1, u.prompt, u.cache_hit, u.prompt - u.cache_hit, u.completion,
                              u.cost_usd));
    prompt += u.prompt;
    hit += u.cache_hit;
    completion += u.completion;
  }
  out.push_back(fmt::format("prompt-audit: turn={} TOTAL prompt={} hit={} miss={} out={}", turn,
                            prompt, hit, prompt - hit, completion));
  return out;
}

void LogPromptAudit(int turn, std::size_t prompt_bytes, std::size_t prompt_runes,
                    const std::vector<UsagePayload>& usage) {
  if (!PromptAuditEnabled()) return;
  for (const auto& line : PromptAuditLines(turn, prompt_bytes, prompt_runes, usage)) {
    logging::Print(line);
  }
}

}  // namespace dovrik::harness
