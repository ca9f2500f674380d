// Diagrams of Word and PowerPoint files read as the text of their data model: a drawing refers
// to the model's part by relationship id, and the model's points carry what the diagram says.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "docgen/opc_package.h"

namespace dovrik::docgen {

// The text of the diagram data model that source_part refers to by rel_id: each point's text (its
// paragraphs joined with a blank), in the order of the points, the layout's own points left out.
// Within the part's size, the package's inflate budget and the element budget; an error says
// why the model cannot be read (no such relationship, a missing or damaged part).
base::Result<std::vector<std::string>> diagramTexts(Package& pkg, std::string_view source_part,
                                                    std::string_view rel_id);

// The mark of a diagram whose model could not be read, with the reason:
// "(도해) (읽지 못한 도해: …)".
std::string unreadDiagramMark(std::string_view desc, const base::Error& why);

}  // namespace dovrik::docgen
