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
// httplib first: Xlib's macros (Success, None) would break it.
#include <httplib.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
// clang-format on

#include <cstdio>
#include <optional>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "serve" && argc == 4) {
    httplib::Server server;
    server.set_mount_point("/", argv[2]);
    return server.listen("127.0.0.1", std::stoi(argv[3])) ? 0 : 1;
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
