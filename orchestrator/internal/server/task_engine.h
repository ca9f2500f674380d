// The engine operations the task routes call beyond starting and continuing runs.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "model/records.h"

namespace dovrik::engine {
class Engine;
}

namespace dovrik::server {

// The engine's check of an assemble setting; without an engine only an absent or switched-off
// setting passes.
base::Status ValidateAssemble(engine::Engine* eng,
                              const std::optional<model::AssembleConfig>& config,
                              const std::string& model_id, const std::string& kind);

// The engine's refusal of a steer (the running turn cannot take text now).
const base::Error& SteerUnavailable();
bool IsSteerUnavailable(const base::Error& err);

base::Status SteerTask(engine::Engine& eng, const base::Context& ctx, const std::string& task_id,
                       const std::string& text);
base::Status StopSubsession(engine::Engine& eng, const base::Context& ctx, const model::Task& sub,
                            const std::string& parent_session);
base::Status NoteSubStopped(engine::Engine& eng, const base::Context& ctx,
                            const std::string& parent_session, const model::Task& sub,
                            const std::string& note);

}  // namespace dovrik::server
