// Where the program keeps its files, and this device's identity file. Without a keyring there
// is no data protection on Linux: identity.bin holds the 32-byte secret, readable by its owner
// only, in a folder only its owner may enter, and is refused when either is not so.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "link/identity/identity.h"

namespace varoplatform::paths {

// A state folder as handed to the rest of the program; it exists once handed out.
struct StateDir {
  std::filesystem::path path;
  bool machine = false;  // the machine's host folder below the state root (root's alone)
};

// The program folder: VAROPANE_PROGRAM_DIR when set to an absolute path, else /opt/varopane.
// Not created here.
std::filesystem::path program_dir();

// The machine's state folder, `leaf` below the state root (the program folder, then "state").
// The state root is accepted only as a real folder owned by root, and is set to root 0700 on
// every call, so only root may enter what lies below it. Errors name the state root and end
// with "this needs an administrator (...)" where a user without root's rights was refused;
// a link or a folder of another owner is "{root} was not made by Varo Pane (...)".
[[nodiscard]] varo::Result<StateDir> machine_state_dir(std::string_view leaf);

// Makes a folder that every user may add files to and remove entries from (root's, 0777),
// with a default ACL that gives every user read and write on the files made in it.
// Errors: "could not create {path}", "could not set who may use {path}" with the cause.
[[nodiscard]] varo::Status share_with_users(const std::filesystem::path& path);

// Where a per-user install puts the program: LOCALAPPDATA, else $XDG_DATA_HOME (else
// ~/.local/share), then "varopane", then "varopane". Error when none of these is set.
[[nodiscard]] varo::Result<std::filesystem::path> user_program_path();

// The given folder, else `leaf` below the user's state folder ($XDG_STATE_HOME/varopane, else
// ~/.local/state/varopane). The folder and its missing parents are made, new ones owner-only.
// Errors: "neither XDG_STATE_HOME nor HOME is set"; "could not create {path}" with the cause.
[[nodiscard]] varo::Result<StateDir> app_data_dir(const std::optional<std::filesystem::path>& folder,
                                                  std::string_view leaf);
// Where `app_data_dir` puts `leaf` without a folder given, made or not; none without
// XDG_STATE_HOME and HOME. For a look into the folder that must not make it.
std::optional<std::filesystem::path> app_data_path(std::string_view leaf);

// The lock a tray holds while it shows the icon of that pipe's host, in the user's runtime
// folder ($XDG_RUNTIME_DIR/varopane, else the user's own folder under the temporary folder).
std::filesystem::path tray_lock_file(std::string_view pipe);
// Whether some process holds that lock now; asked without taking it.
bool tray_lock_held(std::string_view pipe);

// This device's name as hosts see it: COMPUTERNAME when set to non-empty UTF-8, else the host
// name, else "Linux PC".
std::string computer_name();

// Reads identity.bin in the folder, or makes a new identity and writes it (0600) when the file
// does not exist. Errors: "{file} belongs to another Linux user or is damaged" (another owner,
// access for others, a link, or not 32 bytes), "could not read {file}", "could not write {file}"
// with the cause. A file that cannot be used is never replaced.
[[nodiscard]] varo::Result<varolink::Identity> load_identity(const StateDir& dir);

}  // namespace varoplatform::paths
