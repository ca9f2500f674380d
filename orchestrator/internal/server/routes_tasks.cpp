// The per-task routes below /api/tasks/{id}/.
#include "base/json.h"
#include "history/store.h"
#include "server/routes.h"

namespace dovrik::server {

namespace {

// Tool output can hold whatever a command printed: the page reads it, the coding agent does not.
void handleToolOut(const history::Store* store, ResponseWriter& w, const Params& p) {
  std::optional<engine_api::Frame> frame;
  if (store) frame = store->LiveToolOutput(p.Get("id"), p.Get("call"));
  if (!frame) {
    writeError(w, 404, "no output kept for this call");
    return;
  }
  base::OrderedJson j;
  to_json(j, *frame);
  writeJSON(w, 200, j);
}

}  // namespace

void RegisterTaskRoutes(Router& router, std::shared_ptr<history::Store> store) {
  router.Add({.methods = {"GET"},
              .pattern = "/api/tasks/{id}/toolout/{call...}",
              .handler = [store](ResponseWriter& w, Request&, const Params& p) {
                handleToolOut(store.get(), w, p);
              }});
}

}  // namespace dovrik::server
