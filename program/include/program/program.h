// The program's front door: the first word of the command line picks the role (the client
// window, the host run, or a one-shot command), and an error that comes back is reported.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_line.h"
#include "base/error.h"

namespace varopane::program {

// The window's options that may stand first on the command line, compared whole.
extern const std::array<std::string_view, 48> window_option_names;

// The usage text: 34 lines, no line feed after the last.
std::string usage_text();

// "Error: " and the outermost message; when there are causes, a blank line, "Caused by:" and
// each cause on its own line (four spaces for one, numbered for several); ends in a line feed.
std::string error_report(const varo::Error& error);

using Command = std::function<varo::Status(std::span<const std::string> args)>;
// A command: its word, what runs it, and its command line, by which the program names the words
// the command ignores before it runs, and which it prints for `--help`.
struct CommandEntry {
  std::string_view word;
  Command run;
  const varo::cli::Command* line;
};

// The commands of the command road, by word; `run` included.
const std::vector<CommandEntry>& command_table();

// What the program does before any road but help, version and an unknown first option: remove
// what an earlier update left beside the program.
using BeforeRoad = void (*)();

// The window road: the client window, until it closes.
[[nodiscard]] varo::Status window_road(std::span<const std::string> args);

// The whole program: `args` are the words after the program's path. Returns the exit code: 0,
// 1 for an error (an unknown command word included), 2 for a first word that begins with "-"
// and is neither a command nor an option of the window.
// `more_commands` are the program's commands of other modules (the tray, updates, the display
// and sound tools), looked up after the command table.
int program_main(std::vector<std::string> args, std::span<const CommandEntry> more_commands = {},
                 BeforeRoad before_road = nullptr);

// The program as it is built: program_main over `argv` with the commands of every module.
int whole_program_main(int argc, char** argv);

}  // namespace varopane::program
