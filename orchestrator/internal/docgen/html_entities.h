// The named character references of HTML ("&copy;", "&nbsp;", …) that Markdown text may carry.
#pragma once

#include <string_view>

namespace dovrik::docgen {

// The UTF-8 text a reference's name (without "&" and ";") stands for; empty when the name is none.
std::string_view NamedCharacterReference(std::string_view name);

}  // namespace dovrik::docgen
