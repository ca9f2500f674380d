#include "docgen/docx_internal.h"

namespace dovrik::docgen {

// Charts are not read yet: a chart reference shows as its mark.
std::optional<wNode> chartNode(const wPackage&, std::string_view) { return std::nullopt; }

}  // namespace dovrik::docgen
