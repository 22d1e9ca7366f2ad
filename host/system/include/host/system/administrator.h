// Whether this process may change the machine's devices and services: on Linux that is the
// superuser's right. The one administrator test of the program: callers (the virtual display,
// the microphone's cable set-up, installing the service) ask before they try, so a plain user
// gets a clear answer instead of a half-done change.
#pragma once

#include "base/error.h"

namespace varopane::host::service {

// Success for the superuser; otherwise the error "this needs administrator rights: open the
// console with sudo and try again".
[[nodiscard]] varo::Status require_administrator();

}  // namespace varopane::host::service
