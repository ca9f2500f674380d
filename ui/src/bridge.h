// What the page may ask of the shell, and where the window may go. Kept apart from GTK so the
// rules can be tested without a display.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace dovrik::ui {

// The isolated script world that alone sees the native message handler.
inline constexpr std::string_view kBridgeWorld = "dovrik-bridge";
inline constexpr std::string_view kBridgeHandler = "dovrik";
// Largest request the page may send through the bridge.
inline constexpr std::size_t kMaxBridgeRequest = 64 * 1024;

// Injected into the isolated world of the app's main frame: relays the page's requests (DOM events
// carrying JSON text) to the native handler with the frame's own address attached.
std::string_view BridgeWorldScript();
// Injected into the page's own world of the app's main frame: `window.__DOVRIK_BRIDGE__` with
// `invoke(cmd, args)` returning a promise, and `chrome` ("frameless").
std::string_view BridgePageScript();

// The commands the page uses; nothing else reaches native code.
bool BridgeCommandAllowed(std::string_view cmd);

struct BridgeRequest {
  std::string cmd;
  nlohmann::json args;  // null when absent
  std::string href;     // the sending frame's address as its own script saw it
};
base::Result<BridgeRequest> ParseBridgeRequest(std::string_view text);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};
struct DialogOptions {
  bool directory = false;
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
};
// {"directory": bool, "title": str, "default_path": str, "filters": [{"name", "extensions"}]}.
base::Result<DialogOptions> ParseDialogOptions(const nlohmann::json& args);

enum class NavVerdict { kAllow, kRefuse, kOpenExternally };
// The web view's navigation rule: the app origin and local preview frames load in place; a link
// the user followed to an https address opens in the system browser; everything else is refused.
// The main frame is held to the app origin separately (IsAppUri).
NavVerdict DecideNavigation(std::string_view uri, bool new_window, bool user_gesture);
// http://localhost or http://127.0.0.1, any port: what preview frames may show.
bool IsLocalFrameUri(std::string_view uri);
// An address the system browser may be asked to open: https only, printable, bounded.
bool ExternalOpenAllowed(std::string_view uri);

}  // namespace dovrik::ui
