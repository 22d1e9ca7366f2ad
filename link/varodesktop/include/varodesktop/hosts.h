// The records of the client's paired hosts as hosts.json keeps them: one entry per host with
// its wake details and the choices remembered for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "varoproto/records.h"

namespace varodesktop {

// What the host last sent in its "wake" message, kept as received.
using WakeInfo = varoproto::WakeInfo;

// How the client's keys reach the host (file words "shortcuts", "literal", "position").
enum class KeyMapping { Shortcuts, Literal, Position };
// How the picture fits the window (file words "fit", "fill", "native").
enum class ScaleMode { Fit, Fill, Native };

// The client's remembered choices for one host; unset means the window's own option or default.
struct HostSettings {
  std::optional<KeyMapping> key_mapping;
  std::optional<ScaleMode> scale;
  std::optional<bool> fullscreen;
  std::optional<bool> clipboard;
  std::optional<bool> system_keys;
  std::optional<bool> sound;
  std::optional<bool> data_saver;
  std::optional<bool> capture_for_games;
  std::optional<bool> virtual_display;
  std::optional<std::uint32_t> frame_rate;
  std::optional<std::int64_t> bitrate;
  std::optional<std::uint32_t> resolution;
  std::optional<bool> hdr;

  bool empty() const { return *this == HostSettings{}; }
  friend bool operator==(const HostSettings&, const HostSettings&) = default;
};

// One paired host.
struct HostEntry {
  std::string host_id;      // the host's DeviceId as 64 lower-case hex digits: the book's key
  std::string name;         // as learnt at pairing
  std::string service_url;  // the signalling service through which the host is reached
  std::optional<WakeInfo> wake;
  std::optional<std::string> nickname;         // shown in place of name when it holds more than blanks
  std::optional<std::string> platform;         // from the host's welcome, e.g. "windows"
  std::optional<std::int64_t> last_connected;  // seconds since 1970-01-01 UTC
  HostSettings settings;
  friend bool operator==(const HostEntry&, const HostEntry&) = default;
};

// The two enumerations read from their word, or from an object whose one key is the word and
// whose value is null; they are written as the word.
VARO_JSON_DECLARE(KeyMapping);
VARO_JSON_DECLARE(ScaleMode);
VARO_JSON_DECLARE(HostSettings);
VARO_JSON_DECLARE(HostEntry);

}  // namespace varodesktop
