// Putting the program in its place and taking it away again, for `install` and `uninstall`:
// the copy of the program, the menu entry, the start at sign-in (an XDG autostart entry), the
// ending of every other running copy, and the file of an earlier program generation.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varopane::host::main {

// One line of a command's output on standard output, flushed at once (the commands' lines
// interleave with what the programs they start print).
void print_line(const std::string& text);

// What a removal says: `removed` then the path when it went; else `could_not`, the path, the
// reason in brackets, and what the user should do instead.
struct RemovalLines {
  std::string removed;
  std::string could_not;
  std::string instead = "delete it yourself.";
};
// Removes a file (with `whole_folder`, a folder and all in it) when it is there and prints one
// of the lines; nothing when it is not there.
void remove_and_say(const std::filesystem::path& path, const RemovalLines& lines, bool whole_folder = false);

// The program's file names, this one first, then the earlier generation's.
inline constexpr const char* kProgramName = "varopane";
inline constexpr const char* kEarlierProgramName = "varopane-host";
// The menu entry's file and what it says.
inline constexpr const char* kShortcutName = "varopane.desktop";
inline constexpr const char* kShortcutComment = "Connect to another computer, or let one connect to this PC";

// Ends every process whose program file is named varopane or varopane-host, but this one and
// `spare`: each is asked to end (SIGTERM), and one still there after kGentleEnd is ended
// (SIGKILL); then it waits half a second so they let go of the program's file. Nothing is
// reported: a process that cannot be ended is left.
inline constexpr std::chrono::seconds kGentleEnd{5};
void stop_running_copies(std::optional<uint32_t> spare);

// Copies this program to `destination` (through a temporary file and a rename, so a running
// copy there keeps its file). Nothing to do when this program is that file. Errors: "no
// folder", the folder's or the program's own path's error, "could not copy the host to {}".
[[nodiscard]] varo::Status copy_program(const std::filesystem::path& destination);

// The menu folder: $VAROPANE_SHARE_DIR/applications for all users (default /usr/local/share),
// else $XDG_DATA_HOME/applications (else ~/.local/share/applications); none when unknown.
std::optional<std::filesystem::path> applications_dir(bool all_users);

// Puts the menu entry in the folder of the scope and takes it out of the other's. Prints
// "  Applications menu: Varo Pane ({})" or why it could not; never fails.
void create_shortcut(const std::filesystem::path& program, bool all_users);
// Takes the menu entry out of both folders; errors are ignored.
void remove_shortcuts();

// Removes varopane-host beside the program; prints "  replaces: {}" or why not.
void remove_old_program(const std::filesystem::path& program);

// The start at sign-in: $XDG_CONFIG_HOME/autostart/varopane-host.desktop (else
// ~/.config/autostart); none when neither variable helps. Run as root for a user (sudo or
// pkexec say who), the entries are that user's: the menu entry's and this folder lie in their
// home, and what is written there is theirs.
std::optional<std::filesystem::path> start_entry_path();
// Writes the entry with the program and its words as its Exec line (a temporary file, then a
// rename). Error: "could not add the startup entry: {why}".
[[nodiscard]] varo::Status write_start_entry(const std::vector<std::string>& words);
// The words of the entry's Exec line; none when there is no entry, it has none, or it is not
// one these rules write.
std::optional<std::vector<std::string>> read_start_entry();

// An Exec line of a desktop entry, quoted as freedesktop.org's desktop entry rules say: every
// word in double quotes, '"', '`', '$' and '\' escaped, the string escapes over that, "%" doubled.
std::string desktop_exec(const std::vector<std::string>& words);
// The words of such a line; none when it has a field code or does not read.
std::optional<std::vector<std::string>> desktop_words(std::string_view exec);
// Removes the entry; true when one was there and is gone.
bool remove_start_entry();

// The user a root command runs for: sudo and pkexec say who asked (SUDO_UID, PKEXEC_UID);
// none when nobody did (root's own command, or not root), or the user is unknown.
struct Invoker {
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;
  std::string name;
};
std::optional<Invoker> invoker();

// This program's own file.
[[nodiscard]] varo::Result<std::filesystem::path> own_program();

}  // namespace varopane::host::main
