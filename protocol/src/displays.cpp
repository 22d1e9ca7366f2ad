// Display list entries and change test, preview bounds and sizes, virtual display notices.
#include "protocol/displays.h"

#include <algorithm>
#include <cmath>

namespace varoproto::displays {

// 96 dpi is a scale of 1 and 144 gives 1.5; anything below 48 counts as 48, so the result is at
// least 0.5.
double scale_factor(double dpi) { return std::max(dpi, 48.0) / 96.0; }

DisplayInfo describe(const DisplayEdges& d, bool is_virtual) {
  // A display whose scale was never read counts as unscaled.
  const double scale = d.scale > 0 ? d.scale : 1.0;
  // Position and size are both divided by the scale: edges 2880 pixels apart at 1.5 become a width
  // of 1920.
  DisplayInfo out;
  out.id = d.id;
  out.name = d.name;
  out.x = static_cast<double>(d.left) / scale;
  out.y = static_cast<double>(d.top) / scale;
  out.width = static_cast<double>(d.right - d.left) / scale;
  out.height = static_cast<double>(d.bottom - d.top) / scale;
  out.primary = d.primary;
  out.virtual_ = is_virtual;
  return out;
}

bool list_changed(const DisplayList& last_sent, const DisplayList& now) {
  // Equal sizes must be settled first, as the loop indexes both lists. Entries are compared by
  // position, so a mere change of order counts as a change.
  if (last_sent.current != now.current || last_sent.displays.size() != now.displays.size()) return true;
  for (std::size_t i = 0; i < now.displays.size(); ++i) {
    const DisplayInfo& a = last_sent.displays[i];
    const DisplayInfo& b = now.displays[i];
    if (a.id != b.id || a.x != b.x || a.y != b.y || a.width != b.width || a.height != b.height ||
        a.primary != b.primary || a.virtual_ != b.virtual_ || a.name != b.name) {
      return true;
    }
  }
  return false;
}

std::optional<PreviewSettings> preview_settings(const DisplayPreviewRequest& request) {
  if (!request.enabled) return std::nullopt;
  PreviewSettings out;
  // A value that was not asked for keeps the default of PreviewSettings.
  if (request.maxWidth) out.width = std::clamp<std::int64_t>(*request.maxWidth, 64, 640);
  if (request.intervalMs) out.interval = std::chrono::milliseconds(std::clamp<std::int64_t>(*request.intervalMs, 500, 10000));
  return out;
}

PixelSize preview_size(std::int64_t stored_width, PixelSize display) {
  // Keeps the divisor below at 1 or more, even for an empty display.
  const std::int64_t display_width = display.width < 2 ? 1 : display.width;
  const std::int64_t width = std::max<std::int64_t>(std::min({stored_width, display_width, std::int64_t{640}}), 1);
  // A stored width of 320 for a 1920 by 1080 display gives 1080 * 320 / 1920 = 180.
  const double height = std::round(static_cast<double>(display.height) * static_cast<double>(width) /
                                   static_cast<double>(display_width));
  return {width, std::max<std::int64_t>(static_cast<std::int64_t>(height), 1)};
}

std::string virtual_display_notice(const VirtualDisplayState& answer) {
  if (answer.enabled) return "The host made a display of this window's size.";
  // A given reason takes precedence over the general text, even if it is empty.
  if (answer.reason) return *answer.reason;
  return "Back to the host's own displays.";
}

}  // namespace varoproto::displays
