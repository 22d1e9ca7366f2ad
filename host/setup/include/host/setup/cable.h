// The virtual audio cable a client's microphone plays into: looking for it among the playback
// devices and, when there is none, the `mic-setup` command, which makes it. On Linux the cable
// is the sound server's own: a null sink "CABLE Input (Varo Pane)" whose monitor is offered as
// the source "CABLE Output (Varo Pane)", loaded now and written into the start-up the sound
// server reads for this user, so that it is there again after every start.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/sound/sound.h"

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

// The cable this command makes: the sink and its description, the source over its monitor.
inline constexpr const char* kSinkName = "varopane_cable";
inline constexpr const char* kCableName = "CABLE Input (Varo Pane)";
inline constexpr const char* kSourceName = "varopane_cable_output";

// The sound server's modules that make it, as "module arguments" pairs.
struct CableModule {
  std::string module;
  std::string arguments;
};
std::vector<CableModule> cable_modules();

// Where the sound server reads what it loads at each start for this user, and what goes in
// it: PulseAudio's ~/.config/pulse/default.pa (its documented place: a user's file replaces the
// system's, so a new one includes /etc/pulse/default.pa first), or, for PipeWire's PulseAudio
// server, a file of its ~/.config/pipewire/pipewire-pulse.conf.d. PulseAudio looks in the home's
// .config whatever $XDG_CONFIG_HOME says; PipeWire in $XDG_CONFIG_HOME when set.
struct StartFile {
  std::filesystem::path path;
  bool pipewire = false;
};
std::optional<StartFile> start_file(const std::string& server_name);
// Adds the cable to the file (made when missing); nothing when its lines are there already.
// Error: "could not write {path}" with the reason.
[[nodiscard]] varo::Status keep_cable(const StartFile& file);

// Everything the command reaches outside itself.
struct MicSetupWorld {
  sound::SoundBackend sound = sound::default_backend();
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  // How long the command looks for the cable after making it, once a second.
  std::chrono::seconds wait_for_device{30};
};

// The command: `--check` only says whether and where the cable would be made, `--yes` makes it
// without asking; other words are ignored.
[[nodiscard]] varo::Status mic_setup(std::span<const std::string> args, const MicSetupWorld& world);

// As `mic_setup` on this computer's sound server; run as root for a user (sudo, pkexec), as that
// user, whose sound server and start-up it is.
[[nodiscard]] varo::Status mic_setup_for_user(std::span<const std::string> args, MicSetupWorld world);

// Whether a cable (or several) is among the playback devices of the sound server of whoever the
// command is for (under sudo or pkexec the user's); none when they cannot be listed.
std::optional<bool> cable_present();

// The `mic-setup` command of the program.
[[nodiscard]] varo::Status mic_setup_command(std::span<const std::string> args);

}  // namespace varopane::host::cable
