// SKILL.md: a header between "---" fences and a Markdown body. The header is a small subset of
// YAML read line by line; whatever we do not use is kept as raw text so that writing a skill back
// changes only its name, description and body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dovrik::skills {

// One header entry: a top-level key with its continuation lines, or a key-less line (comment,
// list item, stray text).
struct entry {
  std::string key;  // empty when the entry does not start with a top-level key
  std::string raw;  // every line of the entry joined with "\n", without the final line end
};

struct Doc {
  std::string name;
  std::string description;
  std::string body;
  std::vector<entry> entries;
};

inline constexpr std::string_view kErrNoHeader = "SKILL.md 에 머리말(---)이 없어요";

base::Result<Doc> Parse(std::string_view data);

// The whole SKILL.md for doc (or a fresh header when doc is null) with the new name, description
// and body; every other header entry is written back as it was.
std::string Render(const Doc* doc, std::string_view name, std::string_view description,
                   std::string_view body);

}  // namespace dovrik::skills
