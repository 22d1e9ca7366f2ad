// Whether this console may manage services and devices: the administrator test.
#pragma once

#include "base/error.h"

namespace varopane::service {

// The right to create services.
inline constexpr unsigned kCreateService = 2;

// Succeeds for an administrator (uid 0); else "this needs administrator rights: open the
// console with sudo, then try again".
[[nodiscard]] varo::Status open_manager(unsigned access);

}  // namespace varopane::service
