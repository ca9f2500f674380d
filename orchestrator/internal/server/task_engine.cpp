#include "server/task_engine.h"

#include "engine/engine.h"

namespace dovrik::server {

base::Status ValidateAssemble(engine::Engine* eng,
                              const std::optional<model::AssembleConfig>& config,
                              const std::string& model_id, const std::string& kind) {
  if (eng) return eng->ValidateAssemble(config, model_id, kind);
  if (!config || !config->enabled) return base::Ok();
  return base::Fail(base::Error("어셈블에 사용할 모델이 없습니다"));
}

// Interim until the engine steers: nothing can take text.
const base::Error& SteerUnavailable() {
  static const base::Error err = base::Error::Sentinel(
      "지금은 도는 작업에 지시를 넣을 수 없어요 — 작업이 끝나면 이어서 보내 주세요");
  return err;
}

bool IsSteerUnavailable(const base::Error& err) { return err.Is(SteerUnavailable()); }

base::Status SteerTask(engine::Engine&, const base::Context&, const std::string&,
                       const std::string&) {
  return base::Fail(SteerUnavailable());
}

base::Status StopSubsession(engine::Engine&, const base::Context&, const model::Task&,
                            const std::string&) {
  return base::Fail(base::Error("하위 세션이 아닙니다"));
}

base::Status NoteSubStopped(engine::Engine&, const base::Context&, const std::string&,
                            const model::Task&, const std::string&) {
  return base::Ok();
}

}  // namespace dovrik::server
