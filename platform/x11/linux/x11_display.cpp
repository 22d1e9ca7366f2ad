// The process-wide X error handlers and the per-connection I/O error exit.
#include "platform/x11/x11_display.h"

#include "base/log.h"

#include <X11/Xlib.h>

#include <mutex>
#include <set>

namespace varoplatform::x11 {
namespace {

constexpr const char* kLog = "varoplatform::x11";

thread_local int last_x_error = 0;

// Connections whose server went away; a connection is forgotten when it is closed. Never
// destroyed: a connection may be closed while the process's statics are torn down.
std::mutex lost_mu;
std::set<Display*>& lost() {
  static auto* connections = new std::set<Display*>;
  return *connections;
}

int note_error(Display*, XErrorEvent* e) {
  last_x_error = e->error_code;
  return 0;
}

int note_io_error(Display* d) {
  VARO_WARN(kLog, "the connection to the X server {} was lost", DisplayString(d));
  return 0;
}

// Called instead of exit(): the connection is marked dead and Xlib returns to its caller.
// Xlib takes the connection's user lock (XLockDisplay's) for the exit it expects and keeps it
// when the handler returns: the thread that met the loss would hold it for ever, and every
// other thread's next call on the connection, XCloseDisplay among them, would wait for it.
// The lock is counted, so this gives back exactly the one Xlib took.
void on_lost(Display* d, void*) {
  {
    std::lock_guard lk(lost_mu);
    lost().insert(d);
  }
  XUnlockDisplay(d);
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(note_error);
    XSetIOErrorHandler(note_io_error);
  });
}

}  // namespace

void DisplayCloser::operator()(Display* d) const {
  if (!d) return;
  XCloseDisplay(d);
  std::lock_guard lk(lost_mu);
  lost().erase(d);
}

void adopt_display(Display* d) {
  install_handlers();
  if (d) XSetIOErrorExitHandler(d, on_lost, nullptr);
}

varo::Result<DisplayPtr> open_display(const std::string& name) {
  install_handlers();
  DisplayPtr d(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
  if (!d) {
    const char* shown = name.empty() ? getenv("DISPLAY") : name.c_str();
    return varo::Error("cannot open the X display " + std::string(shown ? shown : "(none)")).context("no X display");
  }
  adopt_display(d.get());
  return d;
}

bool connection_lost(Display* d) {
  std::lock_guard lk(lost_mu);
  return lost().count(d) != 0;
}

int last_error() { return last_x_error; }
void clear_error() { last_x_error = 0; }

}  // namespace varoplatform::x11
