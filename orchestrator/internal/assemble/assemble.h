// The assemble consultation: the lead model of one instruction puts collaborator models to work
// in tool loops of their own, within the user's budget, and publishes their staged file changes
// into the work folder after version and permission checks.
#pragma once

#include <memory>

#include "engine/engine.h"
#include "engine/seams.h"

namespace dovrik::assemble {

// The consultation over e, for Engine::WithAssemble; e must outlive it.
std::shared_ptr<engine::Assemble> New(engine::Engine& e);

}  // namespace dovrik::assemble
