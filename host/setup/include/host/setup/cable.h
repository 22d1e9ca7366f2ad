// The virtual audio cable a client's microphone plays into: looking for it among the playback
// devices and, when there is none, the `mic-setup` command, which downloads VB-Audio's
// VB-CABLE pack, checks it is exactly the pack this was written for, unpacks it and runs its
// set-up. On Linux the cable is a null sink described "CABLE Input (...)"; the README shows how
// to make one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/system/administrator.h"
#include "host/sound/sound.h"
#include "host/system/system_command.h"

namespace varopane::host::cable {

// What a look at the playback devices finds.
struct CableSearch {
  enum class Kind { none, one, several } kind = Kind::none;
  std::vector<std::string> names;  // one: the cable; several: every cable-like device
  friend bool operator==(const CableSearch&, const CableSearch&) = default;
};
CableSearch find_cable_device(const std::vector<std::string>& names);

// The cable's recording side: every "Input" of its name becomes "Output".
std::string recording_name(const std::string& playback_name);

// The settings of the pack this command was written for, each from its environment variable
// when set (VAROPANE_VB_CABLE_URL, _PAGE, _SHA256).
struct PackSettings {
  std::string download;  // the pack's address
  std::string page;      // where people install it by hand
  std::string licence;   // the maker's licensing page
  std::string maker;     // the maker's web address
  std::string sha256;    // 64 lower-case hex digits
  static PackSettings from_environment();
};

inline constexpr const char* kSetupProgram = "VBCABLE_Setup_x64.exe";
inline constexpr const char* kPackFile = "VBCABLE_Driver_Pack.zip";

// Everything the command reaches outside itself.
struct MicSetupWorld {
  std::function<SystemCommand(const std::string&)> command = [](const std::string& name) { return main::system_command(name); };
  std::filesystem::path work_folder;
  // Whether this console may install a device: the administrator test.
  std::function<varo::Status()> administrator = [] { return service::require_administrator(); };
  sound::SoundBackend sound = sound::default_backend();
  PackSettings pack = PackSettings::from_environment();
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  std::chrono::seconds wait_for_device{30};
};

// Downloads, checks and unpacks the pack into the folder; the set-up program's path.
[[nodiscard]] varo::Result<std::filesystem::path> download_package(const MicSetupWorld& world,
                                                                   const std::filesystem::path& folder);
// The command: `--check` only downloads and checks (in a fresh temporary folder), `--yes`
// installs without asking; other words are ignored.
[[nodiscard]] varo::Status mic_setup(std::span<const std::string> args, const MicSetupWorld& world);

// The `mic-setup` command of the program: the world of this computer; 1 after printing an error.
[[nodiscard]] varo::Status mic_setup_command(std::span<const std::string> args);

}  // namespace varopane::host::cable
