// `mic-setup`: finds the virtual audio cable, or makes it in the sound server (a null sink and
// a source over its monitor) and writes it into the start-up the sound server reads for this
// user, then looks for the device as the host will.
#include "host/setup/cable.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "host/setup/placement.h"
#include "platform/system/user_process.h"

namespace varopane::host::cable {
namespace {

namespace fs = std::filesystem;

// Written as the comment line over the cable's lines in both start-up forms. keep_cable doesn't
// look for this text; it knows its own lines by the sink's name.
constexpr const char* kMarker = "Varo Pane's virtual audio cable (varopane mic-setup)";
// The step's answer, as run for another user, when the look found no cable.
constexpr const char* kNoCable = "no virtual audio cable";

varo::Result<std::vector<std::string>> names_of(const MicSetupWorld& world) {
  return sound::playback_device_names(world.sound);
}

// "A phone's microphone is played into it. In other programs, choose "CABLE Output" as ...".
std::string choose_line(const std::string& cable) {
  return "A phone's microphone is played into it. In other programs, choose \"" + recording_name(cable) +
         "\" as the microphone.";
}

void print_notice(std::ostream& out, const StartFile* file) {
  out << "The virtual audio cable is a device of this PC's sound server: a phone's microphone is played into\n"
      << "\"" << kCableName << "\", and programs on this PC choose \"" << recording_name(kCableName)
      << "\" as their microphone.\n"
      << "It is made now, and again each time the sound server starts";
  if (file) out << " (" << file->path.string() << ")";
  out << ".\n";
}

// Takes exactly "yes", "y" or "Y" after trimming; everything else, "Yes" and an empty line
// included, counts as no.
bool said_yes(std::string answer) {
  auto a = std::string(varo::trim_white_space(answer));
  return a == "yes" || a == "y" || a == "Y";
}

// A failed lookup reads as none, so mic_setup only leaves out its note about a changed default
// device instead of failing.
std::optional<std::string> default_name(const MicSetupWorld& world) {
  auto name = sound::default_playback_name(world.sound, std::nullopt);
  if (!name) return std::nullopt;
  return *name;
}

varo::Result<std::string> server_name(const MicSetupWorld& world) {
  auto system = world.sound();
  if (!system) return std::move(system).error();
  return (*system)->server_name();
}

// The commands that make the cable by hand, for a user who said no.
std::string by_hand() {
  // Built from cable_modules, so the commands shown match what mic_setup would load. The single
  // quotes in the arguments keep the inner double quotes intact when the line is pasted into a
  // shell.
  std::string out;
  for (const auto& m : cable_modules()) out += "\n  pactl load-module " + m.module + " " + m.arguments;
  return out;
}

// An unset or empty HOME gives "/.config". start_file uses this directly for PulseAudio, so
// XDG_CONFIG_HOME has no say there.
fs::path home_config() {
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".config";
}

// PipeWire's config home: $XDG_CONFIG_HOME, else ~/.config.
fs::path config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value is passed over, as the XDG base directory rules ask.
  if (xdg && fs::path(xdg).is_absolute()) return xdg;
  return home_config();
}

std::string pipewire_lines() {
  std::string out = std::string("# ") + kMarker + "\npulse.cmd = [\n";
  for (const auto& m : cable_modules()) {
    std::string args;
    // The arguments stand inside a double-quoted string here, so each of their own quotes gets a
    // backslash: description="X" is written as description=\"X\". Without it the string would end
    // at the first inner quote.
    for (char c : m.arguments) args += c == '"' ? std::string("\\\"") : std::string(1, c);
    out += "  { cmd = \"load-module\" args = \"" + m.module + " " + args + "\" flags = [ \"nofail\" ] }\n";
  }
  return out + "]\n";
}

std::string pulseaudio_lines() {
  // A failure of these lines must not stop the sound server: .nofail goes first.
  std::string out = std::string("### ") + kMarker + "\n.nofail\n";
  for (const auto& m : cable_modules()) out += "load-module " + m.module + " " + m.arguments + "\n";
  return out;
}

}  // namespace

// Lets pick_cable settle on one device first. Only when it can't are all names that look like a
// cable gathered, and with none of those the default result is returned, never "several" with an
// empty list.
CableSearch find_cable_device(const std::vector<std::string>& names) {
  if (auto at = sound::pick_cable(names)) return {CableSearch::Kind::one, {names[*at]}};
  CableSearch found{CableSearch::Kind::several, {}};
  for (auto& n : names)
    if (sound::looks_like_cable(n)) found.names.push_back(n);
  if (found.names.empty()) return {};
  return found;
}

std::string recording_name(const std::string& playback_name) {
  std::string out = playback_name;
  // Steps 6 on, the length of "Output", so the search resumes behind the text just put in. "CABLE
  // Input (A)" becomes "CABLE Output (A)"; a name without "Input" comes back unchanged.
  for (size_t at = 0; (at = out.find("Input", at)) != std::string::npos; at += 6) out.replace(at, 5, "Output");
  return out;
}

// The one description of the cable, used for loading it now, for both start-up files and for the
// commands shown to the user. Order matters: the source's master is the sink's monitor, so the
// sink must exist before the source is loaded.
std::vector<CableModule> cable_modules() {
  const std::string output = recording_name(kCableName);
  return {
      {"module-null-sink", std::string("sink_name=") + kSinkName + " rate=48000 channels=2 sink_properties='device.description=\"" +
                               kCableName + "\"'"},
      {"module-remap-source", std::string("source_name=") + kSourceName + " master=" + kSinkName +
                                  ".monitor source_properties='device.description=\"" + output + "\"'"},
  };
}

std::optional<StartFile> start_file(const std::string& server_name) {
  // Must be tested before PulseAudio: PipeWire's server calls itself something like "PulseAudio
  // (on PipeWire 1.0.0)", which would match the test below too and lead to a default.pa file.
  if (server_name.find("PipeWire") != std::string::npos)
    return StartFile{config_home() / "pipewire" / "pipewire-pulse.conf.d" / "varopane-cable.conf", true};
  if (varo::lower_case(server_name).find("pulseaudio") != std::string::npos)
    return StartFile{home_config() / "pulse" / "default.pa", false};
  // An unknown server has no start-up file; mic_setup still makes the cable, but tells the user to
  // run it again after a restart.
  return std::nullopt;
}

// Adds the cable's lines to the start-up file and keeps whatever the file held. Running it again
// changes nothing, because a file that already names the sink is left as it is.
varo::Status keep_cable(const StartFile& file) {
  const std::string could_not = "could not write " + file.path.string();
  std::error_code ec;
  std::string text;
  if (fs::exists(file.path, ec)) {
    std::ifstream in(file.path, std::ios::binary);
    if (!in) return varo::system_error(could_not, errno);
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
    if (text.find(std::string("sink_name=") + kSinkName) != std::string::npos) return varo::ok();
  } else if (!file.pipewire) {
    // The user's file replaces the system's: it begins by reading it.
    text = "# What the sound server loads when it starts for this user: the system's start-up, then what\n"
           "# follows.\n.include /etc/pulse/default.pa\n";
  }
  // A last line without a line feed would otherwise run together with the marker comment.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += (text.empty() ? "" : "\n") + (file.pipewire ? pipewire_lines() : pulseaudio_lines());
  fs::create_directories(file.path.parent_path(), ec);
  if (ec) return varo::Error(ec.message()).context(could_not);
  // The temporary file lies in the same folder, so the rename replaces the old file in one step
  // and a failed write leaves the old one in place. The block below closes the stream before that
  // rename.
  const fs::path temp = file.path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return varo::system_error(could_not, errno);
    out << text;
    // Flushed before the check, so a full disk shows up as an error here; a failure while the
    // stream is being destroyed would go unnoticed.
    out.flush();
    if (!out) return varo::Error("the write did not finish").context(could_not);
  }
  fs::rename(temp, file.path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return varo::Error(ec.message()).context(could_not);
  }
  return varo::ok();
}

varo::Status mic_setup(std::span<const std::string> args, const MicSetupWorld& world) {
  auto has = [&](const char* word) { return std::find(args.begin(), args.end(), word) != args.end(); };
  auto& out = *world.out;
  auto server = server_name(world);
  if (!server) return std::move(server).error();
  const auto file = start_file(*server);
  // Answers from the server's name alone, before devices are listed or anything is written.
  if (has("--check")) {
    out << "This PC's sound server is " << *server << "; the cable goes in it";
    if (file) out << ", and into " << file->path.string() << " for its next starts";
    out << ". Nothing was made.\n";
    return varo::ok();
  }
  auto names = names_of(world);
  if (!names) return std::move(names).error();
  auto found = find_cable_device(*names);
  if (found.kind == CableSearch::Kind::one) {
    out << "There is a virtual audio cable on this PC already: " << found.names[0] << "\n"
        << choose_line(found.names[0]) << "\n";
    return varo::ok();
  }
  if (found.kind == CableSearch::Kind::several) {
    out << "There are several virtual audio cables on this PC:\n";
    for (auto& n : found.names) out << "  " << n << "\n";
    out << "Say which one a phone's microphone is played into: start or install the host with\n"
        << "  --mic-device NAME   (enough of the name to mean one of them)\n";
    return varo::ok();
  }
  print_notice(out, file ? &*file : nullptr);
  out << "\n";
  if (!has("--yes")) {
    out << "Make the virtual audio cable in this PC's sound server? [y/N] " << std::flush;
    std::string answer;
    // No input stream, or input that has ended, is taken as an empty answer and so as no; a script
    // has to pass --yes.
    if (!world.in || !std::getline(*world.in, answer)) answer.clear();
    if (!said_yes(answer)) {
      out << "Not made. To do it yourself:" << by_hand() << "\n";
      return varo::ok();
    }
  }
  // Noted before the sink is made, since a new sink can become the default playback device;
  // compared again at the end.
  auto before = default_name(world);
  // Kept first: a cable made now and lost at the next start would be a cable half made.
  if (file) {
    if (auto kept = keep_cable(*file); !kept) return kept;
  }
  out << "Making the cable in the sound server.\n" << std::flush;
  {
    auto system = world.sound();
    if (!system) return std::move(system).error();
    // The first module that fails ends the command, and the error names it. The start-up file has
    // been written by then and stays.
    for (const auto& m : cable_modules())
      if (auto loaded = (*system)->load_module(m.module, m.arguments); !loaded)
        return std::move(loaded).error().context("the sound server did not make the cable (" + m.module + ")");
  }
  // The new device may take a moment to be listed, so the list is read at once and then about
  // every second. The time is checked after each look, so there is at least one look even with a
  // zero wait.
  auto noted = std::chrono::steady_clock::now();
  std::optional<std::string> cable;
  for (;;) {
    auto now_names = names_of(world);
    // A failed listing counts as no device yet, and several cables also keep the loop waiting;
    // only a single clear match ends it early.
    auto look = find_cable_device(now_names ? *now_names : std::vector<std::string>{});
    if (look.kind == CableSearch::Kind::one) {
      cable = look.names[0];
      break;
    }
    if (std::chrono::steady_clock::now() - noted > world.wait_for_device) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (cable) {
    out << "The virtual audio cable is made: " << *cable << "\n" << choose_line(*cable) << "\n";
    if (file) out << "The sound server makes it again at each start: " << file->path.string() << "\n";
    else out << "This sound server (" << *server << ") reads no start-up of ours: run this again after it restarts.\n";
  } else {
    out << "The sound server took the cable, but it is not among the playback devices yet: run this again to "
           "check.\n";
  }
  auto after = default_name(world);
  if (before && after && *before != *after) {
    out << "\n"
        << "NOTE: this PC now plays sound through \"" << *after << "\" where it was \"" << *before << "\".\n"
        << "Set it back in the sound settings (choose where to play sound), or this PC is silent\n"
        << "and a phone's microphone is refused.\n";
  }
  return varo::ok();
}

// The sound server and its start-up file belong to a user, so a root run asked for through sudo or
// pkexec does the whole set-up under that user's id. With no such user it runs directly.
varo::Status mic_setup_for_user(std::span<const std::string> args, MicSetupWorld world) {
  auto user = main::invoker();
  if (!user) return mic_setup(args, world);
  std::vector<std::string> words(args.begin(), args.end());
  return varoplatform::process::run_as_user(varoplatform::process::RunAs{user->uid, "", "", ""},
                                            [&] { return mic_setup(words, world); });
}

// True for one cable or several, false when the look worked and found none, and none when the
// devices could not be listed. The look's answer travels as a Status, so that the same function
// serves directly and through run_as_user.
std::optional<bool> cable_present() {
  auto look = []() -> varo::Status {
    auto names = sound::playback_device_names(sound::default_backend());
    if (!names) return std::move(names).error();
    if (find_cable_device(*names).kind == CableSearch::Kind::none) return varo::fail(kNoCable);
    return varo::ok();
  };
  auto user = main::invoker();
  varo::Status looked =
      user ? varoplatform::process::run_as_user(varoplatform::process::RunAs{user->uid, "", "", ""}, look) : look();
  if (looked) return true;
  // Compares the whole error text, so "no cable" must come back exactly as kNoCable; any context
  // added to it would turn false into unknown.
  if (looked.error().text() == kNoCable) return false;
  return std::nullopt;
}

varo::Status mic_setup_command(std::span<const std::string> args) {
  MicSetupWorld world;
  world.in = &std::cin;
  world.out = &std::cout;
  auto done = mic_setup_for_user(args, world);
  std::cout << std::flush;
  return done;
}

}  // namespace varopane::host::cable
