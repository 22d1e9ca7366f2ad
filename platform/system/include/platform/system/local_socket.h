// The local control pipe's place on Linux: a Unix stream socket named after the pipe. The
// machine's host ("VaroPaneHost") lies in the runtime folder (VAROPANE_RUN_DIR, /run/varopane
// by default, root's, 0755); per-user hosts lie in its "user" folder (root's, 1777). Where no
// root process made that folder, a per-user host binds the name in the abstract namespace, and
// clients try the file first and then that. The first instance of a name holds "NAME.lock"
// beside it for life; under that lock a dead host's socket file is removed before binding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/system/process.h"

namespace varoplatform::local_socket {

// VAROPANE_RUN_DIR when set, else /run/varopane.
std::filesystem::path runtime_dir();
// The socket file of a pipe name: "VaroPaneHost" in the runtime folder, any other in "user".
std::filesystem::path file_path(std::string_view name);
// The abstract address a per-user host binds when the "user" folder is not root's (without
// the leading zero byte).
std::string abstract_name(std::string_view name);

// Who is at the other end of a connected socket, as the kernel recorded it when it connected.
struct Peer {
  uint32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // its primary group and its supplementary ones
};
[[nodiscard]] varo::Result<Peer> peer_of(int fd);

struct Listener {
  process::OwnedFd socket;  // listening, non-blocking, close-on-exec
  process::OwnedFd lock;    // the first instance's lock file (none in the abstract namespace)
  std::optional<std::filesystem::path> file;  // the socket file (none in the abstract namespace)
};

// How many connections may wait for the accept loop: a client that finds them all taken is
// told the pipe is busy.
inline constexpr int backlog = 8;

// Makes the first instance of the name: open to everyone (0666) for an administrator's host,
// else to its own user only (0600). Root makes the runtime folder and its "user" folder when
// they are missing. Error: the system's, e.g. "Address already in use (os error 98)".
[[nodiscard]] varo::Result<Listener> listen(std::string_view name, bool open_to_everyone);

// Why a connection was not made.
enum class ConnectFailure { NotThere, Busy, Other };
struct ConnectError {
  ConnectFailure kind = ConnectFailure::Other;
  varo::Error error;
};
// One non-blocking attempt: the file, then the abstract name. The socket comes back blocking.
[[nodiscard]] std::variant<process::OwnedFd, ConnectError> connect_once(std::string_view name);

}  // namespace varoplatform::local_socket
