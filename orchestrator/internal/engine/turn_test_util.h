// Both sides of a coding turn for tests that run the engine: the agent's messages, its idle end and
// a closing message carrying a complete report; and a user who ends every decision and refuses
// every permission.
#pragma once

#include <string>

#include "engine/engine.h"
#include "harness/event.h"
#include "harness/harness.h"

namespace dovrik::engine::turntest {

inline const std::string kReport =
    "Done.\n```json\n{\"summary\":\"did it\",\"changed_files\":[\"a.txt\"],\"done\":true,"
    "\"assumptions\":[]}\n```";

inline harness::Event Msg(const std::string& text) {
  harness::MessagePayload p;
  p.text = text;
  p.part_id = "p1";
  return harness::MustEvent(harness::EventMessage, p);
}

inline harness::Event Idle() { return harness::MustEvent(harness::EventSessionIdle); }

class EndGate : public HumanGate {
 public:
  base::Result<GateAnswer> Decide(const base::Context&, const std::string&,
                                  const model::HumanReason&, std::int64_t) override {
    return GateAnswer{std::string(model::ChoiceEnd), ""};
  }
  base::Result<model::HumanChoice> DecidePermission(const base::Context&, const std::string&,
                                                    const model::PermissionRequest&) override {
    return std::string(model::ChoiceReject);
  }
};

}  // namespace dovrik::engine::turntest
