// A small X program for the window tests: one window titled by its first argument, filled with
// a colour ("black" draws nothing but black), that answers _NET_WM_PING and, asked to close,
// shows a modal transient "Save changes?" instead of going. "--noise" fills it with random
// pixels, the same ones at every repaint, in one request, so that a picture of the screen never
// catches it half drawn and a repaint leaves the screen as it was. A third argument "tool" makes it a tool window (a palette kept off the taskbar).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

void set_title(Display* d, Window w, const std::string& title) {
  XStoreName(d, w, title.c_str());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string title = argc > 1 ? argv[1] : "Unsaved work";
  std::string fill = argc > 2 ? argv[2] : "grey";
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  unsigned long colour = fill == "black" ? 0x000000 : 0x3366cc;
  Window w = XCreateSimpleWindow(d, root, 40, 40, 400, 300, 0, 0, colour);
  set_title(d, w, title);
  // Where it was asked to be: the window manager keeps a position the user gave.
  XSizeHints hints{};
  hints.flags = USPosition | PPosition;
  hints.x = 40;
  hints.y = 40;
  XSetWMNormalHints(d, w, &hints);
  long pid = getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  Atom protocols[2] = {XInternAtom(d, "WM_DELETE_WINDOW", False), XInternAtom(d, "_NET_WM_PING", False)};
  XSetWMProtocols(d, w, protocols, 2);
  if (argc > 3 && std::string(argv[3]) == "tool") {
    Atom utility = XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&utility), 1);
  }
  XSelectInput(d, w, ExposureMask | StructureNotifyMask);
  XMapWindow(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  Window question = 0;
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == Expose && e.xexpose.window == w && e.xexpose.count == 0 && fill == "noise") {
      XWindowAttributes a;
      XGetWindowAttributes(d, w, &a);
      XImage* image = XCreateImage(d, a.visual, unsigned(a.depth), ZPixmap, 0, nullptr, unsigned(a.width),
                                   unsigned(a.height), 32, 0);
      if (image) {
        image->data = static_cast<char*>(std::malloc(size_t(image->bytes_per_line) * size_t(a.height)));
        std::mt19937 random(7);
        for (int y = 0; y < a.height; ++y)
          for (int x = 0; x < a.width; ++x) XPutPixel(image, x, y, random() & 0xffffff);
        XPutImage(d, w, gc, image, 0, 0, 0, 0, unsigned(a.width), unsigned(a.height));
        XDestroyImage(image);  // frees the pixels too
      }
      XFlush(d);
    }
    if (e.type != ClientMessage || Atom(e.xclient.data.l[0]) == None) continue;
    if (Atom(e.xclient.data.l[0]) == protocols[1]) {
      // The ping goes back to the root, where the window manager and the host listen.
      XEvent reply = e;
      reply.xclient.window = root;
      XSendEvent(d, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &reply);
      XFlush(d);
    } else if (Atom(e.xclient.data.l[0]) == protocols[0] && !question) {
      question = XCreateSimpleWindow(d, root, 100, 100, 200, 80, 0, 0, 0xeeeeee);
      set_title(d, question, "Save changes?");
      XSetTransientForHint(d, question, w);
      Atom modal = XInternAtom(d, "_NET_WM_STATE_MODAL", False);
      XChangeProperty(d, question, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&modal), 1);
      XMapWindow(d, question);
      XFlush(d);
    }
  }
}
