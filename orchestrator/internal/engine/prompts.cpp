/*
 * Builds the text that a coding turn starts from, turns its outcome into notes for the next
 * attempt, condenses earlier entries into a recap, and prices token usage. buildPrompt ends with
 * kOperatingContract, and withSubsessionNote later finds that contract by its exact text, so both
 * depend on the same bytes. After a turn, buildCritique reads the recorded outcome, asking
 * refusedAction for details when a refused permission stopped the run; its result fits the
 * critique argument of buildPrompt. Nothing is remembered between calls.
 */
#include "engine/prompts.h"

#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.h"
#include "model/run_error.h"

namespace dovrik::engine {

// The extern declaration in the header gives this const external linkage; without it the name
// would be local to this translation unit.
const std::string_view kOperatingContract =
    "Operating contract:\n"
    "- Never ask the user questions. If blocked, make a reasonable assumption and record it in the "
    "\"assumptions\" field of your completion report.\n"
    "- Work in the smallest independently-evaluable slice; stop at a point where the work can be "
    "verified, then report.\n"
    "- When the slice is complete, end your final message with a fenced json completion report:\n"
    "\n"
    "```json\n"
    "{\"summary\": \"<one line>\", \"changed_files\": [\"...\"], \"done\": true, \"assumptions\": "
    "[\"...\"]}\n"
    "```";

// Parts appear in a fixed order, and an empty optional part drops out together with its heading.
// With only the instruction "do it", the result is "do it", a blank line and the contract.
std::string buildPrompt(std::string_view instruction, std::string_view critique,
                        std::string_view always_skills, std::string_view instructions) {
  std::string out;
  // Trimming first means that instructions made of whitespace alone count as empty and produce no
  // heading.
  std::string_view trimmed = base::TrimSpace(instructions);
  if (!trimmed.empty()) {
    out += "## User's global instructions (follow throughout)\n";
    out += trimmed;
    out += "\n\n";
  }
  if (!always_skills.empty()) {
    out += always_skills;
    // A single newline puts the instruction directly on the line after the skills, with no blank
    // line between.
    out += "\n";
  }
  out += instruction;
  if (!critique.empty()) {
    out += "\n\n## Critique of the previous attempt (address all of it)\n";
    out += critique;
  }
  out += "\n\n";
  out += kOperatingContract;
  return out;
}

std::string withSubsessionNote(std::string_view prompt, std::string_view note) {
  if (note.empty()) return std::string(prompt);
  // Searching from the end matters when the instruction itself quotes the contract: the last match
  // is the one buildPrompt appended.
  auto at = prompt.rfind(kOperatingContract);
  if (at == std::string_view::npos) return fmt::format("{}\n\n{}", prompt, note);
  return fmt::format("{}{}\n{}", prompt.substr(0, at), note, prompt.substr(at));
}

// Replays the events in order, remembering each question by its id so that a later reply can be
// matched to it. With several refusals, the last one is returned.
std::string refusedAction(const harness::TurnResult& result) {
  std::map<std::string, std::string> asked;
  std::string last, refused;
  for (const auto& ev : result.Events) {
    if (ev.Type == harness::EventPermissionAsked) {
      harness::PermissionAskedPayload p;
      if (!harness::DecodePayload(ev.Payload, p)) continue;
      std::string text = p.permission;
      for (const auto& pattern : p.patterns.value_or(std::vector<std::string>{})) {
        // The text still equals the bare permission only before the first pattern is added, which
        // selects the separator: "bash" with "rm -rf build" and "ls" becomes "bash rm -rf build,
        // ls".
        text += (text == p.permission ? " " : ", ") + pattern;
      }
      asked[p.id] = last = std::string(base::CutRunes(text, 300));
    } else if (ev.Type == harness::EventPermissionReplied) {
      harness::PermissionRepliedPayload p;
      if (!harness::DecodePayload(ev.Payload, p) || p.reply != "reject") continue;
      auto it = asked.find(p.request_id);
      // A reply whose id matches no recorded question falls back to the latest question asked, or
      // to "" when there was none.
      refused = it != asked.end() ? it->second : last;
    }
  }
  return refused;
}

// Notes come in the order regression, failed checks, how the run ended, then unmade changes. The
// endings exclude one another, while the other parts can combine.
std::string buildCritique(const model::Turn& turn, const harness::TurnResult& result,
                          bool no_change) {
  std::string out;
  if (turn.regression) {
    out +=
        "REGRESSION: this attempt broke previously passing checks and was rolled back; the "
        "working tree is back at the previous checkpoint.\n";
  }
  if (turn.exec_result && !turn.exec_result->pass) {
    out += "Hard check failures:\n";
    for (const auto& c : turn.exec_result->checks) {
      if (c.pass) continue;
      out += fmt::format("- {} (`{}`):\n{}\n", c.name, c.cmd, c.output);
    }
  }
  if (turn.done_class == model::DonePremature) {
    out +=
        "Note: the previous run ended without a completion report; always end with the fenced "
        "json report.\n";
  } else if (turn.done_class == model::DoneForcedIncomplete &&
             result.CapReason.starts_with(harness::kRejectedPermission)) {
    std::string action = refusedAction(result);
    // The refusal case has to be tested before the general forced-incomplete one, which would
    // otherwise report it as an exceeded cap.
    out += fmt::format(
        "Note: the user refused permission for {}, and the previous run stopped there. Do not ask "
        "for that action again: do the work another way, or finish and say in the report what "
        "is left undone without it.\n",
        action.empty() ? std::string("an action") : "this action: `" + action + "`");
  } else if (turn.done_class == model::DoneForcedIncomplete) {
    out +=
        "Note: the previous run exceeded the per-turn cap and was force-stopped; finish a smaller "
        "slice.\n";
  } else if (turn.done_class == model::DoneError) {
    if (!result.ErrorMessage.empty()) {
      out += fmt::format("Note: the previous run failed with a session error: {}\n",
                         result.ErrorMessage);
    } else {
      out += "Note: the previous run failed with a session error.\n";
    }
  }
  if (no_change) {
    out +=
        "Note: the previous run's completion report listed changed files, but the work folder "
        "did not change: those edits never happened (check the tool results for refused calls). "
        "Make the changes, then report.\n";
  }
  // Removes the last note's newline; a turn with nothing to report yields "", for which
  // buildPrompt leaves out the critique section.
  return std::string(base::TrimSpace(out));
}

namespace {

// These states keep a consultation out of the recap; any other status, such as "failed", lets it
// in.
bool hiddenAssembleStatus(std::string_view s) {
  return s == "running" || s == "waiting" || s == "permission";
}

}  // namespace

std::string_view TailBytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so they are skipped. For "a가b" (5
  // bytes) and a limit of 3, start moves from 2 to 4 and "b" is kept. The result is a view into s
  // and must not outlive its storage.
  std::size_t start = s.size() - max_bytes;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

// Keeps the order of the entries. One that cannot be decoded, or whose type has no branch here,
// adds nothing.
std::string BuildCodeRecap(const std::vector<model::Entry>& entries) {
  std::vector<std::string> groups;
  for (const auto& e : entries) {
    if (e.type == model::EntryUserInstruction) {
      auto p = model::DecodePayload<model::UserInstructionPayload>(e);
      if (p && !p->text.empty()) groups.push_back("[사용자] " + p->text);
    } else if (e.type == model::EntryActivity) {
      auto p = model::DecodePayload<model::ActivityPayload>(e);
      if (!p) continue;
      if (p->kind == "message" && !p->detail.empty()) {
        groups.push_back("[생산자] " + p->detail);
      } else if (p->kind == "sub-session" && p->status == model::ActivityDone && p->sub &&
                 !p->sub->result.empty()) {
        groups.push_back(
            fmt::format("[하위 세션 · {}] {}\n{}", p->sub->model, p->sub->title, p->sub->result));
      }
    } else if (e.type == model::EntryAssemble) {
      auto p = model::DecodePayload<model::AssemblePayload>(e);
      if (!p || hiddenAssembleStatus(p->status)) continue;
      groups.push_back(
          fmt::format("[협업 · {} · {}] {}\n{}", p->model, p->status, p->question, p->text));
    } else if (e.type == model::EntryCompletionReport) {
      auto p = model::DecodePayload<model::CompletionReport>(e);
      if (!p || p->summary.empty()) continue;
      std::string line = "[완료 보고] " + p->summary;
      if (!p->changed_files.empty()) {
        line += fmt::format(" (변경: {})", fmt::join(p->changed_files, ", "));
      }
      groups.push_back(std::move(line));
    }
  }
  std::string out = fmt::format("{}", fmt::join(groups, "\n"));
  // The limit applies to the kept tail alone, so a shortened recap is longer than that tail by the
  // marker and a newline.
  if (out.size() <= kRecapLimit) return out;
  // The cut never splits a character: the kept part starts at the next whole one.
  return fmt::format("{}\n{}", kRecapCut, TailBytes(out, kRecapLimit));
}

Price priceUsage(std::int64_t prompt, std::int64_t completion, std::int64_t cache_hit,
                 const config::CatalogModel& m) {
  auto c = config::PriceUsage(m, prompt, completion, cache_hit);
  return {c.priced, c.usd};
}

Price UsageCostUSD(std::string_view model_id, const model::TokenUsage& usage) {
  auto m = config::FindModel(model_id);
  // An unknown model gives the default Price, unpriced at 0, which differs from a priced call that
  // cost nothing.
  if (!m) return {};
  return priceUsage(usage.prompt, usage.completion, usage.cache_hit, *m);
}

}  // namespace dovrik::engine
