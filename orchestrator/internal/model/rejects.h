// The three channels through which a refused call of the coding agent reaches the running turn:
// a refused token (the path), a refused plan call (the reason) and a classified model failure;
// and the meter the relays count the turn's model calls on.
// Start-up makes them once; the server feeds them and the turn runner reads them.
#pragma once

#include <memory>
#include <string>

#include "base/chan.h"
#include "model/run_error.h"
#include "model/turn_meter.h"

namespace dovrik::model {

struct RejectChannels {
  base::ChanPtr<std::string> auth;
  base::ChanPtr<std::string> plan;
  base::ChanPtr<RunError> model;
  std::shared_ptr<TurnMeter> meter;  // null: calls are not metered

  // One-slot channels, as the turn runner expects them.
  static RejectChannels Make() {
    return {base::MakeChan<std::string>(1), base::MakeChan<std::string>(1),
            base::MakeChan<RunError>(1), std::make_shared<TurnMeter>()};
  }
};

}  // namespace dovrik::model
