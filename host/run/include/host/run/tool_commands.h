// The host's maintenance commands, run from the command line without a client: the display and
// encoder listings, the HDR switch, the encoder and capture tests and the previews. Each works
// on a `ToolPlatform` (host/desktop/tools.h); each `*_command` runs the real one and turns an
// error into "Error: " with its chain and exit code 1.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/desktop/tools.h"

namespace varopane::host::tools {

// `displays`: two lines per display.
[[nodiscard]] varo::Status list_displays(const ToolPlatform& platform);
[[nodiscard]] varo::Status displays_command(std::span<const std::string> args);

// `hdr-display ID on|off`.
[[nodiscard]] varo::Status hdr_display(std::span<const std::string> args, const ToolPlatform& platform);
[[nodiscard]] varo::Status hdr_display_command(std::span<const std::string> args);

// `encoders`: the HEVC encoders, then each adapter's hardware encoders.
[[nodiscard]] varo::Status list_encoders(const ToolPlatform& platform);
[[nodiscard]] varo::Status encoders_command(std::span<const std::string> args);

// `encode-test`.
[[nodiscard]] varo::Status encode_test(std::span<const std::string> args, const ToolPlatform& platform);
[[nodiscard]] varo::Status encode_test_command(std::span<const std::string> args);

// One frame written by the encode test: its length in the session's layout, whether it is a
// key frame and its encode time.
struct FrameRecord {
  uint64_t bytes = 0;
  bool key_frame = false;
  double encode_ms = 0;
};
// The bitrate of the records [from, to) at `fps`, both ends clipped to the records.
double window_kbps(const std::vector<FrameRecord>& records, uint32_t fps, uint64_t from, uint64_t to);

// `capture-test`.
[[nodiscard]] varo::Status capture_test(std::span<const std::string> args, const ToolPlatform& platform);
[[nodiscard]] varo::Status capture_test_command(std::span<const std::string> args);
struct EncodeSize {
  uint32_t width = 0, height = 0;
  friend bool operator==(const EncodeSize&, const EncodeSize&) = default;
};
// The capture test's encode size for a display of that desktop size and a wanted width: the
// longer side at most 4096, the area at most 9,216,000 pixels, even sides of at least 64.
EncodeSize capture_encode_size(int64_t display_width, int64_t display_height, uint32_t wanted_width);

// `preview-test`.
[[nodiscard]] varo::Status preview_test(std::span<const std::string> args, const ToolPlatform& platform);
[[nodiscard]] varo::Status preview_test_command(std::span<const std::string> args);

}  // namespace varopane::host::tools
