// The `uninstall` command: the service or the start at sign-in goes, every other running copy
// ends, and after a service install its program folder is cleared of what the service kept,
// the program itself included when this is it.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "host/setup/install.h"
#include "host/setup/placement.h"
#include "platform/core/paths.h"
#include "platform/system/service_manager.h"

namespace varopane::host::main {
namespace {

namespace fs = std::filesystem;

void remove_state(const fs::path& folder) {
  remove_and_say(folder / "state",
                 {"Removed its identity, paired devices and logs: ",
                  "Could NOT remove its identity, paired devices and logs in ", "delete that folder yourself."},
                 true);
}

// This program among them too: a running program's file may go, the program runs on.
void remove_programs(const fs::path& folder) {
  for (const char* name : {kProgramName, kEarlierProgramName})
    remove_and_say(folder / name, {"Removed its program: ", "Could NOT remove its program "});
}

// What an update leaves in the program folder.
void clean_program_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder / "update", ec);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("varopane.old.") || name.starts_with("update-result.") || name == "varopane.new" ||
        name == "varopane.bad") {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

}  // namespace

varo::Status uninstall_command(std::span<const std::string>) {
  // A service manager that does not answer may still hold the service: root, who could remove
  // it, is told and nothing is done; a user's own host is taken away all the same, with a word.
  auto installed = varoplatform::service::check_installed();
  if (!installed && ::geteuid() == 0) return std::move(installed).error();
  if (!installed)
    print_line("(Whether this PC also has the host as its system service could not be asked: " +
               installed.error().text() + ".)");
  varo::Result<bool> removed = false;
  if (installed && *installed) removed = varoplatform::service::remove();
  if (!removed) return std::move(removed).error();
  (void)remove_start_entry();
  stop_running_copies(std::nullopt);
  remove_shortcuts();
  if (!*removed) {
    print_line("Varo Pane Host is stopped and no longer starts at sign-in. Paired devices are kept.");
    return varo::ok();
  }
  print_line("Varo Pane Host is stopped and its system service is removed.");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const fs::path folder = varoplatform::paths::program_dir();
  remove_state(folder);
  remove_programs(folder);
  clean_program_folder(folder);
  std::error_code ec;
  fs::remove(folder / "setup.log", ec);
  if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
  print_line("Devices paired with the service can no longer connect: remove this PC in their apps.");
  print_line("A host you start yourself from now on uses your own state (~/.local/state/varopane/host).");
  return varo::ok();
}

}  // namespace varopane::host::main
