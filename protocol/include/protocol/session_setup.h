// The rules both ends apply around the session set-up records: the hello checks and the
// host's "bye" texts, the feature names each side lists and which of them a host offers, the
// bounds of a "quality" request, and the size a virtual display takes from a viewport.
#pragma once

#include "protocol/records.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varoproto {

// A picture's size in pixels.
struct PixelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

namespace setup {

// ---- Hello checks and the host's "bye" texts ------------------------------------------------

inline constexpr std::string_view kCodecHevc = "hevc";
inline constexpr std::string_view kByeNoHevc = "client does not decode HEVC";
inline constexpr std::string_view kByeStreamFailed = "could not start the stream";

// "protocol version 2 not supported (host speaks 1)"
std::string bye_protocol_version(std::int64_t client_version);

// Why the host ends the session at this hello (the "bye" reason), or none when it goes on:
// a version other than 1 first, then codecs without "hevc" (exact, case counts).
std::optional<std::string> hello_refusal(const ClientHello& hello);

// Whether the host takes the client's keys as sent: the features hold "hostKeys" or the
// platform is "windows", "linux" or "android". Otherwise the keyboard is read as an Apple one.
bool keys_as_sent(const ClientHello& hello);

// ---- Feature names ------------------------------------------------------------------------

namespace feature {
inline constexpr std::string_view kDisplays = "displays";
inline constexpr std::string_view kWindowList = "windowList";
inline constexpr std::string_view kHostKeys = "hostKeys";
inline constexpr std::string_view kMouse = "mouse";
inline constexpr std::string_view kClipboard = "clipboard";
inline constexpr std::string_view kDataSaver = "dataSaver";
inline constexpr std::string_view kRegion = "region";
inline constexpr std::string_view kAudio = "audio";
inline constexpr std::string_view kMic = "mic";
inline constexpr std::string_view kGamepad = "gamepad";
inline constexpr std::string_view kPen = "pen";
inline constexpr std::string_view kVirtualDisplay = "virtualDisplay";
inline constexpr std::string_view kFrameRate = "frameRate";
inline constexpr std::string_view kHdr = "hdr";
inline constexpr std::string_view kQuality = "quality";
inline constexpr std::string_view kWindowPreviews = "windowPreviews";
inline constexpr std::string_view kWindowActions = "windowActions";
inline constexpr std::string_view kPrivacyScreen = "privacyScreen";
}  // namespace feature

// Every name a host considers, in the order its welcome lists them.
inline constexpr std::array<std::string_view, 18> kHostFeatureOrder = {
    feature::kDisplays,       feature::kDataSaver,  feature::kRegion,         feature::kAudio,
    feature::kMic,            feature::kHostKeys,   feature::kMouse,          feature::kClipboard,
    feature::kGamepad,        feature::kPen,        feature::kVirtualDisplay, feature::kFrameRate,
    feature::kHdr,            feature::kQuality,    feature::kWindowList,     feature::kWindowPreviews,
    feature::kWindowActions,  feature::kPrivacyScreen,
};

// The client's hello list, in its order; "clipboard" and "gamepad" only when switched on for
// this connection.
std::vector<std::string> client_features(bool clipboard, bool gamepad);

// What the host can serve at the moment it answers a hello.
struct HostAbilities {
  bool test_pattern = false;            // it streams its test pattern, not a display
  bool sound = false;                   // its sound is on
  bool microphone = false;              // its microphone is on and has a device to play into
  bool clipboard = false;               // its clipboard sharing is on
  bool controllers = false;             // its virtual controllers are ready
  bool pen = false;                     // it can inject pen input
  bool virtual_display = false;         // it found its virtual display driver
  bool hdr_display = false;             // one of its displays has HDR turned on
  std::string_view input_mode = "inject";  // "inject", "move-only" or "dry-run"
  bool monitor_covers = false;          // its monitor covers are available
};

// The welcome's list: in the host's order, each name the hello listed that the host serves now.
std::vector<std::string> offered_features(const std::vector<std::string>& asked, const HostAbilities& host);

// ---- Quality --------------------------------------------------------------------------------

inline constexpr std::int64_t kMinBitrate = 500000;
inline constexpr std::int64_t kMaxBitrate = 100000000;
inline constexpr double kMinScale = 0.25;

// A "quality" as the host applies it: the bitrate clamped into 500000..100000000 (none leaves it
// to the host); a scale below 0.25 raised to 0.25, and none for 1 or more, a value that is not
// finite, or none given (full size).
StreamQuality applied_quality(const StreamQuality& asked);

// The "quality" a client sends: the bitrate only when it is fixed, clamped as above; the scale
// only for a resolution setting below 100 percent, as a fraction raised to at least 0.25.
StreamQuality requested_quality(std::optional<std::int64_t> fixed_bitrate, std::optional<double> resolution_percent);

// ---- Virtual display ----------------------------------------------------------------------

// The size the host gives a virtual display for `viewport`: the width within 640..7680 and
// the height within 480..4320, each brought down to an even number.
PixelSize virtual_display_size(const Viewport& viewport);

}  // namespace setup
}  // namespace varoproto
