// What the tray and the running host say to each other over the local control pipe: the
// commands a local program sends and the reply with the host's snapshot. The pipe itself (its
// JSON reader and writer, the socket) implements `AskHost` below; the tray only uses these
// records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace varopane::control {

// The privacy settings in force on the host.
struct Settings {
  bool cover_screens = false;
  bool lock_when_ended = false;
  std::uint32_t idle_minutes = 0;  // 0: never
  friend bool operator==(const Settings&, const Settings&) = default;
};

namespace command {
struct State {};
struct BeginPairing {};
struct ShowPairing {};
struct CancelPairing {};
struct Approve { std::string device_id; };
struct Deny { std::string device_id; };
struct Forget { std::string device_id; };
struct Disconnect {};
struct Quit {};
struct Restart {};
struct ChangeSettings { Settings settings; };
}  // namespace command

// One request to the host; its wire tag is `command_tag`.
using Command = std::variant<command::State, command::BeginPairing, command::ShowPairing, command::CancelPairing,
                             command::Approve, command::Deny, command::Forget, command::Disconnect, command::Quit,
                             command::Restart, command::ChangeSettings>;

// "state", "begin_pairing", ... "settings".
std::string_view command_tag(const Command& command);
// The tag and, where the command has one, its device id or settings: `approve 7c21…`. For
// logs and test transcripts.
std::string describe(const Command& command);
bool is_state(const Command& command);

struct Device {
  std::string device_id;
  std::string name;
  std::optional<std::uint64_t> paired_at;  // seconds since 1970 UTC
  friend bool operator==(const Device&, const Device&) = default;
};

// A device waiting for the user to approve its pairing.
struct Request {
  std::string device_id;
  std::string name;
  std::string code;  // the six digits both devices show
  std::uint32_t seconds_left = 0;
  friend bool operator==(const Request&, const Request&) = default;
};

struct StreamInfo {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string source;
  std::uint32_t display = 0;
  std::int64_t bitrate = 0;  // target, bit/s
  double fps = 0;
  double kbps = 0;
  friend bool operator==(const StreamInfo&, const StreamInfo&) = default;
};

struct SessionInfo {
  std::string client_name;
  std::string path;  // "relay", "direct (LAN)", ...
  bool paused = false;
  std::optional<StreamInfo> stream;
  std::uint32_t rtt_ms = 0;
  std::optional<double> client_fps;
  std::optional<double> client_decode_ms;
  std::optional<double> client_frame_age_ms;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// The host's state as one caller may see it.
struct Snapshot {
  std::string host_name;
  std::string device_id;
  std::string service_url;
  bool as_service = false;
  std::string program;  // program file stamp at the host's start; empty when unknown
  bool service_connected = false;
  std::optional<std::string> service_error;
  std::uint32_t sessions = 0;
  bool pairing_open = false;
  std::string source;
  std::string input;
  std::optional<SessionInfo> session;
  std::vector<Device> paired;
  bool may_manage = false;
  std::optional<std::string> pairing_link;
  std::optional<Request> request;
  std::vector<std::string> log;
  Settings settings;
  bool can_cover = false;
  std::optional<std::string> privacy_problem;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct Reply {
  std::optional<std::string> error;
  Snapshot state;
  friend bool operator==(const Reply&, const Reply&) = default;
};

// A reply together with the line it came as, so a caller can show the host's own words.
struct Answer {
  Reply reply;
  std::string line;
};

}  // namespace varopane::control

namespace varopane::hosting {

// One command and one reply over the control pipe named `pipe`. Blocking; called from one
// thread at a time per tray. An error says why no reply came ("no host is running", "the host's
// answer was not understood: ...").
using AskHost = std::function<varo::Result<control::Answer>(std::string_view pipe, const control::Command&)>;

}  // namespace varopane::hosting
