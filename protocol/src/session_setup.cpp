// Hello checks, feature lists and offers, quality bounds and the virtual display's size.
#include "protocol/session_setup.h"

#include <algorithm>
#include <cmath>

namespace varoproto::setup {

namespace {

// Settles what a client and a host agree on when a session starts. hello_refusal decides whether a
// hello is acceptable, offered_features narrows the client's wishes to what the host can serve,
// and the remaining functions bound quality and display size. Each result depends on the arguments
// and constants alone, and holds is the exact-name lookup behind the codec and feature checks.
bool holds(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Clearing the lowest bit rounds an odd size down, so 1367 becomes 1366. The lower bound must be
// even, or the result could fall below it.
std::int64_t even_within(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return std::clamp(v, lo, hi) & ~std::int64_t{1};
}

}  // namespace

std::string bye_protocol_version(std::int64_t client_version) {
  return "protocol version " + std::to_string(client_version) + " not supported (host speaks " +
         std::to_string(kProtocolVersion) + ")";
}

std::optional<std::string> hello_refusal(const ClientHello& hello) {
  // The version is compared first, so a client with both problems is told about the version.
  if (hello.protocolVersion != kProtocolVersion) return bye_protocol_version(hello.protocolVersion);
  if (!holds(hello.codecs, kCodecHevc)) return std::string(kByeNoHevc);
  return std::nullopt;
}

bool keys_as_sent(const ClientHello& hello) {
  if (holds(hello.features, feature::kHostKeys)) return true;
  if (!hello.platform) return false;
  const std::string& p = *hello.platform;
  return p == "windows" || p == "linux" || p == "android";
}

std::vector<std::string> client_features(bool clipboard, bool gamepad) {
  using namespace feature;
  std::vector<std::string> out;
  for (std::string_view name : {kDisplays, kWindowList, kHostKeys, kMouse, kClipboard, kDataSaver, kRegion, kAudio,
                                kMic, kGamepad, kPen, kVirtualDisplay, kFrameRate, kHdr, kQuality}) {
    if (name == kClipboard && !clipboard) continue;
    if (name == kGamepad && !gamepad) continue;
    out.emplace_back(name);
  }
  return out;
}

std::vector<std::string> offered_features(const std::vector<std::string>& asked, const HostAbilities& host) {
  using namespace feature;
  const bool windows = !host.test_pattern && host.input_mode == "inject";
  // Previews and actions also need the client to have asked for the window list.
  const bool window_extras = windows && holds(asked, kWindowList);
  auto serves = [&](std::string_view name) {
    if (name == kRegion) return !host.test_pattern;
    if (name == kAudio) return host.sound;
    if (name == kMic) return host.microphone;
    if (name == kClipboard) return host.clipboard;
    if (name == kGamepad) return host.controllers;
    if (name == kPen) return host.pen;
    if (name == kVirtualDisplay) return host.virtual_display;
    if (name == kHdr) return host.hdr_display || host.test_pattern;
    if (name == kWindowList) return windows;
    if (name == kWindowPreviews || name == kWindowActions) return window_extras;
    if (name == kPrivacyScreen) return host.monitor_covers;
    return true;  // displays, dataSaver, hostKeys, mouse, frameRate, quality
  };
  std::vector<std::string> out;
  // Walking the host's list fixes the order of the result and keeps a name that was asked for
  // twice from appearing twice.
  for (std::string_view name : kHostFeatureOrder) {
    if (holds(asked, name) && serves(name)) out.emplace_back(name);
  }
  return out;
}

StreamQuality applied_quality(const StreamQuality& asked) {
  StreamQuality out;
  if (asked.bitrate) out.bitrate = std::clamp(*asked.bitrate, kMinBitrate, kMaxBitrate);
  // A scale of 1 or more, or one that is not finite, stays unset, while 0 is raised to kMinScale.
  if (asked.scale && std::isfinite(*asked.scale) && *asked.scale < 1) out.scale = std::max(*asked.scale, kMinScale);
  return out;
}

StreamQuality requested_quality(std::optional<std::int64_t> fixed_bitrate, std::optional<double> resolution_percent) {
  StreamQuality out;
  if (fixed_bitrate) out.bitrate = std::clamp(*fixed_bitrate, kMinBitrate, kMaxBitrate);
  // A percentage of 50 gives 0.5; 100 or more leaves the scale unset, and so does NaN because the
  // comparison fails.
  if (resolution_percent && *resolution_percent < 100) {
    const double scale = std::max(*resolution_percent / 100, kMinScale);
    if (std::isfinite(scale) && scale < 1) out.scale = scale;
  }
  return out;
}

PixelSize virtual_display_size(const Viewport& viewport) {
  return {even_within(viewport.width, 640, 7680), even_within(viewport.height, 480, 4320)};
}

}  // namespace varoproto::setup
