// The control pipe's Unix socket: where a name lives, the first instance's lock, binding with
// the right mode, connecting with a busy answer, and the kernel's word on who is at the other end.
#include "platform/system/local_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace varoplatform::local_socket {

namespace {

constexpr std::string_view kMachineName = "VaroPaneHost";

varo::Error os_error(int errnum) { return varo::Error(process::system_text(errnum)); }

// A folder root made: owned by uid 0 and not writable by others unless sticky.
bool made_by_root(const std::filesystem::path& folder, bool sticky_shared) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
  if (sticky_shared) return (st.st_mode & 07777) == 01777;
  return (st.st_mode & 0022) == 0;
}

// Root makes the runtime folder (0755) and its shared "user" folder (1777).
varo::Status make_folders() {
  auto dir = runtime_dir();
  for (auto [folder, mode] : {std::pair{dir, mode_t(0755)}, std::pair{dir / "user", mode_t(01777)}}) {
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
      return os_error(errno).context("could not make the folder " + folder.string());
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return os_error(errno).context("could not look at " + folder.string());
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0)
      return varo::fail(folder.string() + " is not a folder of the system's own");
    // The process's umask may have taken bits off.
    if ((st.st_mode & 07777) != mode && ::chmod(folder.c_str(), mode) != 0)
      return os_error(errno).context("could not open up " + folder.string());
  }
  return varo::ok();
}

bool is_machine_name(std::string_view name) { return name == kMachineName; }

// Where the name is bound: its file when the folder is root's (or this process is root), else
// the abstract namespace for a per-user name.
bool in_file(std::string_view name) {
  if (is_machine_name(name)) return true;
  return made_by_root(runtime_dir() / "user", true);
}

socklen_t file_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return 0;
  std::memcpy(address.sun_path, text.data(), text.size());
  return socklen_t(offsetof(sockaddr_un, sun_path) + text.size() + 1);
}

socklen_t abstract_address(std::string_view name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::string text = abstract_name(name);
  if (text.size() + 1 > sizeof address.sun_path) return 0;
  std::memcpy(address.sun_path + 1, text.data(), text.size());
  return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + text.size());
}

varo::Result<process::OwnedFd> new_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return os_error(errno);
  return process::OwnedFd(fd);
}

}  // namespace

std::filesystem::path runtime_dir() {
  if (const char* dir = std::getenv("VAROPANE_RUN_DIR"); dir && *dir) return dir;
  return "/run/varopane";
}

std::filesystem::path file_path(std::string_view name) {
  if (is_machine_name(name)) return runtime_dir() / std::string(name);
  return runtime_dir() / "user" / std::string(name);
}

std::string abstract_name(std::string_view name) { return (runtime_dir() / "user" / std::string(name)).string(); }

varo::Result<Peer> peer_of(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return os_error(errno);
  Peer peer{uint32_t(cred.pid), uint32_t(cred.uid), uint32_t(cred.gid), {uint32_t(cred.gid)}};
  // The supplementary groups as they were at the connect; a kernel too old to say gives none.
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t bytes = socklen_t(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || bytes <= groups.size() * sizeof(gid_t)) {
      groups.clear();
      break;
    }
    groups.resize(bytes / sizeof(gid_t));
  }
  for (gid_t g : groups)
    if (g != cred.gid) peer.groups.push_back(uint32_t(g));
  return peer;
}

varo::Result<Listener> listen(std::string_view name, bool open_to_everyone) {
  Listener out;
  auto socket = new_socket();
  if (!socket) return std::move(socket).error();
  out.socket = std::move(*socket);
  sockaddr_un address;
  socklen_t length = 0;
  if (::geteuid() == 0) {
    if (auto made = make_folders(); !made) return made.error();
  }
  if (in_file(name)) {
    auto path = file_path(name);
    length = file_address(path, address);
    if (length == 0) return varo::fail("the socket's path is too long: " + path.string());
    // The first instance holds the lock for life; a second host finds it taken.
    auto lock = process::lock_file(path.string() + ".lock");
    if (!lock) return std::move(lock).error();
    out.lock = std::move(*lock);
    // Under the lock, a socket file left there is a dead host's. Another user's file in the
    // shared folder cannot be removed, and binding then fails.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    if (::bind(out.socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return os_error(errno);
    // Nobody can connect before listen(): the mode is right before the first caller comes.
    if (::chmod(path.c_str(), open_to_everyone ? 0666 : 0600) != 0) {
      int why = errno;
      ::unlink(path.c_str());
      return os_error(why);
    }
    out.file = path;
  } else {
    length = abstract_address(name, address);
    if (length == 0) return varo::fail("the socket's name is too long: " + abstract_name(name));
    if (::bind(out.socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return os_error(errno);
  }
  if (::listen(out.socket.get(), backlog) != 0) {
    int why = errno;
    if (out.file) ::unlink(out.file->c_str());
    return os_error(why);
  }
  return out;
}

std::variant<process::OwnedFd, ConnectError> connect_once(std::string_view name) {
  auto attempt = [](const sockaddr_un& address, socklen_t length) -> std::variant<process::OwnedFd, int> {
    auto socket = new_socket();
    if (!socket) return EMFILE;
    if (::connect(socket->get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return errno;
    int flags = ::fcntl(socket->get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    return std::move(*socket);
  };
  sockaddr_un address;
  int why = ENOENT;
  if (socklen_t length = file_address(file_path(name), address)) {
    auto r = attempt(address, length);
    if (auto* fd = std::get_if<process::OwnedFd>(&r)) return std::move(*fd);
    why = std::get<int>(r);
  }
  // No live file: a per-user host may be in the abstract namespace.
  bool no_file = why == ENOENT || why == ECONNREFUSED || why == EACCES || why == ENOTDIR;
  if (no_file && !is_machine_name(name)) {
    if (socklen_t length = abstract_address(name, address)) {
      auto r = attempt(address, length);
      if (auto* fd = std::get_if<process::OwnedFd>(&r)) return std::move(*fd);
      int second = std::get<int>(r);
      // A refusal from the file means little when the abstract name answers busy.
      if (second == EAGAIN || why == ENOENT) why = second;
    }
  }
  ConnectFailure kind = ConnectFailure::Other;
  if (why == ENOENT || why == ECONNREFUSED) kind = ConnectFailure::NotThere;
  if (why == EAGAIN) kind = ConnectFailure::Busy;
  return ConnectError{kind, os_error(why)};
}

}  // namespace varoplatform::local_socket
