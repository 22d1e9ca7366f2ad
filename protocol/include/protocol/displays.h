// The rules around the display records: a display's entry in logical pixels, when a display
// list counts as changed, the bounds of a preview request and the size of a preview picture,
// and the texts of the virtual display exchange.
#pragma once

#include "protocol/records.h"
#include "protocol/session_setup.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varoproto::displays {

// ---- The display list ---------------------------------------------------------------------

// A display's scale factor: its dots per inch, at least 48, over 96.
double scale_factor(double dpi);

// One display as the host sees it: its edges on the desktop in pixels and its scale factor.
struct DisplayEdges {
  std::uint32_t id = 0;
  std::string name;
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t right = 0;
  std::int64_t bottom = 0;
  double scale = 1.0;  // scale_factor of its dots per inch
  bool primary = false;
};

// Its list entry: edges and size in logical pixels; `is_virtual` marks the virtual display the
// host made for this client.
DisplayInfo describe(const DisplayEdges& display, bool is_virtual);

// Whether `now` must be sent after `last_sent` outside a welcome: another `current`, another
// number of displays, or a display that differs in id, position, size, primary, virtual or name.
bool list_changed(const DisplayList& last_sent, const DisplayList& now);

// ---- Previews -----------------------------------------------------------------------------

inline constexpr int kPreviewJpegQuality = 60;

struct PreviewSettings {
  std::int64_t width = 320;  // the widest picture, 64..640
  std::chrono::milliseconds interval{1000};  // between two cycles, 500..10000 ms
  friend bool operator==(const PreviewSettings&, const PreviewSettings&) = default;
};

// What a "displayPreviews" request asks for, clamped; none when it turns previews off.
std::optional<PreviewSettings> preview_settings(const DisplayPreviewRequest& request);

// A preview picture's size for a display of `display` pixels: the stored width, at most the
// display's width and at most 640; the height in the display's proportion, at least 1.
PixelSize preview_size(std::int64_t stored_width, PixelSize display);

// ---- Virtual display ----------------------------------------------------------------------

// The host's reasons when it answers a request for a virtual display with false.
inline constexpr std::string_view kReasonNoDriver =
    "This PC cannot make a display of your window's size: it needs the Virtual Display Driver, and Varo Pane running "
    "as the service.";
inline constexpr std::string_view kReasonFailed = "This PC could not make a display of your window's size.";

// What the client says about the host's answer: the reason when it gives one.
std::string virtual_display_notice(const VirtualDisplayState& answer);

}  // namespace varoproto::displays
