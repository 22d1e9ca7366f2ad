// The command lines of the program's commands, one table each (base/command_line.h): what the
// program checks before a command runs, and what `varopane WORD --help` prints. The host run's
// and the window's tables live with their option readers.
#pragma once

#include "base/command_line.h"

namespace varopane::program::lines {

extern const varo::cli::Command setup, install, uninstall, devices, forget, wake_key, privacy;
extern const varo::cli::Command tray, light, update, displays, encoders, mic_setup, hdr_display, encode_test,
    check_update, capture_test, preview_test, finish_update, sound_devices, virtual_display;

}  // namespace varopane::program::lines
