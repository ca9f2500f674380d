// Skills in the chat lane: always-on skills written into the prompt, on-demand skills listed by
// name and loaded with load_skill, and their files read with read_skill_file.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/seams.h"
#include "skills/skill.h"

namespace dovrik::engine {

inline constexpr std::size_t kSkillFilesListed = 40;

struct SkillSplit {
  std::vector<skills::Skill> always;     // always-on, described or not
  std::vector<skills::Skill> on_demand;  // the others that have a description
};
SkillSplit splitSkills(const std::vector<skills::Skill>& list);

// The always-on block for the given skills; empty for none.
std::string renderAlwaysSkills(const std::vector<skills::Skill>& list);
// The skills part of the chat system prompt.
std::string chatSkillPrompt(const std::vector<skills::Skill>& active);
// Every run of white space made one blank, the ends trimmed.
std::string oneLine(std::string_view text);
// The first skill whose name equals the trimmed name exactly; null when none does.
const skills::Skill* findSkill(const std::vector<skills::Skill>& list, std::string_view name);

// The code lane's always-on skills seam: the always-on half of the skills, rendered.
std::shared_ptr<AlwaysSkills> NewPromptSkills();

}  // namespace dovrik::engine
