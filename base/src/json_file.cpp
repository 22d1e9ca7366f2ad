// State files: whole-file replacement through "<name>.tmp" and a rename, so a crash leaves
// either the old file or the new one, and setting aside a file that could not be read.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "base/json.h"

namespace varo::json {
namespace {

std::string file_name(const std::filesystem::path& path) { return path.filename().string(); }

std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix) {
  std::filesystem::path p = path;
  p += suffix;
  return p;
}

// The system's message as the cause, so a caller that says itself what it wrote can take it alone.
Error write_error(const std::filesystem::path& path, int errnum) {
  return Error(errno_text(errnum)).context("could not write " + file_name(path));
}

// Makes the rename itself durable; a folder that cannot be synced is no reason to fail.
void sync_folder(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status write_file_replacing(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path tmp = with_suffix(path, ".tmp");
  // State files hold device keys and pairing records: readable by their owner only.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return write_error(path, errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return write_error(path, e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return write_error(path, e);
  }
  if (::close(fd) != 0) return write_error(path, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return write_error(path, errno);
  sync_folder(path);
  return ok();
}

Result<std::filesystem::path> set_aside(const std::filesystem::path& path) {
  for (int n = 1; n < 10000; ++n) {
    const std::filesystem::path aside =
        with_suffix(path, n == 1 ? std::string(".unreadable").c_str() : (".unreadable." + std::to_string(n)).c_str());
    // Never over an earlier one: what was set aside before is as much a user's as this.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return system_error("could not set " + file_name(path) + " aside", errno);
  }
  return system_error("could not set " + file_name(path) + " aside", EEXIST);
}

namespace {

// Reads an open file to its end, or to one byte past `max_bytes`, and closes it.
Result<std::optional<std::string>> read_to_end(int fd, const std::filesystem::path& path, std::size_t max_bytes,
                                               bool* too_large) {
  std::string text;
  char buf[65536];
  for (;;) {
    const std::size_t room = max_bytes - std::min(max_bytes, text.size()) + 1;
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return system_error("could not read " + file_name(path), e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) {
      ::close(fd);
      if (too_large) *too_large = true;
      return fail(path.string() + " is larger than " + std::to_string(max_bytes) +
                  " bytes, the most a state file may hold");
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

ReadOptions state_file_options() {
  ReadOptions options;
  options.max_text = kStateTextBytes;
  return options;
}

Result<std::optional<std::string>> read_owned_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                   bool* too_large) {
  const std::string name = path.string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return fail(name + " is a symbolic link, which is not followed");
    return system_error("could not read " + file_name(path), errno);
  }
  struct stat st {};
  std::optional<Error> refused;
  if (::fstat(fd, &st) != 0) {
    refused = system_error("could not read " + file_name(path), errno);
  } else if (!S_ISREG(st.st_mode)) {
    refused = Error(name + " is not a plain file");
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    refused = Error(name + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  } else if ((st.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    refused = Error(name + " may be changed by other users (mode " + mode + ")");
  }
  if (refused) {
    ::close(fd);
    return *refused;
  }
  return read_to_end(fd, path, max_bytes, too_large);
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return system_error("could not read " + file_name(path), errno);
  }
  return read_to_end(fd, path, std::numeric_limits<std::size_t>::max() - 1, nullptr);
}

namespace detail {

Error unreadable_state_file(const std::filesystem::path& path, const Error& cause) {
  const std::string name = file_name(path);
  auto moved = set_aside(path);
  if (moved) return cause.context(name + " could not be read (kept as " + file_name(*moved) + ")");
  return cause.context(name + " could not be read (" + moved.error().text() + ")");
}

}  // namespace detail

}  // namespace varo::json
