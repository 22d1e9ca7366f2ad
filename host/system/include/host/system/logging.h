// Logging set-up of every command but the window: where the log goes (the console, a file
// named by --log-file, or host.log in the host's state folder, and the journal beside it under
// systemd) and the writer that also keeps the last lines for the tray and the window to show.
//
// The filter is "varopane=info,varolink=info" unless the environment variable VARO_LOG holds
// other directives (see varo::log::Filter::parse).
#pragma once

#include "base/error.h"
#include "base/log.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varopane::host::main {

// The host's parts, and the layers below them that it runs (the runtime, the platform), whose
// lines are the host's own.
inline constexpr std::string_view default_log_directives =
    "varopane=info,varolink=info,varoplatform=info,varo=info";
// A log file larger than this is set aside as "<stem>.old.log" at the next start.
inline constexpr std::uintmax_t max_log_file_bytes = 5242880;

// Finds (and makes) the host's state folder from a command's arguments.
using StateDirFn = std::function<varo::Result<std::filesystem::path>(std::span<const std::string>)>;

// The state folder: the value of the first "--state" that has one, else
// $XDG_STATE_HOME/varopane/host (when absolute), else ~/.local/state/varopane/host; made with
// its parents when missing.
[[nodiscard]] varo::Result<std::filesystem::path> default_host_state_dir(std::span<const std::string> args);

// The log file for a command, or nothing for standard error: the value of the first
// "--log-file" that has one, whatever it looks like; else host.log in the state folder for a
// background host, "finish-update" and "service" (standard error when the folder cannot be had).
std::optional<std::filesystem::path> log_file_for(std::string_view word, bool background,
                                                  std::span<const std::string> args, const StateDirFn& state_dir);

// The same path with its extension replaced: "host.log" -> "host.old.log", "host.txt" -> "host.old.log".
std::filesystem::path old_log_path(const std::filesystem::path& file);

// Renames a file larger than max_log_file_bytes to old_log_path(file), over an earlier one.
// Failures to size or rename it are ignored: the log then simply goes on growing.
void set_aside_large_log(const std::filesystem::path& file);

// The text without terminal colour sequences: an escape and the character after it go; when
// that character is "[", so does everything up to and including the first of "@".."~".
std::string strip_colour_codes(std::string_view text);

// The last few log lines, oldest first, for the control pipe to show.
class RecentLogLines {
 public:
  static constexpr size_t max_lines = 14;
  static constexpr size_t max_chars = 300;

  RecentLogLines() = default;
  RecentLogLines(const RecentLogLines&) = delete;
  RecentLogLines& operator=(const RecentLogLines&) = delete;

  // Keeps `text` as it is, dropping the oldest when max_lines are held.
  void add(std::string text);
  std::vector<std::string> read() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// The process's record, filled by the command road's log writer.
RecentLogLines& recent_log_lines();

// The log writer: each write goes to the destination at once, then every completed line is
// copied, decoded, without colour and cut to max_chars characters, into a RecentLogLines.
// Lock order: this writer's lock, then the record's.
class LogTee final : public varo::log::Writer {
 public:
  // An unfinished line this long is dropped, so output without line feeds cannot grow memory.
  static constexpr size_t max_partial_line = 4097;

  static std::unique_ptr<LogTee> to_stderr(RecentLogLines& recent);
  // Opens the file for appending, created when missing; earlier lines are kept.
  [[nodiscard]] static varo::Result<std::unique_ptr<LogTee>> open_file(const std::filesystem::path& file,
                                                                      RecentLogLines& recent);
  ~LogTee() override;
  LogTee(const LogTee&) = delete;
  LogTee& operator=(const LogTee&) = delete;

  // Writes all bytes; a write error is returned and nothing is copied.
  [[nodiscard]] varo::Status write(std::string_view bytes) override;

  // Also hands every completed line to the journal through `stream` (a stream systemd
  // connected to it, which this writer now owns), without its time and with its level as the
  // journal's priority ("<6>varopane::host: ..."). A line the journal does not take is lost
  // there only.
  void copy_to_journal(int stream);

 private:
  LogTee(int fd, bool owned, RecentLogLines& recent) : fd_(fd), owned_(owned), recent_(recent) {}
  void keep_complete_lines();

  std::mutex mu_;
  std::string line_buffer_;
  int fd_;
  bool owned_;
  int journal_ = -1;
  RecentLogLines& recent_;
};

// The line as the journal takes it from a stream: the syslog priority of its level in angle
// brackets, then the line without its time. A line not in the log's format goes as it is.
std::string journal_line(std::string_view line);

// A copy of standard error when systemd connected it to the journal (JOURNAL_STREAM names
// it); -1 otherwise.
int journal_stream();

// Installs the process's log receiver for a command (the window sets up its own). Never
// fails: a folder or file that cannot be had leaves the log on standard error, coloured unless
// NO_COLOR is set; a file never gets colour. A log in a file is also copied to the journal
// when systemd started the process with its standard error there (the service and the host it
// starts). A receiver installed earlier stays.
void setup_logging(std::string_view word, bool background, std::span<const std::string> args,
                   const StateDirFn& state_dir = default_host_state_dir);

}  // namespace varopane::host::main
