/*
 * Carries the page's requests to native code and decides what they and the view's navigations may
 * do. The page script's invoke sends an event with JSON text; the isolated world's script adds the
 * frame's address and posts it to the native handler, and the answer comes back as an event
 * matched by id. On the native side the text goes through ParseBridgeRequest, then
 * BridgeCommandAllowed, and dialog arguments through ParseDialogOptions. The native functions keep
 * no state; calls still waiting live in the page script's map.
 */
#include "bridge.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "assets.h"

namespace dovrik::ui {

namespace {

// The size must follow the list: a larger one would leave an empty name at the end, and an empty
// cmd would then be allowed. A new name also needs its branch in Shell::Dispatch, which answers
// null, as for success, to a name it has no branch for unless it starts with "update_".
constexpr std::array<std::string_view, 13> kCommands = {
    "stop_orchestrator_for_update",
    "orchestrator_restart",
    "update_check",
    "update_download",
    "update_cancel",
    "update_install",
    "window_minimize",
    "window_toggle_maximize",
    "window_close",
    "window_is_maximized",
    "window_start_dragging",
    "dialog_open",
    "process_restart",
};

constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxFilters = 32;
constexpr std::size_t kMaxExtensions = 64;

// An absent key and a null both give an empty string, so callers cannot tell them from "". The
// length limit counts bytes, not characters.
base::Result<std::string> TextField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(base::Errorf("{}: not a string", key));
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() > kMaxText) return base::Fail(base::Errorf("{}: too long", key));
  return s;
}

// Refuses spaces, control characters and all non-ASCII bytes. An empty string passes, so callers
// test for that themselves.
bool PrintableASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

// Requests and replies cross between the two worlds as JSON text, and a detail that is not a
// string is dropped. A missing cmd becomes the text "undefined", which the command list then
// refuses.
std::string_view BridgeWorldScript() {
  return R"JS((() => {
  const handler = window.webkit.messageHandlers.dovrik;
  window.addEventListener("dovrik:invoke", (event) => {
    if (typeof event.detail !== "string") return;
    let req;
    try { req = JSON.parse(event.detail); } catch (_) { return; }
    if (!req || typeof req !== "object") return;
    const id = req.id;
    const send = (m) => window.dispatchEvent(new CustomEvent("dovrik:reply",
        { detail: JSON.stringify(Object.assign({ id: id }, m)) }));
    handler.postMessage(JSON.stringify({ cmd: String(req.cmd),
        args: req.args === undefined ? null : req.args, href: window.location.href }))
      .then((v) => send({ ok: true, value: v === undefined ? null : v }),
            (e) => send({ ok: false, error: String(e && e.message ? e.message : e) }));
  });
})();)JS";
}

// Ids start at 1, and an entry leaves the map before its promise settles, so a second reply with
// the same id does nothing. defineProperty makes the global read-only by default, and freeze does
// the same for its members.
std::string_view BridgePageScript() {
  return R"JS((() => {
  let next = 0;
  const waiting = new Map();
  window.addEventListener("dovrik:reply", (event) => {
    if (typeof event.detail !== "string") return;
    let m;
    try { m = JSON.parse(event.detail); } catch (_) { return; }
    const w = waiting.get(m.id);
    if (!w) return;
    waiting.delete(m.id);
    if (m.ok) w.resolve(m.value); else w.reject(new Error(m.error));
  });
  const bridge = Object.freeze({
    chrome: "frameless",
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = ++next;
        waiting.set(id, { resolve, reject });
        window.dispatchEvent(new CustomEvent("dovrik:invoke",
            { detail: JSON.stringify({ id, cmd, args: args === undefined ? null : args }) }));
      });
    },
  });
  Object.defineProperty(window, "__DOVRIK_BRIDGE__", { value: bridge });
})();)JS";
}

bool BridgeCommandAllowed(std::string_view cmd) {
  return std::find(kCommands.begin(), kCommands.end(), cmd) != kCommands.end();
}

base::Result<BridgeRequest> ParseBridgeRequest(std::string_view text) {
  // Tested before parsing, so an oversized text costs no parse.
  if (text.size() > kMaxBridgeRequest) return base::Fail(base::Error("bridge: request too large"));
  // Without exceptions, bad JSON comes back as a discarded value, which the next test catches.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Fail(base::Error("bridge: request is not a JSON object"));
  }
  auto cmd = j.find("cmd");
  auto href = j.find("href");
  if (cmd == j.end() || !cmd->is_string() || href == j.end() || !href->is_string()) {
    return base::Fail(base::Error("bridge: request lacks cmd or href"));
  }
  BridgeRequest req;
  req.cmd = cmd->get<std::string>();
  req.href = href->get<std::string>();
  auto args = j.find("args");
  // Any JSON type is let through here; the command that uses args checks its shape.
  if (args != j.end()) req.args = *args;
  return req;
}

// Null arguments give the defaults, and so does each top-level field that is absent or null. One
// field of the wrong type fails the whole request; unknown keys are ignored.
base::Result<DialogOptions> ParseDialogOptions(const nlohmann::json& args) {
  DialogOptions o;
  if (args.is_null()) return o;
  if (!args.is_object()) return base::Fail(base::Error("dialog: options are not an object"));
  if (auto d = args.find("directory"); d != args.end() && !d->is_null()) {
    if (!d->is_boolean()) return base::Fail(base::Error("dialog: directory: not a boolean"));
    o.directory = d->get<bool>();
  }
  auto title = TextField(args, "title");
  if (!title) return base::Fail(base::Error::Wrap("dialog", title.error()));
  o.title = *title;
  auto path = TextField(args, "default_path");
  if (!path) return base::Fail(base::Error::Wrap("dialog", path.error()));
  o.default_path = *path;
  auto filters = args.find("filters");
  if (filters == args.end() || filters->is_null()) return o;
  if (!filters->is_array() || filters->size() > kMaxFilters) {
    return base::Fail(base::Error("dialog: filters: not a list of at most 32"));
  }
  for (const auto& f : *filters) {
    if (!f.is_object()) return base::Fail(base::Error("dialog: filter: not an object"));
    FileFilter ff;
    auto name = TextField(f, "name");
    if (!name) return base::Fail(base::Error::Wrap("dialog: filter", name.error()));
    ff.name = *name;
    auto exts = f.find("extensions");
    // Unlike the other fields, extensions must be present in each filter, though the list may be
    // empty.
    if (exts == f.end() || !exts->is_array() || exts->size() > kMaxExtensions) {
      return base::Fail(base::Error("dialog: filter: extensions: not a list of at most 64"));
    }
    for (const auto& e : *exts) {
      // Emptiness needs its own test because PrintableASCII accepts an empty string. The shell
      // puts "*." in front, so "png" becomes the pattern "*.png".
      if (!e.is_string() || e.get_ref<const std::string&>().empty() ||
          e.get_ref<const std::string&>().size() > 32 ||
          !PrintableASCII(e.get_ref<const std::string&>())) {
        return base::Fail(base::Error("dialog: filter: bad extension"));
      }
      ff.extensions.push_back(e.get<std::string>());
    }
    o.filters.push_back(std::move(ff));
  }
  return o;
}

bool IsLocalFrameUri(std::string_view uri) {
  // Hides the app's own kScheme from assets.h inside this function.
  constexpr std::string_view kScheme = "http://";
  if (!uri.starts_with(kScheme)) return false;
  std::string_view rest = uri.substr(kScheme.size());
  for (std::string_view host : {std::string_view("localhost"), std::string_view("127.0.0.1")}) {
    if (!rest.starts_with(host)) continue;
    std::string_view after = rest.substr(host.size());
    if (after.starts_with(":")) {
      after.remove_prefix(1);
      std::size_t digits = 0;
      while (digits < after.size() && std::isdigit(static_cast<unsigned char>(after[digits]))) {
        ++digits;
      }
      if (digits == 0 || digits > 5) return false;
      after.remove_prefix(digits);
    }
    return after.empty() || after.front() == '/' || after.front() == '?' || after.front() == '#';
  }
  return false;
}

bool ExternalOpenAllowed(std::string_view uri) {
  return uri.starts_with("https://") && uri.size() > 8 && uri.size() <= 8192 && PrintableASCII(uri);
}

NavVerdict DecideNavigation(std::string_view uri, bool new_window, bool user_gesture) {
  // A new window is never allowed, not even for the app's own address; at best its target opens
  // externally.
  if (!new_window) {
    if (IsAppUri(uri) || IsLocalFrameUri(uri) || uri == "about:blank" || uri == "about:srcdoc") {
      return NavVerdict::kAllow;
    }
  }
  // Without a user gesture an https address is refused, so a script cannot open the system browser
  // by itself.
  if (user_gesture && ExternalOpenAllowed(uri)) return NavVerdict::kOpenExternally;
  return NavVerdict::kRefuse;
}

}  // namespace dovrik::ui
