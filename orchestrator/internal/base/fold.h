// Text compared without case: every letter folded, not only ASCII ones.
#pragma once

#include <string>
#include <string_view>

namespace dovrik::base {

// Appends s with every letter case-folded (Unicode full case folding: "CAFÉ" and "café", "STRASSE"
// and "straße" fold alike), for comparing text without case. A byte that is not part of a valid
// sequence is copied as it is; a line feed stays the only line feed. The Turkish dotted capital
// İ and dotless ı fold to a plain i, like I and i.
void AppendFoldedCase(std::string& out, std::string_view s);

}  // namespace dovrik::base
