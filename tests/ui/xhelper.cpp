// Test helper for the shell's Xvfb tests: looks at and acts on X windows the way a user's desktop
// would, takes screenshots, and serves a folder over loopback HTTP as a page of another origin.
//
//   ui_xhelper screenshot <file.png>
//   ui_xhelper find <title>        exit 0 when a managed window has that title
//   ui_xhelper iconify <title>
//   ui_xhelper close <title>       as the window manager's close button does
//   ui_xhelper state <title>       "iconic" or "normal"
//   ui_xhelper active              title of the active window
//   ui_xhelper serve <dir> <port>  until killed
//   ui_xhelper hold <port>         listens until killed and never answers
// Through the accessibility bus, as a screen reader reads and drives the window (exit 1 when the
// window or the named element is not there yet, so a caller can poll):
//   ui_xhelper read <title>                    every name and text of the window, one a line
//   ui_xhelper tree <title>                    role|name|placeholder of every element, to find one
//   ui_xhelper press <title> <name>            the action of the button with that name
//   ui_xhelper click <title> <name>            a left click of the pointer on that button's middle
//   ui_xhelper type <title> <label> <text>     focus the field with that label and type the text
// httplib first: Xlib's macros (Success, None) would break it.
#include <httplib.h>
// clang-format off
#include <atspi/atspi.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
// clang-format on

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<unsigned char> Property(Display* d, Window w, const char* name, Atom type,
                                    int* format = nullptr) {
  Atom actual;
  int fmt;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::vector<unsigned char> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 16, False, type, &actual, &fmt,
                         &n, &after, &data) == Success &&
      data != nullptr) {
    std::size_t unit = fmt == 32 ? sizeof(long) : fmt / 8;
    out.assign(data, data + n * unit);
    if (format != nullptr) *format = fmt;
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::vector<Window> Windows(Display* d, const char* list) {
  auto raw = Property(d, DefaultRootWindow(d), list, XA_WINDOW);
  std::vector<Window> out(raw.size() / sizeof(long));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<Window>(reinterpret_cast<const long*>(raw.data())[i]);
  }
  return out;
}

std::string Title(Display* d, Window w) {
  auto raw = Property(d, w, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
  return std::string(raw.begin(), raw.end());
}

std::optional<Window> Find(Display* d, const std::string& title) {
  for (Window w : Windows(d, "_NET_CLIENT_LIST")) {
    if (Title(d, w) == title) return w;
  }
  return std::nullopt;
}

int Screenshot(const char* file) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pix = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                              gdk_window_get_height(root));
  if (pix == nullptr) return 1;
  GError* err = nullptr;
  bool ok = gdk_pixbuf_save(pix, file, "png", &err, nullptr);
  if (!ok) std::fprintf(stderr, "screenshot: %s\n", err->message);
  g_clear_error(&err);
  g_object_unref(pix);
  return ok ? 0 : 1;
}

// ---- accessibility ----

std::string Owned(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

std::string Name(AtspiAccessible* a) { return Owned(atspi_accessible_get_name(a, nullptr)); }
std::string Role(AtspiAccessible* a) { return Owned(atspi_accessible_get_role_name(a, nullptr)); }

// Every element under a, depth first, each with a reference the caller releases.
void Descendants(AtspiAccessible* a, std::vector<AtspiAccessible*>& out, int depth = 0) {
  if (depth > 200) return;
  int n = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < n; ++i) {
    AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr);
    if (c == nullptr) continue;
    out.push_back(c);
    Descendants(c, out, depth + 1);
  }
}

struct Tree {
  std::vector<AtspiAccessible*> nodes;
  ~Tree() {
    for (auto* n : nodes) g_object_unref(n);
  }
};

// The elements of the top-level window with that title, across every application on the bus.
bool WindowTree(const std::string& title, Tree& tree) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  int apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app == nullptr) continue;
    int wins = atspi_accessible_get_child_count(app, nullptr);
    for (int j = 0; j < wins; ++j) {
      AtspiAccessible* w = atspi_accessible_get_child_at_index(app, j, nullptr);
      if (w == nullptr) continue;
      if (Name(w) == title) {
        Descendants(w, tree.nodes);
        g_object_unref(w);
        g_object_unref(app);
        g_object_unref(desktop);
        return true;
      }
      g_object_unref(w);
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return false;
}

std::string Text(AtspiAccessible* a) {
  AtspiText* t = atspi_accessible_get_text_iface(a);
  if (t == nullptr) return "";
  int n = atspi_text_get_character_count(t, nullptr);
  std::string out = Owned(atspi_text_get_text(t, 0, n, nullptr));
  g_object_unref(t);
  return out;
}

int Read(const std::string& title) {
  Tree tree;
  if (!WindowTree(title, tree)) return 1;
  for (auto* n : tree.nodes) {
    std::string name = Name(n);
    if (!name.empty()) std::printf("%s\n", name.c_str());
    std::string text = Text(n);
    // A container's text repeats its children's with object marks; the children print it.
    if (!text.empty() && text != name && text.find("\xef\xbf\xbc") == std::string::npos) {
      std::printf("%s\n", text.c_str());
    }
  }
  return 0;
}

std::string Placeholder(AtspiAccessible* a) {
  GHashTable* attrs = atspi_accessible_get_attributes(a, nullptr);
  if (attrs == nullptr) return "";
  auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, "placeholder-text"));
  std::string out = v != nullptr ? v : "";
  g_hash_table_unref(attrs);
  return out;
}

// A field's name also carries its placeholder after the label's words, and a field without a
// label goes by its placeholder's first words; a button's name is exact.
AtspiAccessible* Named(Tree& tree, const std::string& name, bool (*kind)(const std::string&),
                       bool prefix = false) {
  for (auto* n : tree.nodes) {
    std::string have = Name(n);
    bool match = have == name || (prefix && have.rfind(name + " ", 0) == 0);
    if (!match && prefix && have.empty()) {
      std::string hint = Placeholder(n);
      match = hint == name || hint.rfind(name + " ", 0) == 0;
    }
    if (match && kind(Role(n))) return n;
  }
  return nullptr;
}

bool IsButton(const std::string& role) { return role == "push button" || role == "toggle button"; }
bool IsField(const std::string& role) {
  return role == "entry" || role == "password text" || role == "text";
}

int Press(const std::string& title, const std::string& name) {
  Tree tree;
  if (!WindowTree(title, tree)) return 1;
  AtspiAccessible* b = Named(tree, name, IsButton);
  if (b == nullptr) return 1;
  AtspiAction* act = atspi_accessible_get_action_iface(b);
  if (act == nullptr) return 1;
  bool ok = atspi_action_do_action(act, 0, nullptr);
  g_object_unref(act);
  return ok ? 0 : 1;
}

// Where the button with that name is on the screen: the middle of its box.
std::optional<std::pair<int, int>> ButtonMiddle(const std::string& title, const std::string& name) {
  Tree tree;
  if (!WindowTree(title, tree)) return std::nullopt;
  AtspiAccessible* b = Named(tree, name, IsButton);
  if (b == nullptr) return std::nullopt;
  AtspiComponent* c = atspi_accessible_get_component_iface(b);
  if (c == nullptr) return std::nullopt;
  AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr);
  g_object_unref(c);
  if (r == nullptr) return std::nullopt;
  std::optional<std::pair<int, int>> out;
  if (r->width > 0 && r->height > 0) out = std::pair{r->x + r->width / 2, r->y + r->height / 2};
  g_free(r);
  return out;
}

// The pointer moved there and pressed through the X server, as a mouse does: unlike an
// accessibility action it goes through the window manager's focus and the view's own events.
int Click(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XSync(d, False);
  g_usleep(100 * 1000);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  g_usleep(50 * 1000);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  return 0;
}

// Key presses through the desktop's input, the way the user types, into the focused field.
int Type(const std::string& title, const std::string& name, const std::string& text) {
  Tree tree;
  if (!WindowTree(title, tree)) return 1;
  AtspiAccessible* f = Named(tree, name, IsField, true);
  if (f == nullptr) return 1;
  AtspiComponent* c = atspi_accessible_get_component_iface(f);
  if (c == nullptr) return 1;
  bool focused = atspi_component_grab_focus(c, nullptr);
  g_object_unref(c);
  if (!focused) return 1;
  return atspi_generate_keyboard_event(0, text.c_str(), ATSPI_KEY_STRING, nullptr) ? 0 : 1;
}

// Takes the port as a program would that keeps connections waiting: the kernel completes them,
// nothing ever reads or answers.
int Hold(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  // The window before it left connections to this port in TIME_WAIT: a server takes the port
  // all the same, and so does this one.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    return 1;
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "serve" && argc == 4) {
    httplib::Server server;
    // As servers commonly do: the connections it leaves behind once killed then keep no later
    // server off the port.
    server.set_socket_options([](socket_t fd) {
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    server.set_mount_point("/", argv[2]);
    return server.listen("127.0.0.1", std::stoi(argv[3])) ? 0 : 1;
  }
  if (cmd == "hold" && argc == 3) return Hold(std::stoi(argv[2]));
  if (cmd == "read" || cmd == "tree" || cmd == "press" || cmd == "type") {
    if (atspi_init() < 0) return 1;
    if (cmd == "read" && argc == 3) return Read(argv[2]);
    if (cmd == "tree" && argc == 3) {
      Tree tree;
      if (!WindowTree(argv[2], tree)) return 1;
      for (auto* n : tree.nodes)
        std::printf("%s|%s|%s\n", Role(n).c_str(), Name(n).c_str(), Placeholder(n).c_str());
      return 0;
    }
    if (cmd == "press" && argc == 4) return Press(argv[2], argv[3]);
    if (cmd == "type" && argc == 5) return Type(argv[2], argv[3], argv[4]);
    return 2;
  }
  if (cmd == "click" && argc == 4) {
    if (atspi_init() < 0) return 1;
    auto at = ButtonMiddle(argv[2], argv[3]);
    if (!at) return 1;
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return 1;
    int rc = Click(d, at->first, at->second);
    XCloseDisplay(d);
    return rc;
  }
  gtk_init(nullptr, nullptr);
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  if (cmd == "screenshot" && argc == 3) return Screenshot(argv[2]);
  if (cmd == "active") {
    auto active = Windows(d, "_NET_ACTIVE_WINDOW");
    if (active.empty() || active[0] == 0) return 1;
    std::printf("%s\n", Title(d, active[0]).c_str());
    return 0;
  }
  if (argc != 3) return 2;
  auto w = Find(d, argv[2]);
  if (!w) return 1;
  if (cmd == "find") return 0;
  if (cmd == "iconify") {
    XIconifyWindow(d, *w, DefaultScreen(d));
    XSync(d, False);
    return 0;
  }
  if (cmd == "close") {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = *w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, *w, False, NoEventMask, &ev);
    XSync(d, False);
    return 0;
  }
  if (cmd == "state") {
    Atom wm_state = XInternAtom(d, "WM_STATE", False);
    auto raw = Property(d, *w, "WM_STATE", wm_state);
    long state = raw.size() >= sizeof(long) ? reinterpret_cast<const long*>(raw.data())[0] : 0;
    std::printf("%s\n", state == IconicState ? "iconic" : "normal");
    return 0;
  }
  return 2;
}
