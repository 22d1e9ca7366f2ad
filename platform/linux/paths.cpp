// State folders and the identity file on Linux.
#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "base/text.h"

namespace varoplatform::paths {
namespace fs = std::filesystem;
namespace {

constexpr size_t kSecretBytes = 32;

std::string cause_text(int errnum) { return std::strerror(errnum); }

// Makes the folder and its missing parents; the ones made here are for their owner alone.
varo::Status make_folder(const fs::path& path) {
  fs::path so_far;
  // For /a/b this tries /, then /a, then /a/b, because mkdir makes one level at a time. Levels
  // that are there already answer EEXIST and are passed over.
  for (const auto& part : path) {
    so_far /= part;
    if (::mkdir(so_far.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return varo::Error(cause_text(errno)).context("could not create " + path.string());
  }
  // EEXIST is also what mkdir says of a plain file, so the finished path is looked at once more.
  // stat follows links, so a link to a folder is accepted.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return varo::Error(cause_text(errno)).context("could not create " + path.string());
  if (!S_ISDIR(st.st_mode)) return varo::Error("it is not a folder").context("could not create " + path.string());
  return varo::ok();
}

}  // namespace

varo::Result<StateDir> app_data_dir(const std::optional<fs::path>& folder, std::string_view leaf) {
  fs::path dir;
  if (folder) {
    dir = *folder;
  } else {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_STATE_HOME is passed over, and HOME is tried instead: with /home/ann and the
    // leaf "x" the folder is /home/ann/.local/state/varopane/x.
    if (xdg && fs::path(xdg).is_absolute()) dir = fs::path(xdg) / "varopane" / std::string(leaf);
    else if (home && *home) dir = fs::path(home) / ".local" / "state" / "varopane" / std::string(leaf);
    else return varo::fail("neither XDG_STATE_HOME nor HOME is set");
  }
  if (auto s = make_folder(dir); !s) return std::move(s).error();
  return StateDir{dir, false};
}

std::string computer_name() {
  const char* env = std::getenv("COMPUTERNAME");
  if (env && *env && varo::valid_utf8(env)) return env;
  char host[256] = {};
  // The size passed leaves out the last zero byte, since a name cut short may come back without a
  // terminator.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] && varo::valid_utf8(host)) return host;
  return "Linux PC";
}

varo::Result<varolink::Identity> load_identity(const StateDir& dir) {
  const fs::path file = dir.path / "identity.bin";
  const std::string damaged = file.string() + " belongs to another Linux user or is damaged";
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // errno is kept first, as close may change it.
      int e = errno;
      ::close(fd);
      return varo::Error(cause_text(e)).context("could not read " + file.string());
    }
    // What guards the secret is who may read the file: anything looser than owner-only
    // may have been read by someone else, and is not used.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        st.st_size != off_t(kSecretBytes)) {
      ::close(fd);
      return varo::fail(damaged);
    }
    varolink::util::Secret<kSecretBytes> secret;
    size_t got = 0;
    // One read may bring fewer than 32 bytes. A 0 before that means the file shrank after fstat,
    // and it counts as damaged.
    while (got < kSecretBytes) {
      ssize_t n = ::read(fd, secret.bytes().data() + got, kSecretBytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int e = n < 0 ? errno : 0;
        ::close(fd);
        if (e == 0) return varo::fail(damaged);
        return varo::Error(cause_text(e)).context("could not read " + file.string());
      }
      got += size_t(n);
    }
    ::close(fd);
    auto identity = varolink::Identity::from_secret(secret.view());
    if (!identity) return varo::Error(identity.error().text()).context(file.string());
    return std::move(identity).value();
  }
  if (errno == ELOOP) return varo::fail(damaged);
  if (errno != ENOENT) return varo::Error(cause_text(errno)).context("could not read " + file.string());

  varolink::Identity identity = varolink::Identity::generate();
  std::string bytes(reinterpret_cast<const char*>(identity.secret().bytes().data()), kSecretBytes);
  varo::Status written = varo::json::write_file_replacing(file, bytes);
  // The plain copy of the secret is wiped before the result is looked at, so a failed write clears
  // it too.
  varolink::util::wipe(bytes.data(), bytes.size());
  if (!written) return varo::Error(written.error().cause()).context("could not write " + file.string());
  return identity;
}

}  // namespace varoplatform::paths
