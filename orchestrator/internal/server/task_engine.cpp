/*
 * Forwards the task routes' calls to the engine, so that callers of the header need only a forward
 * declaration of Engine. Apart from ValidateAssemble, which also has an answer when there is no
 * engine, each function passes its arguments and result through unchanged.
 */
#include "server/task_engine.h"

#include "engine/engine.h"

namespace dovrik::server {

base::Status ValidateAssemble(engine::Engine* eng,
                              const std::optional<model::AssembleConfig>& config,
                              const std::string& model_id, const std::string& kind) {
  if (eng) return eng->ValidateAssemble(config, model_id, kind);
  // Without an engine, an enabled setting is refused because nothing could run it; one that is
  // absent or switched off asks for nothing and passes.
  if (!config || !config->enabled) return base::Ok();
  return base::Fail(base::Error("어셈블에 사용할 모델이 없습니다"));
}

const base::Error& SteerUnavailable() { return engine::ErrSteerUnavailable(); }

bool IsSteerUnavailable(const base::Error& err) { return err.Is(engine::ErrSteerUnavailable()); }

base::Status SteerTask(engine::Engine& eng, const base::Context& ctx, const std::string& task_id,
                       const std::string& text) {
  return eng.SteerTask(ctx, task_id, text);
}

base::Status StopSubsession(engine::Engine& eng, const base::Context& ctx, const model::Task& sub,
                            const std::string& parent_session) {
  return eng.StopSubsession(ctx, sub, parent_session);
}

base::Status NoteSubStopped(engine::Engine& eng, const base::Context& ctx,
                            const std::string& parent_session, const model::Task& sub,
                            const std::string& note) {
  return eng.NoteSubStopped(ctx, parent_session, sub, note);
}

}  // namespace dovrik::server
