// Where a command's log goes, the size limit of log files, and the writer that keeps the
// last lines for the control pipe.
#include "host/system/logging.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/text.h"
#include "host/system/system_account.h"
#include "platform/core/paths.h"
#include "platform/system/service_manager.h"

namespace varopane::host::main {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes bytes as UTF-8, each maximal invalid subpart becoming one U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += s[i++];
      continue;
    }
    size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    size_t good = width == 0 ? 0 : 1;
    if (width && i + 1 < s.size()) {
      auto c = static_cast<unsigned char>(s[i + 1]);
      if (c >= lo && c <= hi) {
        good = 2;
        while (good < width && i + good < s.size() && continuation(static_cast<unsigned char>(s[i + good])))
          ++good;
      }
    }
    if (width && good == width) {
      out.append(s.substr(i, width));
      i += width;
    } else {
      out.append(replacement);
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

// Length in bytes of the UTF-8 sequence starting with `b` (valid text only).
size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  return 2;
}

}  // namespace

varo::Result<fs::path> default_host_state_dir(std::span<const std::string> args) {
  fs::path dir;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--state") {
      // An empty folder would be this user's default one while the host counts it as its own
      // (no lock, --auto-approve-pairing allowed).
      if (args[i + 1].empty()) return varo::fail("--state takes a folder, not an empty text");
      dir = args[i + 1];
      break;
    }
  }
  // The service's host, and any host while the service is installed, shares the machine's
  // folder, which only root may enter.
  if (dir.empty() && (is_local_system() || varoplatform::service::is_installed())) {
    auto machine = varoplatform::paths::machine_state_dir("host");
    if (!machine) return std::move(machine).error();
    return machine->path;
  }
  if (dir.empty()) {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && fs::path(xdg).is_absolute()) dir = fs::path(xdg) / "varopane" / "host";
    else if (home && *home) dir = fs::path(home) / ".local" / "state" / "varopane" / "host";
    else return varo::fail("no state folder: neither XDG_STATE_HOME nor HOME is set");
  }
  // Owner-only whatever the umask: the folder holds the identity, the paired devices and, while
  // pairing is open, the pairing code as a picture.
  fs::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) {
      return varo::Error(std::error_code(errno, std::generic_category()).message())
          .context("could not make the state folder " + varo::shown(dir.string()));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return varo::Error("it is not a folder")
        .context("could not make the state folder " + varo::shown(dir.string()));
  }
  // A folder of this user's made before (by an older build, or by hand) is closed too.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::chmod(dir.c_str(), 0700);
  return dir;
}

std::optional<fs::path> log_file_for(std::string_view word, bool background, std::span<const std::string> args,
                                     const StateDirFn& state_dir) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--log-file") return fs::path(args[i + 1]);
  if (background || word == "finish-update" || word == "service") {
    auto dir = state_dir(args);
    if (dir.ok()) return *dir / "host.log";
  }
  return std::nullopt;
}

fs::path old_log_path(const fs::path& file) { return fs::path(file).replace_extension("old.log"); }

void set_aside_large_log(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec || size <= max_log_file_bytes) return;
  fs::rename(file, old_log_path(file), ec);
}

std::string strip_colour_codes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\x1b') {
      out += text[i++];
      continue;
    }
    ++i;
    if (i >= text.size()) break;
    char after = text[i];
    i += sequence_length(static_cast<unsigned char>(after));
    if (after != '[') continue;
    while (i < text.size()) {
      auto c = static_cast<unsigned char>(text[i]);
      i += sequence_length(c);
      if (c >= 0x40 && c <= 0x7E) break;
    }
  }
  return out;
}

void RecentLogLines::add(std::string text) {
  std::lock_guard lk(mu_);
  if (lines_.size() >= max_lines) lines_.pop_front();
  lines_.push_back(std::move(text));
}

std::vector<std::string> RecentLogLines::read() const {
  std::lock_guard lk(mu_);
  return {lines_.begin(), lines_.end()};
}

RecentLogLines& recent_log_lines() {
  // Never destroyed: threads may log while the process's statics are torn down.
  static RecentLogLines* record = new RecentLogLines;
  return *record;
}

std::unique_ptr<LogTee> LogTee::to_stderr(RecentLogLines& recent) {
  return std::unique_ptr<LogTee>(new LogTee(STDERR_FILENO, false, recent));
}

varo::Result<std::unique_ptr<LogTee>> LogTee::open_file(const fs::path& file, RecentLogLines& recent) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return varo::system_error("could not open the log file " + varo::shown(file.string()), errno);
  return std::unique_ptr<LogTee>(new LogTee(fd, true, recent));
}

LogTee::~LogTee() {
  if (owned_) ::close(fd_);
  if (journal_ >= 0) ::close(journal_);
}

void LogTee::copy_to_journal(int stream) {
  std::lock_guard lk(mu_);
  if (journal_ >= 0) ::close(journal_);
  journal_ = stream;
}

std::string journal_line(std::string_view line) {
  // "TIME LEVEL target: message"
  auto space = line.find(' ');
  if (space == std::string_view::npos) return std::string(line);
  auto level_at = line.find_first_not_of(' ', space);
  if (level_at == std::string_view::npos) return std::string(line);
  auto level_end = line.find(' ', level_at);
  if (level_end == std::string_view::npos) return std::string(line);
  const std::string_view level = line.substr(level_at, level_end - level_at);
  const char* priority = level == "ERROR" ? "<3>" : level == "WARN" ? "<4>" : level == "INFO" ? "<6>"
                         : level == "DEBUG" || level == "TRACE" ? "<7>" : nullptr;
  if (!priority) return std::string(line);
  return priority + std::string(line.substr(level_end + 1));
}

int journal_stream() {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (!named) return -1;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(named, "%llu:%llu", &dev, &ino) != 2) return -1;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0 || st.st_dev != dev || st.st_ino != ino) return -1;
  return ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
}

varo::Status LogTee::write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  auto written = varo::log::write_fully(fd_, bytes);
  if (!written.ok()) return written;
  line_buffer_.append(bytes);
  keep_complete_lines();
  if (line_buffer_.size() >= max_partial_line) std::string().swap(line_buffer_);
  return varo::ok();
}

void LogTee::keep_complete_lines() {
  size_t start = 0;
  for (size_t end; (end = line_buffer_.find('\n', start)) != std::string::npos; start = end + 1) {
    auto text = strip_colour_codes(utf8_lossy(std::string_view(line_buffer_).substr(start, end - start)));
    if (journal_ >= 0 && !text.empty()) {
      // The journal is told, never waited for: a full or gone stream loses the line there only.
      std::string line = journal_line(text) + "\n";
      (void)::send(journal_, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (!varo::trim_white_space(text).empty()) recent_.add(std::string(varo::cut_chars(text, RecentLogLines::max_chars)));
  }
  line_buffer_.erase(0, start);
}

void setup_logging(std::string_view word, bool background, std::span<const std::string> args,
                   const StateDirFn& state_dir) {
  std::unique_ptr<LogTee> tee;
  if (auto file = log_file_for(word, background, args, state_dir)) {
    set_aside_large_log(*file);
    auto opened = LogTee::open_file(*file, recent_log_lines());
    if (opened.ok()) tee = std::move(*opened);
    // Taken before a background host lets go of its standard error.
    if (tee) {
      if (int stream = journal_stream(); stream >= 0) tee->copy_to_journal(stream);
    }
  }
  bool colour = false;
  if (!tee) {
    tee = LogTee::to_stderr(recent_log_lines());
    colour = varo::log::colour_wanted();
  }
  varo::log::install(std::make_unique<varo::log::Receiver>(
      varo::log::Filter::from_environment(default_log_directives), colour, std::move(tee)));
}

}  // namespace varopane::host::main
