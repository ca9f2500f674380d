// The agent's preview and dev-server tools: what the page's preview panel shows is opened and
// closed through "preview" frames, and the servers behind it run in the dev-server manager.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "devserver/devserver.h"

namespace dovrik::preview {

// One tool's answer: the text the model reads, and whether the call failed.
struct Reply {
  std::string text;
  bool is_error = false;
};

struct ToolDeps {
  // Sends a "preview" frame (`PreviewCmd`) to every connected page.
  std::function<void(std::string_view action, std::string_view url, std::string_view title,
                     std::int64_t port)>
      send;
  std::shared_ptr<devserver::Manager> servers;
  // The current engine's work folder ("" when there is none).
  std::function<std::string()> work_folder;
};

class Tools {
 public:
  explicit Tools(ToolDeps deps) : d_(std::move(deps)) {}

  Reply Open(const base::Context& ctx, std::string_view url, std::string_view title) const;
  Reply Close() const;
  // `startDevServer`.
  Reply Start(const std::string& name) const;
  Reply Stop(std::string_view server_id) const;
  Reply Logs(std::string_view server_id, std::int64_t lines, std::string_view search) const;

 private:
  ToolDeps d_;
};

}  // namespace dovrik::preview
