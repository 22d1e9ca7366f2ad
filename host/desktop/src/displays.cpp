// The display list over the capture's outputs and the graphics adapters.
#include "host/desktop/displays.h"

#include <algorithm>
#include <charconv>

#include "platform/x11/display_capture.h"
#include "platform/core/graphics.h"
#include "protocol/displays.h"
#include "system_text.h"

namespace varopane::host::displays {

namespace {
// Builds the host's list of displays: list takes each output from the capture, looks up its
// graphics adapter, and joins the two in a HostDisplay with an id, bounded names and a usable
// refresh rate. One failed lookup fails the whole list. The result is sorted last, so an entry's
// place in it need not match the capture's order, and find looks entries up by id.
constexpr size_t kNameUnits = 64;      // a monitor's name
constexpr size_t kAdapterUnits = 128;  // an adapter's description
}  // namespace

// The id is the number running from the first digit to the end of the name: "DISPLAY2" gives 2. No
// digit, text after the number ("DP-1-2" stops at the second "-") or a number past 32 bits gives
// 1000 + position.
uint32_t id_from_device(std::string_view device, uint32_t position) {
  size_t first = device.find_first_of("0123456789");
  uint32_t fallback = 1000 + position;
  if (first == std::string_view::npos) return fallback;
  uint32_t value = 0;
  auto rest = device.substr(first);
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end != rest.data() + rest.size()) return fallback;
  return value;
}

uint32_t refresh_or_default(uint32_t hz) { return hz < 2 ? 60 : hz; }

// Stable, so displays with the same corner keep the capture's order.
void sort(std::vector<HostDisplay>& list) {
  std::stable_sort(list.begin(), list.end(), [](const HostDisplay& a, const HostDisplay& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.left != b.left) return a.left < b.left;
    return a.top < b.top;
  });
}

// The pointer leads into the given list and is good only while that vector is unchanged.
const HostDisplay* find(const std::vector<HostDisplay>& list, uint32_t id) {
  for (auto& d : list)
    if (d.id == id) return &d;
  return nullptr;
}

varo::Result<std::vector<HostDisplay>> list(varoplatform::DisplayCapture& capture, varoplatform::Graphics& graphics) {
  auto outputs = capture.outputs();
  if (!outputs) return std::move(outputs).error();
  std::vector<HostDisplay> out;
  for (auto& o : *outputs) {
    auto adapter = graphics.adapter(o.adapter_index);
    if (!adapter) return std::move(adapter).error();
    HostDisplay d;
    d.device_name = o.device;
    // A monitor's name comes from whichever program set it (RandR takes any client's): as much
    // as a name holds, 64 units.
    d.friendly_name = system_text(o.name, kNameUnits);
    if (d.friendly_name.empty()) {
      // Named after the device without its leading "\\.\" parts.
      std::string_view rest = o.device;
      while (rest.starts_with("\\\\.\\")) rest.remove_prefix(4);
      d.friendly_name = std::string(rest);
    }
    d.adapter_name = system_text(adapter->name, kAdapterUnits);
    d.left = o.left;
    d.top = o.top;
    d.right = o.right;
    d.bottom = o.bottom;
    d.scale = varoproto::displays::scale_factor(o.dpi);
    // The size is read before the push, so the fallback id follows the capture's order, not the
    // sorted one.
    d.id = id_from_device(o.device, uint32_t(out.size()));
    d.adapter_index = o.adapter_index;
    d.output_index = o.output_index;
    d.rotation = o.rotation;
    d.refresh_hz = refresh_or_default(o.refresh_hz);
    d.primary = o.primary;
    out.push_back(std::move(d));
  }
  sort(out);
  return out;
}

}  // namespace varopane::host::displays
