#include "platform/opener.h"

#include <optional>
#include <string_view>
#include <thread>

#include "base/gotext.h"
#include "platform/process.h"

namespace dovrik::platform {

namespace {

bool IsLoopbackHTTP(std::string_view url) {
  for (std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (url.starts_with(host) &&
        (url.size() == host.size() || url[host.size()] == ':' || url[host.size()] == '/')) {
      return true;
    }
  }
  return false;
}

}  // namespace

base::Status openBrowser(const std::string& url) {
  if (!url.starts_with("https://") && !IsLoopbackHTTP(url)) {
    return base::Fail(base::Errorf("open browser: refusing {}", base::Quote(url)));
  }
  Command cmd;
  cmd.argv = {"xdg-open", url};
  cmd.output = Output::kDiscard;
  auto child = Child::Start(cmd);
  if (!child) return base::Fail(child.error());
  std::thread([c = std::move(*child)] { c->Wait(std::nullopt); }).detach();
  return {};
}

}  // namespace dovrik::platform
