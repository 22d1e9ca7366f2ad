// The `tray` command: options, `--choose` and `--render`, then the tray process itself.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "tray/host_records.h"
#include "tray/tray_options.h"
#include "client/book/hosts.h"

namespace varopane::tray {

using varopane::client::book::HostEntry;

// What the command reaches outside itself; tests put recording stand-ins here.
struct TrayOutside {
  host::hosting::AskHost ask;
  // Starts the client window: "connect", then "--host ID" when given, then the window options.
  std::function<varo::Status(const std::vector<std::string>& args)> start_program;
  std::ostream* out = nullptr;
  // Runs the tray process itself once its options are read.
  std::function<varo::Status(const std::string& pipe, const TrayMode& mode, const TrayArgs& args)> run_tray;
};

// The client window's arguments for a host (or none) and the window options.
std::vector<std::string> window_args(const std::optional<std::string>& host_id, const std::vector<std::string>& window_options);
// The client's paired hosts: hosts.json in the window options' --state folder, else in the
// client's own folder; an empty list when it cannot be read.
std::vector<HostEntry> load_hosts(const std::vector<std::string>& window_options);
// `--choose LABEL`.
varo::Status choose(const std::string& label, const std::vector<std::string>& window_options, const TrayOutside& outside);

// The whole command; its error is printed by the caller as "Error: ..." with exit code 1.
varo::Status run(std::span<const std::string> args, const TrayOutside& outside);

// The program's `tray` word: real outside parts, exit code.
[[nodiscard]] varo::Status tray_command(std::span<const std::string> args);

// Starts this program detached with the arguments, standard streams on /dev/null.
varo::Status spawn_self(const std::vector<std::string>& args);

// Starts `program` with the arguments as an administrator (through pkexec; root starts it
// itself) and waits for it on a thread of its own, which then calls `ended`: with nothing when
// it succeeded or the prompt was declined, else with the "Error: " line the program wrote last,
// or how it ended.
varo::Status start_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                            std::function<void(std::optional<std::string> failure)> ended);

}  // namespace varopane::tray
