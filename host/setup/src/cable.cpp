// `mic-setup`: finds the virtual audio cable, or downloads VB-CABLE's pack, checks its SHA-256
// before anything of it runs, unpacks it, runs its set-up and waits for the device to appear.
// The work folder is removed after every run that got as far as downloading.
#include "host/setup/cable.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/text.h"
#include "host/system/administrator.h"
#include "link/identity/digest.h"
#include "link/identity/hex.h"
#include "platform/paths.h"

namespace varopane::host::cable {
namespace {

namespace fs = std::filesystem;

void remove_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

varo::Result<std::vector<std::string>> names_of(const MicSetupWorld& world) {
  return sound::playback_device_names(world.sound);
}

// "A phone's microphone is played into it. In other programs, choose "CABLE Output" as ...".
std::string choose_line(const std::string& cable) {
  return "A phone's microphone is played into it. In other programs, choose \"" + recording_name(cable) +
         "\" as the microphone.";
}

void print_notice(std::ostream& out, const PackSettings& pack) {
  out << "VB-CABLE is a virtual audio cable by VB-Audio Software (" << pack.maker << ").\n"
      << "VB-CABLE is donationware.\n"
      << "Varo Pane uses it as the microphone: a phone's microphone is played into \"CABLE Input\",\n"
      << "and programs on this PC choose \"CABLE Output\" as their microphone.\n"
      << "It is VB-Audio's program, not part of Varo Pane.\n"
      << "Installing it means accepting VB-Audio's licence agreement (readme.txt in their package,\n"
      << "and " << pack.licence << ").\n"
      << "A company or other organisation has to buy a licence from VB-Audio.\n";
}

bool said_yes(std::string answer) {
  auto a = std::string(varo::trim_white_space(answer));
  return a == "yes" || a == "y" || a == "Y";
}

std::optional<std::string> default_name(const MicSetupWorld& world) {
  auto name = sound::default_playback_name(world.sound, std::nullopt);
  if (!name) return std::nullopt;
  return *name;
}

}  // namespace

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
  for (size_t at = 0; (at = out.find("Input", at)) != std::string::npos; at += 6) out.replace(at, 5, "Output");
  return out;
}

PackSettings PackSettings::from_environment() {
  PackSettings s;
  s.download = env_or("VAROPANE_VB_CABLE_URL", "https://download.vb-audio.com/Download_CABLE/VBCABLE_Driver_Pack46.zip");
  s.page = env_or("VAROPANE_VB_CABLE_PAGE", "https://vb-audio.com/Cable/");
  s.licence = "https://vb-audio.com/Services/licensing.htm";
  s.maker = "https://vb-audio.com";
  // No digest is known for the maker's pack on this platform: every download is refused until
  // one is set, so nothing unchecked ever runs.
  s.sha256 = env_or("VAROPANE_VB_CABLE_SHA256", "");
  return s;
}

varo::Result<fs::path> download_package(const MicSetupWorld& world, const fs::path& folder) {
  auto& out = *world.out;
  remove_folder(folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return varo::Error(ec.message()).context("could not create " + folder.string());
  out << "Downloading " << world.pack.download << "\n" << std::flush;
  auto pack = folder / kPackFile;
  auto curl = world.command("curl")
                  .arg("--silent")
                  .arg("--show-error")
                  .arg("--fail")
                  .arg("--location")
                  .arg("--max-time")
                  .arg("120")
                  .arg("--output")
                  .arg(pack.string())
                  .arg(world.pack.download)
                  .output();
  if (!curl || curl->exit_code != 0)
    return varo::fail("the download failed. To install it yourself: " + world.pack.page);
  std::ifstream file(pack, std::ios::binary);
  if (!file) return varo::system_error("could not read " + pack.string(), errno);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // SHA-256 of the bytes alone: an empty label adds nothing in front.
  auto digest = varolink::hex::to_hex(varolink::crypto::labelled_hash("", {varolink::ByteView(bytes)}));
  if (digest != world.pack.sha256)
    return varo::fail("what came from VB-Audio is not the package this was written for (SHA-256 " + digest +
                      "), so it is not run.\nTo install VB-CABLE yourself: " + world.pack.page);
  auto tar = world.command("tar").arg("-xf").arg(pack.string()).arg("-C").arg(folder.string()).output();
  auto setup = folder / kSetupProgram;
  if (!tar || tar->exit_code != 0 || !fs::is_regular_file(fs::symlink_status(setup, ec)))
    return varo::fail("the package could not be unpacked");
  return setup;
}

varo::Status mic_setup(std::span<const std::string> args, const MicSetupWorld& world) {
  auto has = [&](const char* word) { return std::find(args.begin(), args.end(), word) != args.end(); };
  auto& out = *world.out;
  if (has("--check")) {
    std::string pattern = (fs::temp_directory_path() / "varopane-vb-cable-check-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return varo::system_error("could not create " + pattern, errno);
    fs::path folder = pattern;
    auto got = download_package(world, folder);
    remove_folder(folder);
    if (!got) return std::move(got).error();
    out << "VB-Audio's package is the one expected, with " << got->filename().string()
        << " in it. Nothing was installed.\n";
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
  print_notice(out, world.pack);
  out << "\n";
  if (auto admin = world.administrator(); !admin)
    return std::move(admin).error().context("installing a device needs an administrator console");
  if (!has("--yes")) {
    out << "Download VB-CABLE from VB-Audio (1.3 MB) and install it? [y/N] " << std::flush;
    std::string answer;
    if (!world.in || !std::getline(*world.in, answer)) answer.clear();
    if (!said_yes(answer)) {
      out << "Not installed. To do it yourself: " << world.pack.page << "\n";
      return varo::ok();
    }
  }
  auto before = default_name(world);
  auto setup = download_package(world, world.work_folder);
  if (!setup) {
    remove_folder(world.work_folder);
    return std::move(setup).error();
  }
  out << "Running VB-Audio's setup. If the system asks whether to install this device software, that is "
         "VB-CABLE: choose Install.\n"
      << std::flush;
  auto ran = SystemCommand(*setup).arg("-i").arg("-h").in(world.work_folder).output();
  auto noted = std::chrono::steady_clock::now();
  std::optional<std::string> cable;
  for (;;) {
    auto now_names = names_of(world);
    auto look = find_cable_device(now_names ? *now_names : std::vector<std::string>{});
    if (look.kind == CableSearch::Kind::one) {
      cable = look.names[0];
      break;
    }
    if (!ran || std::chrono::steady_clock::now() - noted > world.wait_for_device) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  remove_folder(world.work_folder);
  if (cable) {
    out << "VB-CABLE is installed: " << *cable << "\n"
        << choose_line(*cable) << "\n"
        << "VB-Audio says to restart the computer to finish the installation.\n";
  } else if (!ran) {
    return std::move(ran).error().context("VB-CABLE's setup would not start");
  } else {
    out << "VB-CABLE's setup has run (exit code: " << ran->exit_code
        << "), but its device is not there yet: restart the computer, then run this again to check.\n";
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

varo::Status mic_setup_command(std::span<const std::string> args) {
  MicSetupWorld world;
  // The program folder's, as install's: uninstall clears it.
  world.work_folder = varoplatform::paths::program_dir() / "vb-cable-setup";
  world.in = &std::cin;
  world.out = &std::cout;
  auto done = mic_setup(args, world);
  std::cout << std::flush;
  return done;
}

}  // namespace varopane::host::cable
