// A human gate for benchmarks that never ask the user: questions end the run, permissions are
// rejected.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.h"

namespace dovrik::benchkit {

class NoGate : public engine::HumanGate {
 public:
  base::Result<engine::GateAnswer> Decide(const base::Context&, const std::string&,
                                          const model::HumanReason&, std::int64_t) override {
    return base::Fail(base::Error("no gate"));
  }
  base::Result<model::HumanChoice> DecidePermission(const base::Context&, const std::string&,
                                                    const model::PermissionRequest&) override {
    return std::string(model::ChoiceReject);
  }
};

}  // namespace dovrik::benchkit
