// What a local program and the running host say to each other over the control pipe: one
// command line in, one reply line out, each a compact JSON object. The records, their strict
// readers and their writers (keys in each record's own order, the command's "t" first).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "host/desktop/privacy_settings.h"

namespace varopane::host::control {

// The privacy settings in force on the host; also the content of settings.json.
// The privacy settings, as the settings file holds them.
using Settings = privacy::Settings;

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
VARO_JSON_DECLARE(State);
VARO_JSON_DECLARE(BeginPairing);
VARO_JSON_DECLARE(ShowPairing);
VARO_JSON_DECLARE(CancelPairing);
VARO_JSON_DECLARE(Approve);
VARO_JSON_DECLARE(Deny);
VARO_JSON_DECLARE(Forget);
VARO_JSON_DECLARE(Disconnect);
VARO_JSON_DECLARE(Quit);
VARO_JSON_DECLARE(Restart);
VARO_JSON_DECLARE(ChangeSettings);
}  // namespace command

// One request to the host; its wire tag is `command_tag`.
using Command = std::variant<command::State, command::BeginPairing, command::ShowPairing, command::CancelPairing,
                             command::Approve, command::Deny, command::Forget, command::Disconnect, command::Quit,
                             command::Restart, command::ChangeSettings>;
namespace command {
// In the alternatives' namespace, where the reader looks for it.
VARO_JSON_DECLARE(Command);
}  // namespace command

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

VARO_JSON_DECLARE(Device);
VARO_JSON_DECLARE(Request);
VARO_JSON_DECLARE(StreamInfo);
VARO_JSON_DECLARE(SessionInfo);
VARO_JSON_DECLARE(Snapshot);
VARO_JSON_DECLARE(Reply);

// The longest command line the host reads, its line feed included.
inline constexpr std::size_t max_command_bytes = 2048;

// The command as one compact line: "t" first, then its fields; ends in a line feed.
std::string command_line(const Command& command);
// One command from the text the host received: one object, white space after it and nothing
// else. "t" once, naming one of the eleven; a command's own keys once each with their types;
// other keys skipped. The array form, a second line, a missing or repeated key are refused.
varo::Result<Command> read_command(std::string_view text);

// The reply as one compact line, ending in a line feed. A stream's fps or kbps that is not a
// finite number is written as 0: null there would make the whole reply unreadable.
std::string reply_line(const Reply& reply);
// One reply: unknown keys skipped at every level, a repeated key refused, required keys
// checked, null read as absent only where a key may be absent.
varo::Result<Reply> read_reply(std::string_view text);

}  // namespace varopane::host::control
