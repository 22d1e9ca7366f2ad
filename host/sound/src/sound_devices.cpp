// The host's playback devices by name: listing, finding one from a piece of its name, the
// default one, recognising the virtual cable, and the `sound-devices` command.
#include <cstdio>

#include "base/text.h"
#include "host/sound/sound.h"

namespace varopane::host::sound {

using varoplatform::sound::Flow;

SoundBackend default_backend() { return varoplatform::sound::pulse_backend(); }

// The order of the system's list is kept, because pick_cable takes the first match and returns an
// index into this list.
varo::Result<std::vector<std::string>> playback_device_names(SoundSystem& system) {
  auto devices = system.devices(Flow::playback);
  if (!devices) return std::move(devices).error();
  std::vector<std::string> names;
  for (auto& d : *devices) names.push_back(std::move(d.name));
  return names;
}

// The sound system opened here is released on return; the names are strings of their own and
// outlast it.
varo::Result<std::vector<std::string>> playback_device_names(const SoundBackend& backend) {
  auto system = backend();
  if (!system) return std::move(system).error();
  return playback_device_names(**system);
}

// Devices named "Speakers" and "Speakers (USB)" show the two steps: " speakers " equals the first
// whole name and picks it, while "speak" is in both and fails with both names in the error.
varo::Result<Device> open_playback_device(SoundSystem& system, const std::string& name) {
  auto devices = system.devices(Flow::playback);
  if (!devices) return std::move(devices).error();
  std::string wanted = varo::lower_case(varo::trim_white_space(name));
  for (auto& d : *devices)
    if (varo::lower_case(d.name) == wanted) return d;
  std::vector<const Device*> holding;
  // An empty piece is found in every string, so without this test a blank name would pick the
  // device of a machine that has just one.
  if (!wanted.empty())
    for (auto& d : *devices)
      if (varo::lower_case(d.name).find(wanted) != std::string::npos) holding.push_back(&d);
  if (holding.size() == 1) return *holding.front();
  if (holding.empty())
    return varo::fail("no playback device with " + varo::shown(wanted) +
                      " in its name (see `varopane sound-devices`)");
  std::string names;
  for (auto* d : holding) names += (names.empty() ? "" : "; ") + d->name;
  return varo::fail(varo::shown(wanted) + " is in the names of " + std::to_string(holding.size()) +
                    " playback devices (" + names + "): give more of the name");
}

varo::Result<std::string> default_playback_name(const SoundBackend& backend, const std::optional<std::string>& name) {
  auto system = backend();
  if (!system) return std::move(system).error();
  auto device = name ? open_playback_device(**system, *name) : (*system)->default_device(Flow::playback);
  if (!device) return std::move(device).error();
  return device->name;
}

// Both parts must hold: "CABLE-A Input" passes, "Cable Output" lacks " input" and "Line Input"
// does not begin with "cable".
bool looks_like_cable(const std::string& name) {
  auto lower = varo::lower_case(name);
  return lower.starts_with("cable") && lower.find(" input") != std::string::npos;
}

std::optional<std::size_t> pick_cable(const std::vector<std::string>& names) {
  // This pass goes over the whole list before the looser one, so {"CABLE-A Input", "CABLE Input"}
  // gives 1, not 0.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (varo::lower_case(names[i]).starts_with("cable input")) return i;
  std::optional<std::size_t> only;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!looks_like_cable(names[i])) continue;
    // With {"CABLE-A Input", "CABLE-B Input"} nothing tells which one is meant, so none is chosen.
    if (only) return std::nullopt;
    only = i;
  }
  return only;
}

// A sound system that cannot be opened or listed gives the same empty result as a computer without
// a cable; the error is dropped.
std::optional<std::string> find_cable(const SoundBackend& backend) {
  auto names = playback_device_names(backend);
  if (!names) return std::nullopt;
  auto at = pick_cable(*names);
  if (!at) return std::nullopt;
  return (*names)[*at];
}

varo::Status sound_devices_command(std::span<const std::string>) {
  // The heading comes first, so that a list that cannot be had still says what was asked.
  std::printf("Playback devices (for --mic-device, any part of a name will do):\n");
  // Redirected output is buffered, so the flush puts the heading out before a failed listing
  // returns its error.
  std::fflush(stdout);
  auto names = playback_device_names(default_backend());
  if (!names) return std::move(names).error();
  for (auto& n : *names) std::printf("  %s\n", n.c_str());
  std::fflush(stdout);
  return varo::ok();
}

}  // namespace varopane::host::sound
