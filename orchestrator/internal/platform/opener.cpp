#include "platform/opener.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/gotext.h"
#include "base/urlescape.h"
#include "base/utf8.h"
#include "platform/environ.h"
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

// The address as the opener gets it: https, or http on the loopback host, the scheme compared in
// any case as URL schemes are (the broker's and the service's checks read it so) and handed over
// in lower case. nullopt for anything else.
std::optional<std::string> BrowserAddress(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string normal = base::ToLowerASCII(url.substr(0, sep)) + std::string(url.substr(sep));
  if (normal.starts_with("https://") || IsLoopbackHTTP(normal)) return normal;
  return std::nullopt;
}

// How long the file manager's service may take to answer before the folder is opened instead.
constexpr auto kRevealWait = std::chrono::seconds(5);

base::Status StartDetached(std::vector<std::string> argv,
                           std::optional<std::vector<std::string>> env = std::nullopt) {
  Command cmd;
  cmd.argv = std::move(argv);
  if (env) cmd.env = std::move(*env);
  cmd.output = Output::kDiscard;
  auto child = Child::Start(cmd);
  if (!child) return base::Fail(child.error());
  std::thread([c = std::move(*child)] { c->Wait(std::nullopt); }).detach();
  return {};
}

// xdg-open with the URI, in a session of its own: a desktop application it starts is not one of
// our children, so neither the opener's end nor ours takes it down. Keys stay out of its
// environment.
base::Status OpenInOwnSession(const std::string& uri) {
  if (auto found = LookPath("xdg-open"); !found) return base::Fail(found.error());
  // setsid waits for its child: were it to end first, the end of our child's group would take the
  // forked opener down with it before it had left that group.
  return StartDetached({"setsid", "--fork", "--wait", "xdg-open", uri}, ScrubbedEnviron());
}

}  // namespace

std::string FileURI(std::string_view path) { return "file://" + base::PathEscape(path, "/"); }

base::Status revealFile(const std::string& path) {
  if (!std::filesystem::path(path).is_absolute()) {
    return base::Fail(base::Errorf("reveal: not an absolute path: {}", base::Quote(path)));
  }
  // The escaped URI holds no comma, which the call's array syntax would split on.
  Command call;
  call.argv = {"dbus-send",
               "--session",
               "--print-reply",
               "--dest=org.freedesktop.FileManager1",
               "/org/freedesktop/FileManager1",
               "org.freedesktop.FileManager1.ShowItems",
               "array:string:" + FileURI(path),
               "string:"};
  call.env = ScrubbedEnviron();
  call.output = Output::kDiscard;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRevealWait);
  auto shown = Run(ctx, call);
  cancel();
  if (shown && shown->status.Success()) return {};
  std::string folder = std::filesystem::path(path).parent_path().string();
  return OpenInOwnSession(FileURI(folder.empty() ? path : folder));
}

base::Status openFile(const std::string& path) {
  if (!std::filesystem::path(path).is_absolute()) {
    return base::Fail(base::Errorf("open: not an absolute path: {}", base::Quote(path)));
  }
  return OpenInOwnSession(FileURI(path));
}

base::Status openBrowser(const std::string& url) {
  auto address = BrowserAddress(url);
  if (!address) return base::Fail(base::Errorf("open browser: refusing {}", base::Quote(url)));
  return OpenInOwnSession(*address);
}

}  // namespace dovrik::platform
