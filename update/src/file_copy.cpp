/*
 * Puts a new program file in place without its name ever being empty or half written. A source is
 * opened as a plain file, copied and hashed in one go to a staging name, and then renamed over the
 * program while a second link keeps the earlier one. The caller compares the returned size and
 * hash between the copy and the rename, as nothing here does so. Partial copies are left for the
 * caller to remove.
 */
#include "file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "update/digest.h"

namespace varopane::update {

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor held so far is closed first, or it would leak; the source is set to -1 so that
// just one object closes the new one.
OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

namespace {
constexpr std::string_view kNotPlain = "not a plain file";
}

bool is_not_plain_file(const varo::Error& e) { return e.cause() == kNotPlain; }

varo::Result<OpenFile> open_plain_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the reader before fstat sees it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // With O_NOFOLLOW, ELOOP is how open reports that the last part of the path is a link.
    if (errno == ELOOP) return varo::fail(std::string(kNotPlain));
    return varo::fail(std::strerror(errno));
  }
  // Owned from here on, so the error returns below close it.
  OpenFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return varo::fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return varo::fail(std::string(kNotPlain));
  // Reads of a regular file never block; clear the flag so nothing differs from a plain open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

varo::Result<Copied> copy_hashing(int from, const std::filesystem::path& to, std::uint64_t most) {
  OpenFile out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (out.fd() < 0) return varo::fail(std::strerror(errno));
  // The umask may have taken bits away; a program must stay runnable by everyone who ran it.
  if (::fchmod(out.fd(), 0755) != 0) return varo::fail(std::strerror(errno));
  varoupdate::Sha256 digest;
  std::vector<std::uint8_t> buffer(65536);
  Copied copied;
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return varo::fail(std::strerror(errno));
    }
    if (n == 0) break;
    copied.size += static_cast<std::uint64_t>(n);
    // Checked before the piece is written. With `most` at 100000, two full reads make 131072, so
    // the second piece is dropped and the copy returns with no hash.
    if (copied.size > most) {
      copied.too_large = true;
      return copied;
    }
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out.fd(), buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return varo::fail(std::strerror(errno));
      }
      done += static_cast<std::size_t>(w);
    }
    digest.update(varo::ByteView(buffer.data(), static_cast<std::size_t>(n)));
  }
  // The data has to reach the disk before the rename, or a power cut could leave the program's
  // name on an incomplete file.
  if (::fsync(out.fd()) != 0) return varo::fail(std::strerror(errno));
  copied.sha256 = varoupdate::hex_digest(digest.finish());
  return copied;
}

varo::Status replace_keeping_old(const std::filesystem::path& program, const std::filesystem::path& staging,
                                 const std::filesystem::path& old_file) {
  // link does not overwrite, so `old_file` must not exist yet.
  if (::link(program.c_str(), old_file.c_str()) != 0) return varo::fail(std::strerror(errno));
  if (::rename(staging.c_str(), program.c_str()) != 0) {
    // Saved because unlink may change errno before the text is made.
    const int e = errno;
    ::unlink(old_file.c_str());
    return varo::fail(std::strerror(e));
  }
  sync_folder(program.parent_path().empty() ? std::filesystem::path(".") : program.parent_path());
  return varo::ok();
}

// A rename is a change to the folder, so the folder itself needs an fsync to make it last.
void sync_folder(const std::filesystem::path& folder) {
  OpenFile dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() >= 0) ::fsync(dir.fd());
}

}  // namespace varopane::update
