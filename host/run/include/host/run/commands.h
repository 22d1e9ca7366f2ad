// The one-shot commands about the devices that may use this PC's host: `devices` lists them,
// `forget` removes one, `wake-key` says where this PC's wake key listens and can ask it.
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace varopane::host::main {

[[nodiscard]] varo::Status devices_command(std::span<const std::string> args);
[[nodiscard]] varo::Status forget_command(std::span<const std::string> args);
[[nodiscard]] varo::Status wake_key_command(std::span<const std::string> args);

}  // namespace varopane::host::main
