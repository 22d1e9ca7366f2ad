// X server connections that fail as values instead of ending the process: Xlib's default
// handlers print and exit on a refused request or a lost server. Every X connection of the
// program is opened (or adopted) here.
#pragma once

#include "base/error.h"

#include <memory>
#include <string>

typedef struct _XDisplay Display;

namespace varoplatform::x11 {

struct DisplayCloser {
  void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens a connection (the name empty: $DISPLAY) with both handlers in place.
varo::Result<DisplayPtr> open_display(const std::string& name);
// Puts the handlers on a connection opened elsewhere; close it with DisplayCloser.
void adopt_display(Display* d);

// True once the server went away; every later request on the connection fails at once, so
// its owner drops it and opens a new one.
bool connection_lost(Display* d);

// The error code of the last request of the calling thread that the server refused; 0 after
// clear_error(). The request's own result says whether it did anything.
int last_error();
void clear_error();

}  // namespace varoplatform::x11
