// Reasoning levels: which levels a model offers per lane, settling a requested level, and how each
// provider family expresses a level in chat requests and in the coding agent's model variants.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/catalog.h"
#include "model/records.h"

namespace dovrik::config {

// The levels offered for a model in one lane, with the default one (the shared record).
using ReasoningSpec = model::ReasoningSpec;

// The catalog model's reasoning controls after alias mapping; ids with a provider prefix match
// nothing.
std::optional<Reasoning> reasoningOf(std::string_view model_id);

// Lane "chat" or "code". The coding agent cannot switch Anthropic reasoning off, so that lane
// leaves "off" out for the Anthropic family.
std::optional<ReasoningSpec> ReasoningFor(std::string_view model_id, std::string_view lane);

// The requested level when offered, else the default; empty for a model without levels.
std::string ResolveReasoning(std::string_view model_id, std::string_view lane,
                             std::string_view requested);

// Extra chat-request members expressing the level, or nullopt when nothing is to be sent. The
// level is not checked against the offered ones (callers resolve first).
std::optional<base::Json> ChatReasoningBody(std::string_view model_id, std::string_view level);

// Level → variant options for the coding agent's configuration, in offered order.
std::optional<base::OrderedJson> OpenCodeVariants(std::string_view model_id);

}  // namespace dovrik::config
