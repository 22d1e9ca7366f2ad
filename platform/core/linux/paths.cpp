// State folders and the identity file on Linux.
#include "platform/core/paths.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace varoplatform::paths {
namespace fs = std::filesystem;
namespace {

constexpr size_t kSecretBytes = 32;

std::string cause_text(int errnum) { return std::strerror(errnum); }

// Makes the folder and its missing parents with `mode` (owner-only unless told).
varo::Status make_folder(const fs::path& path, mode_t mode = 0700) {
  fs::path so_far;
  for (const auto& part : path) {
    so_far /= part;
    if (::mkdir(so_far.c_str(), mode) == 0 || errno == EEXIST) continue;
    return varo::Error(cause_text(errno)).context("could not create " + varo::shown(path.string()));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return varo::Error(cause_text(errno)).context("could not create " + varo::shown(path.string()));
  if (!S_ISDIR(st.st_mode))
    return varo::Error("it is not a folder").context("could not create " + varo::shown(path.string()));
  return varo::ok();
}

// Temporary files of creators that were killed before they finished: their process is gone.
void remove_leftovers(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("identity.bin.") || !name.ends_with(".tmp")) continue;
    std::string pid = name.substr(13, name.size() - 13 - 4);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9) continue;
    if (::kill(pid_t(std::stol(pid)), 0) != 0 && errno == ESRCH) ::unlink(entry.path().c_str());
  }
}

}  // namespace

varo::Result<varolink::Identity> load_identity(const StateDir& dir);

namespace {

// A new identity goes to a file of this process's own, synced, and is then linked to the name
// only if no identity is there: a creator killed half way leaves no torn identity.bin, and of
// two creators that race (the host and its tray) the later one takes the earlier one's.
varo::Result<varolink::Identity> create_identity(const StateDir& dir, const fs::path& file) {
  remove_leftovers(dir.path);
  const fs::path tmp = dir.path / ("identity.bin." + std::to_string(::getpid()) + ".tmp");
  auto failed = [&](int e) -> varo::Result<varolink::Identity> {
    ::unlink(tmp.c_str());
    return varo::Error(cause_text(e)).context("could not write " + file.string());
  };
  varolink::Identity identity = varolink::Identity::generate();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(errno);
  const uint8_t* bytes = identity.secret().bytes().data();
  size_t done = 0;
  while (done < kSecretBytes) {
    ssize_t n = ::write(fd, bytes + done, kSecretBytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return failed(e);
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return failed(e);
  }
  ::close(fd);
  if (::link(tmp.c_str(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    if (e == EEXIST) return load_identity(dir);
    return failed(e);
  }
  ::unlink(tmp.c_str());
  int folder = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return identity;
}

}  // namespace

fs::path program_dir() {
  const char* env = std::getenv("VAROPANE_PROGRAM_DIR");
  if (env && fs::path(env).is_absolute()) return fs::path(env);
  return "/opt/varopane";
}

namespace {

constexpr const char* kAdministrator =
    "this needs an administrator (the Varo Pane host is installed as a service, and its state is not a user's)";

varo::Error for_administrator(varo::Error cause, const std::string& what) {
  return std::move(cause).context(kAdministrator).context(what);
}

// An existing state root is taken only when it is a real folder of root's; then it is set to
// root 0700 through the descriptor that was checked, so a swap after the check changes nothing.
varo::Status lock_down_state_root(const fs::path& root) {
  const std::string refused = root.string() +
                              " was not made by Varo Pane (it belongs to someone other than root, or is a link): "
                              "remove it and try again";
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return varo::fail(refused);
    return for_administrator(varo::Error(cause_text(errno)), "could not see who owns " + root.string());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return for_administrator(varo::Error(cause_text(e)), "could not see who owns " + root.string());
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
    ::close(fd);
    return varo::fail(refused);
  }
  if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0700) != 0) {
    int e = errno;
    ::close(fd);
    return for_administrator(varo::Error(cause_text(e)), "could not lock down " + root.string());
  }
  ::close(fd);
  return varo::ok();
}

}  // namespace

varo::Result<StateDir> machine_state_dir(std::string_view leaf) {
  const fs::path program = program_dir();
  const fs::path root = program / "state";
  if (auto made = make_folder(program, 0755); !made) {
    return for_administrator(varo::Error(made.error().text()), "could not create " + root.string());
  }
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return for_administrator(varo::Error(cause_text(errno)), "could not create " + root.string());
  }
  // Also a root made just now: a folder of that name may have come between mkdir and here.
  if (auto locked = lock_down_state_root(root); !locked) return std::move(locked).error();
  const fs::path dir = root / std::string(leaf);
  if (auto made = make_folder(dir); !made) return std::move(made).error();
  return StateDir{dir, true};
}

varo::Status share_with_users(const fs::path& path) {
  if (auto made = make_folder(path, 0755); !made) return made;
  const std::string who = "could not set who may use " + path.string();
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return varo::Error(cause_text(errno)).context(who);
  int rc = ::fchown(fd, 0, 0);
  if (rc == 0) rc = ::fchmod(fd, 0777);
  int e = errno;
  ::close(fd);
  if (rc != 0) return varo::Error(cause_text(e)).context(who);
  // Files made inside get read and write for everyone whatever the maker's umask.
  acl_t acl = ::acl_from_text("u::rwx,g::rwx,o::rwx");
  if (!acl) return varo::Error(cause_text(errno)).context(who);
  rc = ::acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, acl);
  e = errno;
  ::acl_free(acl);
  if (rc != 0) return varo::Error(cause_text(e)).context(who);
  return varo::ok();
}

varo::Result<fs::path> user_program_path() {
  const char* local = std::getenv("LOCALAPPDATA");
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  fs::path base;
  if (local && fs::path(local).is_absolute()) base = local;
  else if (xdg && fs::path(xdg).is_absolute()) base = xdg;
  else if (home && *home) base = fs::path(home) / ".local" / "share";
  else return varo::fail("LOCALAPPDATA is not set (nor XDG_DATA_HOME or HOME)");
  return base / "varopane" / "varopane";
}

std::optional<fs::path> app_data_path(std::string_view leaf) {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "varopane" / std::string(leaf);
  if (home && *home) return fs::path(home) / ".local" / "state" / "varopane" / std::string(leaf);
  return std::nullopt;
}

varo::Result<StateDir> app_data_dir(const std::optional<fs::path>& folder, std::string_view leaf) {
  fs::path dir;
  if (folder) {
    dir = *folder;
  } else if (auto path = app_data_path(leaf)) {
    dir = *path;
  } else {
    return varo::fail("neither XDG_STATE_HOME nor HOME is set");
  }
  if (auto s = make_folder(dir); !s) return std::move(s).error();
  return StateDir{dir, false};
}

fs::path tray_lock_file(std::string_view pipe) {
  fs::path dir;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && fs::path(run).is_absolute()) {
    dir = fs::path(run) / "varopane";
  } else {
    dir = fs::temp_directory_path() / ("varopane-" + std::to_string(::getuid()));
  }
  return dir / ("VaroPaneTray-" + std::string(pipe) + ".lock");
}

bool tray_lock_held(std::string_view pipe) {
  struct stat st {};
  if (::stat(tray_lock_file(pipe).c_str(), &st) != 0) return false;
  // The kernel's table of locks names each file "MAJOR:MINOR:INODE" (the numbers in hex, hex,
  // decimal); reading it takes no lock, so a tray starting now is never put off.
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("FLOCK") == std::string::npos) continue;
    std::istringstream words(line);
    for (std::string w; words >> w;)
      if (w == id) return true;
  }
  return false;
}

std::string computer_name() {
  const char* env = std::getenv("COMPUTERNAME");
  if (env && *env && varo::valid_utf8(env)) return env;
  char host[256] = {};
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
      int e = errno;
      ::close(fd);
      return varo::Error(cause_text(e)).context("could not read " + file.string());
    }
    // What guards the secret is who may read the file: anything looser than owner-only
    // may have been read by someone else, and is not used.
    // The machine's file is root's; a user's is that user's.
    const uid_t owner = dir.machine ? 0 : ::geteuid();
    if (!S_ISREG(st.st_mode) || st.st_uid != owner || (st.st_mode & 077) != 0 ||
        st.st_size != off_t(kSecretBytes)) {
      ::close(fd);
      return varo::fail(damaged);
    }
    varolink::crypto::Secret<kSecretBytes> secret;
    size_t got = 0;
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
    // A creator killed after it linked its file to the name, but before it removed the file,
    // left a copy of this secret beside it.
    remove_leftovers(dir.path);
    return std::move(identity).value();
  }
  if (errno == ELOOP) return varo::fail(damaged);
  if (errno != ENOENT) return varo::Error(cause_text(errno)).context("could not read " + file.string());

  return create_identity(dir, file);
}

}  // namespace varoplatform::paths
