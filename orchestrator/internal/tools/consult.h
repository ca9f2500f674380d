// The lead model's tool for handing an assignment to an assemble collaborator, the same record in
// the chat lane and on the agent's tool endpoint.
#pragma once

#include "tools/registry.h"

namespace dovrik::tools {

Descriptor AssembleConsultTool();

}  // namespace dovrik::tools
