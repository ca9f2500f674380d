#include "shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib names a macro Status; ours is a type.
#undef Status
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "address.h"
#include "assets.h"
#include "bridge.h"
#include "rendering.h"
#include "sidecar.h"
#include "supervise.h"
#include "token.h"
#include "updater/restart.h"
#include "updater/session.h"
#include "updater/updater.h"

namespace dovrik::ui {

namespace {

constexpr int kConfigExitCode = 101;
constexpr std::size_t kConfigStack = 8 * 1024 * 1024;
constexpr int kWidth = 1100;
constexpr int kHeight = 800;
// The smallest window the page's layout is drawn for: below 900 px an open side panel takes the
// conversation's column, and at 200 % zoom (360 page pixels) the sidebar moves above the rest.
constexpr int kMinWidth = 720;
constexpr int kMinHeight = 540;
// How long a closing window lets the orchestrator end in order before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(5);
// The window maps once its page has begun to arrive, so that its first frame is the page's own
// start screen rather than an empty view; a web engine slower than this gets the window anyway.
constexpr guint kShowAtTheLatestMs = 8000;
// The page's background, for whatever the view draws before the page's first frame.
constexpr GdkRGBA kCanvas = {0xfd / 255.0, 0xfc / 255.0, 0xfc / 255.0, 1.0};

void Stderr(const std::string& line) {
  std::string s = line + "\n";
  (void)!::write(STDERR_FILENO, s.data(), s.size());
}

// Checks the compiled-in configuration on a thread with a large stack, as the first thing the
// shell does; its failure ends the program with a code of its own.
struct ConfigCheck {
  base::Status result;
  static void* Run(void* self) {
    static_cast<ConfigCheck*>(self)->result = EmbeddedAssets().Check();
    return nullptr;
  }
};

void Stdout(const std::string& line) {
  std::string s = line + "\n";
  (void)!::write(STDOUT_FILENO, s.data(), s.size());
}

// A bridge invocation answered later, from another thread, on the window thread.
struct PendingReply {
  JSCValue* value;
  WebKitScriptMessageReply* reply;
};

class Shell {
 public:
  Shell(std::string token, std::string address, ShellOptions options,
        std::optional<update::InstallPaths> paths)
      : token_(std::move(token)),
        address_(std::move(address)),
        policy_(ContentSecurityPolicy(address_)),
        options_(options),
        assets_(EmbeddedAssets()),
        paths_(std::move(paths)) {
    if (paths_) updates_ = std::make_shared<update::Session>(*paths_);
  }

  int Run(int argc, char** argv);
  bool restart_requested() const { return restart_; }

 private:
  static void OnActivate(GtkApplication*, gpointer self) { static_cast<Shell*>(self)->Activate(); }
  static void OnShutdown(GApplication*, gpointer self) {
    // The orchestrator goes with us, in order: it keeps what it was writing whole. Before a
    // restart its port must be free for the next one, so its end is awaited either way.
    auto* shell = static_cast<Shell*>(self);
    shell->closing_ = true;
    if (auto child = shell->sidecar_->Take()) child->Stop(kStopGrace);
    if (shell->stopping_) shell->stopping_->WaitReaped(kStopGrace);
  }
  void Activate();
  void Setup();
  void FocusMain();
  void ShowWindow();
  WebKitWebContext* MakeContext();
  WebKitUserContentManager* MakeContentManager();
  void AddScripts(WebKitUserContentManager* ucm);
  bool StartOrchestrator();

  // An orchestrator that ends without being asked is started again with a new token, which the
  // page then takes as it took the first one.
  enum class Orchestrator { kRunning, kRestarting, kFailed };
  static gboolean OnChildEnded(gpointer self);
  static gboolean OnAddressTaken(gpointer data);
  static gboolean OnFailureCause(gpointer data);
  static gboolean OnRestartDue(gpointer self);
  static gboolean OnStoppedForRetry(gpointer self);
  void EndedOnItsOwn();
  void RestartForUser();
  void Relaunch();
  void TellPage(bool with_token);
  void SetOrchestrator(Orchestrator state, bool with_token = false);
  // A window event for the app's page only; `before` runs first in the same script.
  void SendPageEvent(std::string_view name, const nlohmann::json& detail,
                     const std::string& before = {});

  // Page files.
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  void ServeAsset(WebKitURISchemeRequest* request);

  // Navigation.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void OpenExternally(const std::string& uri);

  // Bridge.
  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self);
  void Dispatch(const BridgeRequest& req, JSCValue* value, WebKitScriptMessageReply* reply);
  void StopOrchestratorForUpdate(JSCValue* value, WebKitScriptMessageReply* reply);
  void DispatchUpdate(const std::string& cmd, JSCValue* value, WebKitScriptMessageReply* reply);
  void SendUpdateProgress(const nlohmann::json& event);
  void StartUpdateProbe();
  void OpenDialog(const DialogOptions& options, JSCValue* value, WebKitScriptMessageReply* reply);
  void StartDragging();
  static gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self);

  std::string token_;
  std::string address_;  // the orchestrator's, as the page and its policy know it
  std::string policy_;
  ShellOptions options_;
  AssetTable assets_;
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* scripts_ = nullptr;  // the view's; lives as long as it
  // Shared with the stop command's worker, which may outlive an event loop that ends meanwhile.
  std::shared_ptr<SidecarState> sidecar_ = std::make_shared<SidecarState>();
  bool restart_ = false;
  bool closing_ = false;  // the window is going: an orchestrator that ends now stays ended
  // Stopped for an update's install: if the install fails, the page asks for it back.
  bool stopped_for_update_ = false;
  bool shown_ = false;
  Orchestrator orchestrator_ = Orchestrator::kRunning;
  // The address another program held when the orchestrator last tried to listen; each new start
  // asks again.
  std::string taken_address_;
  // Why the orchestrator last ended with a failure, in its own words (any cause but a taken
  // address, which the page words itself); each new start asks again.
  std::string failure_cause_;
  RestartPolicy restarts_;
  guint restart_timer_ = 0;  // a start due after a pause; 0 when none is
  // A child stopped for the user's retry, until its end has been collected: the new one needs its
  // port.
  std::shared_ptr<Child> stopping_;
  std::optional<update::InstallPaths> paths_;
  std::shared_ptr<update::Session> updates_;
  // Download progress reaches the page joined per turn of the window thread, not per piece.
  struct ProgressPump {
    std::mutex mu;
    std::vector<nlohmann::json> events;
    std::uint64_t chunk = 0;
    bool scheduled = false;
  };
  std::shared_ptr<ProgressPump> pump_ = std::make_shared<ProgressPump>();
  // The last button press on the page: a drag the page starts continues from it.
  struct Press {
    guint button = 0;
    gint x = 0, y = 0;
    guint32 time = 0;
  } press_;
};

void Reply(WebKitScriptMessageReply* reply, JSCValue* like, const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  JSCValue* v = jsc_value_new_from_json(jsc_value_get_context(like), text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

int Shell::Run(int argc, char** argv) {
  app_ = gtk_application_new(std::string(kAppId).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "activate", G_CALLBACK(OnActivate), this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(OnShutdown), this);
  // The shell takes no command-line options; only the program name reaches GApplication.
  (void)argc;
  int status = g_application_run(G_APPLICATION(app_), 1, argv);
  g_object_unref(app_);
  return status;
}

void Shell::Activate() {
  if (window_ == nullptr) {
    Setup();
  } else {
    FocusMain();
  }
}

void Shell::ShowWindow() {
  if (shown_) return;
  shown_ = true;
  gtk_widget_show_all(GTK_WIDGET(window_));
}

void Shell::FocusMain() {
  ShowWindow();
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  guint32 when = GDK_CURRENT_TIME;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) when = gdk_x11_get_server_time(gdk);
  gtk_window_present_with_time(window_, when);
}

WebKitWebContext* Shell::MakeContext() {
  std::string data = std::string(g_get_user_data_dir()) + "/dovrik/webview";
  std::string cache = std::string(g_get_user_cache_dir()) + "/dovrik/webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_sandbox_enabled(ctx, TRUE);
  webkit_web_context_register_uri_scheme(ctx, std::string(kScheme).c_str(), OnSchemeRequest, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kScheme).c_str());
  return ctx;
}

WebKitUserContentManager* Shell::MakeContentManager() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  AddScripts(ucm);
  const std::string world(kBridgeWorld);
  // Registered in the isolated world only: scripts of the page, or of any frame, cannot see it.
  webkit_user_content_manager_register_script_message_handler_with_reply(
      ucm, std::string(kBridgeHandler).c_str(), world.c_str());
  g_signal_connect(ucm,
                   ("script-message-with-reply-received::" + std::string(kBridgeHandler)).c_str(),
                   G_CALLBACK(OnScriptMessage), this);
  return ucm;
}

// The scripts every load of the app's page gets first; added again with each new token.
void Shell::AddScripts(WebKitUserContentManager* ucm) {
  const std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  auto add = [&](std::string_view source, const char* world) {
    std::string text(source);
    WebKitUserScript* script =
        world == nullptr
            ? webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
                                     nullptr)
            : webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  };
  const std::string world(kBridgeWorld);
  add(TokenScript(token_), nullptr);
  add(AddressScript(address_), nullptr);
  add(BridgeWorldScript(), world.c_str());
  add(BridgePageScript(), nullptr);
  if (*options_.page_script != '\0') add(options_.page_script, nullptr);
}

void Shell::StartUpdateProbe() {
  std::thread([paths = paths_, sidecar = sidecar_] {
    base::Result<update::Updater> updater =
        paths ? update::Updater::Make(update::BuildSettings(), *paths)
              : base::Result<update::Updater>(
                    base::Fail(base::Error("실행 파일 위치를 알 수 없습니다")));
    update::RunProbe(updater, Stdout, [&] {
      // The new orchestrator must be able to take the port.
      if (auto child = sidecar->TakeAndKill()) child->WaitReaped(std::chrono::seconds(5));
    });
  }).detach();
}

void Shell::Setup() {
  if (const char* probe = std::getenv("DOVRIK_UPDATE_PROBE");
      probe != nullptr && std::string_view(probe) == "1") {
    StartUpdateProbe();
  }
  // The orchestrator starts before the window and its web processes are built, so that its own
  // start (settings, history, the port) runs beside theirs: on a busy machine the page's first
  // question would otherwise find no one listening and wait for the next try. What it says while
  // the window is built reaches the window thread only once this function has returned.
  const bool orchestrator_started = StartOrchestrator();
  window_ = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_window_set_title(window_, std::string(kProductName).c_str());
  gtk_window_set_default_size(window_, kWidth, kHeight);
  GdkGeometry least{};
  least.min_width = kMinWidth;
  least.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &least, GDK_HINT_MIN_SIZE);
  // An empty title bar: no system frame, while GTK keeps drawing the window's shadow and edges.
  GtkWidget* no_titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  GtkCssProvider* flat = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      flat, "* { min-height: 0; padding: 0; margin: 0; border: none; background: none; }", -1,
      nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(no_titlebar),
                                 GTK_STYLE_PROVIDER(flat), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(flat);
  gtk_window_set_titlebar(window_, no_titlebar);

  WebKitWebContext* ctx = MakeContext();
  WebKitUserContentManager* ucm = MakeContentManager();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.console_to_stdout);
  if (!HasGraphicsDevice() && std::getenv("WEBKIT_FORCE_COMPOSITING_MODE") == nullptr) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                       "user-content-manager", ucm, "settings", settings, nullptr));
  scripts_ = ucm;
  g_object_unref(settings);
  g_object_unref(ucm);
  g_object_unref(ctx);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(OnButtonPress), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(OnWindowState), this);
  webkit_web_view_set_background_color(view_, &kCanvas);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + "/index.html").c_str());
  g_timeout_add(
      kShowAtTheLatestMs,
      +[](gpointer self) -> gboolean {
        static_cast<Shell*>(self)->ShowWindow();
        return G_SOURCE_REMOVE;
      },
      this);

  // This version's window and orchestrator are up: a version kept from before an update goes.
  if (orchestrator_started && paths_) update::ConfirmStart(*paths_);
}

bool Shell::StartOrchestrator() {
  auto path = OrchestratorPath();
  if (!path) {
    Stderr("orchestrator sidecar unavailable: " + path.error().message());
    return false;
  }
  // Told on a waiter thread; the window thread decides.
  // Echoed as ever; a line saying the address is taken is also told to the page, which would
  // otherwise knock on the other program's door with nothing to say, and so is the cause of any
  // other failure the orchestrator ends with (a data folder it cannot lock, a bad setting).
  auto echo = [this, err = StderrSink()](const std::string& line) {
    err(line);
    if (auto addr = TakenAddressIn(line); !addr.empty()) {
      g_idle_add(OnAddressTaken, new std::pair<Shell*, std::string>(this, std::move(addr)));
    } else if (auto cause = FailureCauseIn(line); !cause.empty()) {
      g_idle_add(OnFailureCause, new std::pair<Shell*, std::string>(this, std::move(cause)));
    }
  };
  auto child = Child::Start(*path, std::move(echo),
                            [this](const ExitStatus&) { g_idle_add(OnChildEnded, this); });
  if (!child) {
    Stderr("orchestrator sidecar spawn failed: " + child.error().message());
    return false;
  }
  if (auto w = (*child)->Write(HandshakeLine(token_)); !w) {
    Stderr("orchestrator token handshake failed: " + w.error().message());
  }
  restarts_.Started(RestartPolicy::Clock::now());
  sidecar_->Put(std::move(*child));
  return true;
}

gboolean Shell::OnAddressTaken(gpointer data) {
  std::unique_ptr<std::pair<Shell*, std::string>> told(
      static_cast<std::pair<Shell*, std::string>*>(data));
  told->first->taken_address_ = std::move(told->second);
  told->first->TellPage(false);
  return G_SOURCE_REMOVE;
}

gboolean Shell::OnFailureCause(gpointer data) {
  std::unique_ptr<std::pair<Shell*, std::string>> told(
      static_cast<std::pair<Shell*, std::string>*>(data));
  told->first->failure_cause_ = std::move(told->second);
  told->first->TellPage(false);
  return G_SOURCE_REMOVE;
}

gboolean Shell::OnChildEnded(gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  // A child whose handle was taken out was stopped on purpose (closing, an update).
  if (!shell->closing_ && shell->sidecar_->TakeIfEnded()) shell->EndedOnItsOwn();
  return G_SOURCE_REMOVE;
}

void Shell::EndedOnItsOwn() {
  auto pause = restarts_.Ended(RestartPolicy::Clock::now());
  if (!pause) {
    Stderr("orchestrator: ended again after " + std::to_string(RestartPolicy::kMaxRestarts) +
           " restarts; waiting for the user to try again");
    SetOrchestrator(Orchestrator::kFailed);
    return;
  }
  Stderr("orchestrator: ended unexpectedly; starting it again in " +
         std::to_string(pause->count()) + " ms");
  SetOrchestrator(Orchestrator::kRestarting);
  restart_timer_ = g_timeout_add(static_cast<guint>(pause->count()), OnRestartDue, this);
}

gboolean Shell::OnRestartDue(gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  shell->restart_timer_ = 0;
  if (!shell->closing_) shell->Relaunch();
  return G_SOURCE_REMOVE;
}

// The user's "다시 시도" (after the restarts ran out, after an update's install failed, or on a
// start the page could not reach): a new orchestrator now, whatever became of the last one, with
// the count of restarts begun afresh. One still running is stopped in order first, off the window
// thread; a pause still running is cut short.
void Shell::RestartForUser() {
  stopped_for_update_ = false;
  restarts_.Reset();
  // The last start's cause may well be untrue by now; told along with "restarting", it would
  // have the page leave the new orchestrator alone as it left the other program.
  taken_address_.clear();
  failure_cause_.clear();
  if (restart_timer_ != 0) {
    g_source_remove(restart_timer_);
    restart_timer_ = 0;
  }
  // A stop for an earlier retry is still under way: its end starts the new one.
  if (stopping_) return;
  SetOrchestrator(Orchestrator::kRestarting);
  std::unique_ptr<Child> child = sidecar_->Take();
  if (!child) return Relaunch();
  stopping_ = std::move(child);
  std::thread([child = stopping_, this] {
    child->Stop(kStopGrace);
    g_idle_add(OnStoppedForRetry, this);
  }).detach();
}

gboolean Shell::OnStoppedForRetry(gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  shell->stopping_.reset();
  if (!shell->closing_) shell->Relaunch();
  return G_SOURCE_REMOVE;
}

void Shell::Relaunch() {
  // A token the dead process held is never reused.
  auto token = MakeLaunchToken();
  if (!token) {
    Stderr("orchestrator: " + token.error().message());
    return EndedOnItsOwn();
  }
  token_ = std::move(*token);
  webkit_user_content_manager_remove_all_scripts(scripts_);
  AddScripts(scripts_);
  taken_address_.clear();
  failure_cause_.clear();
  if (!StartOrchestrator()) return EndedOnItsOwn();
  SetOrchestrator(Orchestrator::kRunning, /*with_token=*/true);
}

void Shell::SetOrchestrator(Orchestrator state, bool with_token) {
  orchestrator_ = state;
  TellPage(with_token);
}

// The page learns the orchestrator's state from a window event; a new token rides along as the
// first one did, in the global the page reads once and removes before the event's other
// listeners run.
void Shell::TellPage(bool with_token) {
  const char* state = orchestrator_ == Orchestrator::kRunning      ? "running"
                      : orchestrator_ == Orchestrator::kRestarting ? "restarting"
                                                                   : "failed";
  nlohmann::json detail = {{"state", state}};
  if (!taken_address_.empty()) {
    detail["cause"] = "address-in-use";
    detail["addr"] = taken_address_;
  } else if (!failure_cause_.empty()) {
    detail["cause"] = "start-failed";
    detail["text"] = failure_cause_;
  }
  SendPageEvent("dovrik:orchestrator", detail, with_token ? TokenScript(token_) : std::string());
}

// The event's detail is JSON text, which the page parses; any other document the view shows
// learns nothing.
void Shell::SendPageEvent(std::string_view name, const nlohmann::json& detail,
                          const std::string& before) {
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  if (uri == nullptr || !IsAppUri(uri)) return;
  const nlohmann::json text = detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string script = before + "window.dispatchEvent(new CustomEvent(\"" +
                             std::string(name) + "\",{detail:" + text.dump() + "}));";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void Shell::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<Shell*>(self)->ServeAsset(request);
}

void Shell::ServeAsset(WebKitURISchemeRequest* request) {
  auto fail = [&](int status, const char* text) {
    GError* err = g_error_new_literal(
        G_IO_ERROR, status == 404 ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_PERMISSION_DENIED, text);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
  };
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && std::string_view(method) != "GET")
    return fail(405, "method not allowed");
  auto path = AssetPathOf(webkit_uri_scheme_request_get_uri(request));
  if (!path) return fail(404, "not found");
  const AssetEntry* entry = assets_.Find(*path);
  if (entry == nullptr) return fail(404, "not found");
  auto bytes = assets_.Read(*entry);
  if (!bytes) return fail(404, "not found");

  auto* owned = new std::string(std::move(*bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  std::string mime(entry->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", policy_.c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

gboolean Shell::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri != nullptr ? uri : "";
  switch (DecideNavigation(target, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                           webkit_navigation_action_is_user_gesture(action))) {
    case NavVerdict::kAllow:
      return FALSE;
    case NavVerdict::kOpenExternally:
      OpenExternally(target);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case NavVerdict::kRefuse:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

void Shell::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  // A page loaded while the orchestrator is away learns it at once.
  auto* shell = static_cast<Shell*>(self);
  if (event == WEBKIT_LOAD_FINISHED && shell->orchestrator_ != Orchestrator::kRunning) {
    shell->TellPage(false);
  }
  if (event == WEBKIT_LOAD_COMMITTED) shell->ShowWindow();
  // Frames may show local previews; the window itself shows only the app.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri != nullptr && !IsAppUri(uri)) {
    webkit_web_view_stop_loading(view);
    webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/index.html").c_str());
  }
}

void Shell::OpenExternally(const std::string& uri) {
  if (!ExternalOpenAllowed(uri)) return;
  const gchar* argv[] = {"xdg-open", uri.c_str(), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                     nullptr, nullptr, &err)) {
    Stderr(std::string("open link: ") + (err != nullptr ? err->message : "failed"));
    g_clear_error(&err);
  }
}

gboolean Shell::OnScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "bridge: request is not text");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  auto req = ParseBridgeRequest(text != nullptr ? text : "");
  g_free(text);
  if (!req) {
    webkit_script_message_reply_return_error_message(reply, req.error().message().c_str());
    return TRUE;
  }
  // Only the app's own page in the window itself may drive native code.
  const char* shown = shell->view_ != nullptr ? webkit_web_view_get_uri(shell->view_) : nullptr;
  if (!IsAppUri(req->href) || shown == nullptr || !IsAppUri(shown)) {
    webkit_script_message_reply_return_error_message(reply, "bridge: sender not allowed");
    return TRUE;
  }
  if (!BridgeCommandAllowed(req->cmd)) {
    webkit_script_message_reply_return_error_message(reply, "bridge: command not allowed");
    return TRUE;
  }
  shell->Dispatch(*req, value, reply);
  return TRUE;
}

void Shell::Dispatch(const BridgeRequest& req, JSCValue* value, WebKitScriptMessageReply* reply) {
  const std::string& cmd = req.cmd;
  if (cmd == "stop_orchestrator_for_update") return StopOrchestratorForUpdate(value, reply);
  if (cmd.starts_with("update_")) return DispatchUpdate(cmd, value, reply);
  if (cmd == "window_minimize") {
    gtk_window_iconify(window_);
  } else if (cmd == "window_toggle_maximize") {
    if (gtk_window_is_maximized(window_)) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
  } else if (cmd == "window_close") {
    gtk_window_close(window_);
  } else if (cmd == "window_is_maximized") {
    return Reply(reply, value, static_cast<bool>(gtk_window_is_maximized(window_)));
  } else if (cmd == "window_start_dragging") {
    StartDragging();
  } else if (cmd == "dialog_open") {
    auto options = ParseDialogOptions(req.args);
    if (!options) {
      webkit_script_message_reply_return_error_message(reply, options.error().message().c_str());
      return;
    }
    return OpenDialog(*options, value, reply);
  } else if (cmd == "process_restart") {
    restart_ = true;
    g_application_quit(G_APPLICATION(app_));
  } else if (cmd == "orchestrator_restart") {
    RestartForUser();
  }
  Reply(reply, value, nullptr);
}

void Shell::StopOrchestratorForUpdate(JSCValue* value, WebKitScriptMessageReply* reply) {
  struct Pending {
    JSCValue* value;
    WebKitScriptMessageReply* reply;
  };
  auto* pending =
      new Pending{JSC_VALUE(g_object_ref(value)), webkit_script_message_reply_ref(reply)};
  stopped_for_update_ = true;
  std::thread([sidecar = sidecar_, pending] {
    sidecar->TakeAndKill();
    // The installer starts right after this answer; give the child's exit time to settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* pd = static_cast<Pending*>(p);
          Reply(pd->reply, pd->value, nullptr);
          webkit_script_message_reply_unref(pd->reply);
          g_object_unref(pd->value);
          delete pd;
          return G_SOURCE_REMOVE;
        },
        pending);
  }).detach();
}

void Shell::DispatchUpdate(const std::string& cmd, JSCValue* value,
                           WebKitScriptMessageReply* reply) {
  if (!updates_) {
    webkit_script_message_reply_return_error_message(reply, "실행 파일 위치를 알 수 없습니다");
    return;
  }
  if (cmd == "update_cancel") {
    updates_->Cancel();
    return Reply(reply, value, nullptr);
  }
  auto* pending =
      new PendingReply{JSC_VALUE(g_object_ref(value)), webkit_script_message_reply_ref(reply)};
  // Answers arrive on worker threads and are handed to the window thread.
  auto done = [pending](base::Result<nlohmann::json> result) {
    struct Answer {
      PendingReply* pending;
      base::Result<nlohmann::json> result;
    };
    g_idle_add(
        [](gpointer p) -> gboolean {
          std::unique_ptr<Answer> a(static_cast<Answer*>(p));
          if (a->result) {
            Reply(a->pending->reply, a->pending->value, *a->result);
          } else {
            webkit_script_message_reply_return_error_message(a->pending->reply,
                                                             a->result.error().message().c_str());
          }
          webkit_script_message_reply_unref(a->pending->reply);
          g_object_unref(a->pending->value);
          delete a->pending;
          return G_SOURCE_REMOVE;
        },
        new Answer{pending, std::move(result)});
  };
  if (cmd == "update_check") {
    updates_->Check(done);
  } else if (cmd == "update_download") {
    updates_->Download([this](const nlohmann::json& e) { SendUpdateProgress(e); }, done);
  } else if (cmd == "update_install") {
    updates_->Install(done);
  } else {
    done(base::Fail(base::Error("bridge: command not allowed")));
  }
}

void Shell::SendUpdateProgress(const nlohmann::json& event) {
  std::lock_guard lock(pump_->mu);
  if (event.value("event", "") == "progress") {
    pump_->chunk += event.value("chunk", std::uint64_t{0});
  } else {
    if (pump_->chunk > 0) {
      pump_->events.push_back({{"event", "progress"}, {"chunk", pump_->chunk}});
      pump_->chunk = 0;
    }
    pump_->events.push_back(event);
  }
  if (pump_->scheduled) return;
  pump_->scheduled = true;
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* shell = static_cast<Shell*>(p);
        std::vector<nlohmann::json> events;
        {
          std::lock_guard l(shell->pump_->mu);
          events = std::move(shell->pump_->events);
          shell->pump_->events.clear();
          if (shell->pump_->chunk > 0) {
            events.push_back({{"event", "progress"}, {"chunk", shell->pump_->chunk}});
            shell->pump_->chunk = 0;
          }
          shell->pump_->scheduled = false;
        }
        for (const auto& e : events) shell->SendPageEvent("dovrik:update-progress", e);
        return G_SOURCE_REMOVE;
      },
      this);
}

void Shell::OpenDialog(const DialogOptions& options, JSCValue* value,
                       WebKitScriptMessageReply* reply) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), window_,
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (!options.default_path.empty()) {
    if (g_file_test(options.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, options.default_path.c_str());
    }
  }
  for (const FileFilter& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  struct Pending {
    JSCValue* value;
    WebKitScriptMessageReply* reply;
  };
  auto* pending =
      new Pending{JSC_VALUE(g_object_ref(value)), webkit_script_message_reply_ref(reply)};
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                     auto* pd = static_cast<Pending*>(p);
                     nlohmann::json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                       if (name != nullptr) result = std::string(name);
                       g_free(name);
                     }
                     Reply(pd->reply, pd->value, result);
                     webkit_script_message_reply_unref(pd->reply);
                     g_object_unref(pd->value);
                     delete pd;
                     g_object_unref(d);
                   }),
                   pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

gboolean Shell::OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  shell->press_ = {event->button, static_cast<gint>(event->x_root),
                   static_cast<gint>(event->y_root), event->time};
  return FALSE;
}

void Shell::StartDragging() {
  if (press_.button == 0) return;
  gtk_window_begin_move_drag(window_, static_cast<gint>(press_.button), press_.x, press_.y,
                             press_.time);
}

gboolean Shell::OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if ((event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) == 0) return FALSE;
  bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  shell->SendPageEvent("dovrik:window-state", {{"maximized", maximized}});
  return FALSE;
}

// Lets go of the session bus name, so that a new start becomes the running instance rather than
// handing over to us.
void ReleaseSessionBus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
}

// Starts the program again in place once the event loop has ended.
void Reexec(char** argv) {
  ReleaseSessionBus();
  ::execv("/proc/self/exe", argv);
  Stderr(std::string("restart failed: ") + std::strerror(errno));
}

}  // namespace

int RunShell(int argc, char** argv, const ShellOptions& options) {
  if (auto code = update::RunWatcherIfAsked()) return *code;
  update::TakeConfirmChannel();
  std::optional<update::InstallPaths> paths;
  if (auto p = update::RunningPaths()) {
    paths = *p;
    update::SweepStaging(*paths);
  }
  // A child that has gone away must not take us with it when we write to its pipe.
  ::signal(SIGPIPE, SIG_IGN);
  // The page must look where the orchestrator listens: both get this one address (the default
  // when DOVRIK_ADDR is not set), and the orchestrator reads it from the environment it inherits.
  auto address = PageAddress(std::getenv("DOVRIK_ADDR"));
  if (!address) {
    Stderr("dovrik: " + address.error().message());
    return 1;
  }
  ::setenv("DOVRIK_ADDR", address->c_str(), 1);
  // The web view's watch on the system's free memory reads /proc/meminfo a byte at a time every
  // few seconds, idle or not; one local page has little to give back when memory runs short, and
  // its own process still answers its own limit.
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
  auto token = MakeLaunchToken();
  if (!token) {
    Stderr("dovrik: " + token.error().message());
    return 1;
  }

  ConfigCheck check;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &ConfigCheck::Run, &check);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    Stderr(std::string("dovrik: cannot start the configuration thread: ") + std::strerror(rc));
    return 1;
  }
  pthread_join(thread, nullptr);
  if (!check.result) {
    Stderr("dovrik: " + check.result.error().message());
    return kConfigExitCode;
  }

  auto shell = std::make_unique<Shell>(std::move(*token), std::move(*address), options, paths);
  int status = shell->Run(argc, argv);
  if (shell->restart_requested()) {
    shell.reset();
    char* args[] = {argv[0], nullptr};
    // After an install the new version is started from the installed folder, watched.
    if (paths && update::OnTrial(*paths)) {
      ReleaseSessionBus();
      update::RestartIntoInstalled(*paths, argv[0]);
    }
    Reexec(args);
  }
  return status;
}

}  // namespace dovrik::ui
