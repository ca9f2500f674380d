// The number each item of a numbered list shows. Parse, the Markdown renderer and both writers
// count the same way, so a list reads alike in every format.
#pragma once

#include <cstdint>
#include <vector>

#include "docgen/document.h"

namespace dovrik::docgen {

// Deepest nesting depth told apart; deeper items count as this depth.
inline constexpr int kMaxListDepth = 31;

// One number per item (0 for a bulleted block and for continuation paragraphs). A counter per
// depth: the first item's depth starts at Start; an item drops the counters of the
// depths below it and counts on at its own; an item's Number of 0 or more sets its counter. A
// continuation paragraph ends the lists nested deeper than its item, and counts nothing.
std::vector<std::int64_t> ListNumbers(const Block& b);

}  // namespace dovrik::docgen
