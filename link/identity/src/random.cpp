// The system's secure random generator: getrandom, then the device file.
#include "link/identity/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varolink::crypto {
namespace {

[[noreturn]] void random_failed(int err) {
  std::fprintf(stderr, "the system random generator works no more: %s\n", std::strerror(err));
  std::abort();
}

// Reads the rest of `out` from a random device file; false when it cannot be opened or read
// to the end.
bool read_random_file(std::span<std::uint8_t> out, const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == out.size();
}

}  // namespace

int fill_random_from(std::span<std::uint8_t> out, RandomCall first, const char* second) {
  std::size_t done = 0;
  int err = 0;
  while (done < out.size()) {
    const ssize_t n = first(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (done == out.size()) return 0;
  // A kernel without getrandom, or a sandbox that forbids it, may still offer the device.
  if (read_random_file(out.subspan(done), second)) return 0;
  return err;
}

void fill_random(std::span<std::uint8_t> out) {
  if (int err = fill_random_from(out, ::getrandom, "/dev/urandom"); err != 0) random_failed(err);
}

}  // namespace varolink::crypto
