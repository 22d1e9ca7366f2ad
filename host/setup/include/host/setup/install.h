// Keeping a host running on this PC: `install` (as the system service, or with --user from the
// user's sign-in on), `uninstall`, and `setup`, the administrator's half of an install that the
// window asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace varopane::host::main {

// The whole `install` command. `spare`: a process that ending the running copies must leave
// (the window that asked, for `setup`).
[[nodiscard]] varo::Status install(std::span<const std::string> args, std::optional<uint32_t> spare);

// The arguments handed on to the installed host: all but --user, --with-mic, --background, and
// the first --update-key with its value (at `key_at`, when a key was found there).
std::vector<std::string> install_passed_options(std::span<const std::string> args, std::optional<size_t> key_at);

// Refuses the first of --state, --log-file, --pair, --auto-approve-pairing, --service-pid with
// "a host installed as a service does not take {option}: {reason}".
[[nodiscard]] varo::Status reject_service_options(std::span<const std::string> args);

// An installed service's options split into those a service host does not take and the rest.
struct ServiceOptions {
  std::vector<std::string> left_out;
  std::vector<std::string> kept;
};
ServiceOptions split_service_options(std::span<const std::string> options);

[[nodiscard]] varo::Status install_command(std::span<const std::string> args);
[[nodiscard]] varo::Status uninstall_command(std::span<const std::string> args);
// `setup [PID]`: ends the process with code 1 after writing the install's error to setup.log.
[[nodiscard]] varo::Status setup_command(std::span<const std::string> args);
// `privacy [--cover-screens on|off] [--lock-when-ended on|off] [--idle-minutes N] [--state DIR]`.
[[nodiscard]] varo::Status privacy_command(std::span<const std::string> args);

}  // namespace varopane::host::main
