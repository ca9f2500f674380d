// The own-key relay under /byok/{provider}/: the coding agent holds no provider key, so its model
// calls come here with the code-lane token, and the relay sends each to the configured address of
// the named catalog provider with the user's key, streaming the answer back.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "config/settings.h"
#include "model/turn_meter.h"
#include "server/router.h"

namespace dovrik::server {

struct KeyRelayDeps {
  // The code-lane token: the only one the relay answers.
  std::string code_token;
  // The chat base address of a catalog provider (the configured DeepSeek address for
  // "deepseek"); none: the catalog's.
  std::function<std::string(const std::string& provider)> provider_base_url;
  // The settings the keys are read from, afresh for each call; none: config::LoadSettings.
  std::function<base::Result<config::Settings>()> load_settings;
  // The running turn's meter, which every model call is counted on; null: none.
  std::shared_ptr<model::TurnMeter> meter;
};

// The launch token's refusal (403): the page has no business here.
inline constexpr std::string_view kCodeTokenRequired = "code-lane token required";
// A call refused unsent because the turn already reached its cap and is being stopped.
inline constexpr std::string_view kTurnCapReached = "이 턴의 모델 호출 한도에 이르렀어요";

void RegisterKeyRelay(Router& router, KeyRelayDeps deps);

}  // namespace dovrik::server
