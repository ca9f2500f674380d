/*
 * Turns the user's skills into text for a model, in two ways. Skills that are always on go into
 * the prompt in full; the others are listed by name and description, and the model fetches a body
 * or a file through a tool call when it needs one. The tool calls ask for the active skills again
 * each time, so they can differ from the list the prompt was built with. A lookup or read that
 * fails becomes a failed outcome whose text the model can act on.
 */
#include "engine/chat_skills.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/json.h"
#include "base/utf8.h"
#include "engine/chat_lane.h"
#include "skills/library.h"
#include "skills/scan.h"
#include "tools/args.h"

namespace dovrik::engine {

namespace {

// Opens the <available_skills> tag that chatSkillPrompt closes after the list, so the two have to
// change together.
constexpr std::string_view kOnDemandIntro =
    "\n\nSkills are instruction documents the user keeps for specific kinds of work. When the "
    "task matches one of the descriptions below, call load_skill with the skill's name BEFORE "
    "doing the work and follow what it says; do not guess a skill's contents from its name. A "
    "skill may come with files; read them with read_skill_file. Scripts cannot be run in this "
    "lane: if a skill needs a script run, say so and offer the code lane.\n<available_skills>\n";

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Shared by both skill tools; load_skill uses the name only.
struct SkillArgs {
  std::string name;
  std::string path;
};
// Reflection sees only the members listed here, so a new field has to be added to this list too.
BOOST_DESCRIBE_STRUCT(SkillArgs, (), (name, path))

// Arguments that do not decode leave the fields empty: the lookup then names what is missing.
SkillArgs DecodeSkillArgs(const std::string& raw) {
  auto a = tools::DecodeArgs<SkillArgs>(raw, tools::Unknown::kIgnore);
  return a ? std::move(*a) : SkillArgs{};
}

// The result is what the model reads, on failure too. Failure texts carry no "error: " of their
// own, since the lane puts it in front.
ChatToolOutcome SkillOutcome(std::string detail, std::string result, bool ok) {
  ChatToolOutcome o;
  o.kind = "skill";
  o.detail = std::move(detail);
  o.result = std::move(result);
  o.status = ok ? model::ActivityDone : model::ActivityFailed;
  return o;
}

class PromptSkills : public AlwaysSkills {
 public:
  std::string renderAlwaysSkills(const std::vector<skills::Skill>& list) override {
    // The free function renders whatever it is given, so the list is cut to the always-on skills
    // first. Without the engine:: prefix the name would find this method instead.
    return engine::renderAlwaysSkills(splitSkills(list).always);
  }
};

}  // namespace

// An always-on skill is kept even without a description. Any other skill with a blank one lands in
// neither list, as the prompt would have nothing to say about when to load it; findSkill can still
// find it by name.
SkillSplit splitSkills(const std::vector<skills::Skill>& list) {
  SkillSplit s;
  for (const auto& k : list) {
    if (k.always_on) {
      s.always.push_back(k);
    } else if (!IsBlank(k.description)) {
      s.on_demand.push_back(k);
    }
  }
  return s;
}

// Does not look at always_on; callers pass a list already split. An empty list gives an empty
// string, so no heading stands alone.
std::string renderAlwaysSkills(const std::vector<skills::Skill>& list) {
  if (list.empty()) return {};
  std::string out =
      "## Applicable skills (follow these instructions)\nThese skills are already loaded in full "
      "below. Do not load them again with a skill tool.\n";
  for (const auto& k : list) {
    out += "\n### " + k.name;
    if (!k.description.empty()) out += " — " + k.description;
    out += "\n";
    out += base::TrimSpace(k.body);
    out += "\n";
    if (!k.dir.empty()) {
      out += fmt::format(
          "(Base directory for this skill: {} — relative paths in it are relative to this "
          "directory.)\n",
          k.dir);
    }
  }
  return out;
}

// A run of whitespace is only remembered and written as one space before the next character, so it
// vanishes at both ends: "  a \n b " becomes "a b". Bytes of multibyte UTF-8 characters match none
// of the tests and pass unchanged.
std::string oneLine(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// Each part begins with a blank line so that it can follow other prompt text; with no usable skill
// the result is empty. Descriptions are squeezed to one line to keep one skill per list line.
std::string chatSkillPrompt(const std::vector<skills::Skill>& active) {
  SkillSplit s = splitSkills(active);
  std::string out;
  if (std::string block = renderAlwaysSkills(s.always); !block.empty()) out += "\n\n" + block;
  if (!s.on_demand.empty()) {
    out += kOnDemandIntro;
    for (const auto& k : s.on_demand)
      out += fmt::format("- {}: {}\n", k.name, oneLine(k.description));
    out += "</available_skills>";
  }
  return out;
}

// The pointer goes into the given list, so the caller must keep that list alive while using it.
// The match is exact and case-sensitive after trimming the wanted name; of duplicates the first
// wins, and no match gives null.
const skills::Skill* findSkill(const std::vector<skills::Skill>& list, std::string_view name) {
  std::string_view want = base::TrimSpace(name);
  for (const auto& k : list) {
    if (k.name == want) return &k;
  }
  return nullptr;
}

std::shared_ptr<AlwaysSkills> NewPromptSkills() { return std::make_shared<PromptSkills>(); }

std::vector<skills::Skill> ChatLane::activeSkills() {
  if (!e_.opts_.Skills) return {};
  return e_.opts_.Skills();
}

ChatToolOutcome ChatLane::execLoadSkill(const std::string& args) {
  std::string name = DecodeSkillArgs(args).name;
  std::string detail = "스킬 불러오기 — " + std::string(base::TrimSpace(name));
  std::vector<skills::Skill> active = activeSkills();
  const skills::Skill* k = findSkill(active, name);
  if (k == nullptr) {
    return SkillOutcome(detail,
                        fmt::format("no enabled skill named {} — use a name from "
                                    "<available_skills>",
                                    base::Quote(name)),
                        false);
  }
  std::string out =
      fmt::format("<skill_content name={}>\n{}\n", base::Quote(k->name), base::TrimSpace(k->body));
  if (!k->dir.empty()) {
    skills::FileList files = skills::ListFiles(k->dir);
    std::vector<std::string> rest;
    for (const auto& f : files.files) {
      // Only the top-level SKILL.md is left out; a file of that name in a subfolder is still
      // listed.
      if (f.path != "SKILL.md") rest.push_back(f.path);
    }
    if (!rest.empty()) {
      out += "\nFiles that come with this skill (read with read_skill_file):\n";
      for (std::size_t i = 0; i < rest.size() && i < kSkillFilesListed; ++i) {
        out += "- " + rest[i] + "\n";
      }
      // The note covers both cuts: more files than are shown here, or a listing that was already
      // shortened.
      if (rest.size() > kSkillFilesListed || files.truncated) out += "- … (list truncated)\n";
    }
  }
  out += "</skill_content>";
  return SkillOutcome(std::move(detail), std::move(out), true);
}

ChatToolOutcome ChatLane::execReadSkillFile(const std::string& args) {
  SkillArgs a = DecodeSkillArgs(args);
  const std::string& name = a.name;
  const std::string& path = a.path;
  std::string shown_path(base::TrimSpace(path));
  // Backslashes are changed only in the path shown in the activity; ReadFile gets the path as the
  // model wrote it.
  std::replace(shown_path.begin(), shown_path.end(), '\\', '/');
  std::string detail = fmt::format("스킬 파일 읽기 — {} / {}", base::TrimSpace(name), shown_path);
  std::vector<skills::Skill> active = activeSkills();
  const skills::Skill* k = findSkill(active, name);
  if (k == nullptr) {
    return SkillOutcome(detail, "no enabled skill named " + base::Quote(name), false);
  }
  // Checked before reading, so that a path is not looked up against an empty folder name.
  if (k->dir.empty()) return SkillOutcome(detail, "this skill has no files", false);
  auto text = skills::ReadFile(k->dir, path);
  if (!text) return SkillOutcome(detail, text.error().message(), false);
  return SkillOutcome(std::move(detail), std::move(*text), true);
}

}  // namespace dovrik::engine
