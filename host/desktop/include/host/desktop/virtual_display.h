// The virtual display: a monitor of the client's own size, made by an installed virtual display
// driver. The host rewrites the driver's vdd_settings.xml to ask for one monitor of that size,
// restarts the driver's device with `pnputil` (disable, then enable), waits for the monitor in
// the display list and sets its mode. A marker file in the driver's folder records that this
// host switched the display on, so a later host can take away one an earlier host left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/neighbours/neighbours.h"
#include "host/desktop/tools.h"

namespace varopane::host {

struct VirtualDisplaySettings {
  // The driver maker's folder name in the driver's settings key.
  std::string maker = "VaroPane";
  // The name the driver gives its monitors (ten characters).
  std::string monitor_name = "VDDMonitor";
  // The driver's folder when its settings key names none.
  std::filesystem::path default_folder = "/opt/VirtualDisplayDriver";
};

namespace virtual_display {

inline constexpr const char* kSettingsFile = "vdd_settings.xml";
inline constexpr const char* kMarkerFile = "varo-pane-display-on";
inline constexpr const char* kEntryComment = "<!-- Varo Pane: the client's size -->";

// The instance id of the first "Virtual Display Driver" in a `pnputil /enum-devices` listing.
std::optional<std::string> device_in_listing(std::string_view listing);
// The VDDPATH value in a `reg query` answer; none when there is none or it is empty.
std::optional<std::string> folder_in_reg_answer(std::string_view answer);
// The settings text asking for one monitor of W x H at R Hz: the count set to 1, the old entry
// of ours removed (the white space before it stays, so each call leaves a line feed and indent
// behind), the new one first in the list, on a line of its own; everything else byte for byte.
// "the driver's settings are not as expected" when a tag is missing.
[[nodiscard]] varo::Result<std::string> rewrite_settings(std::string text, uint32_t width, uint32_t height,
                                                         uint32_t hz);

}  // namespace virtual_display

// An installed virtual display driver.
class DriverVirtualDisplay final : public VirtualDisplay {
 public:
  // None when the process may not change devices, the driver is not installed or its settings
  // file is missing. Nothing is printed: the callers explain.
  static std::optional<DriverVirtualDisplay> find(tools::ToolPlatform platform, VirtualDisplaySettings settings = {});

  const std::string& instance_id() const { return instance_id_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Makes or reshapes the monitor and returns it as the display list then shows it.
  [[nodiscard]] varo::Result<HostDisplay> show_size(uint32_t width, uint32_t height, uint32_t hz) override;
  // Disables the device; the marker goes only when that worked.
  varo::Status switch_off() override;
  [[nodiscard]] varo::Status run_pnputil(const std::string& verb);
  // At host start: takes away a display an earlier host left on (marker present).
  void remove_leftover();
  // The first display named as the driver names its monitors.
  std::optional<HostDisplay> matching_monitor(const std::vector<HostDisplay>& list) const;

 private:
  DriverVirtualDisplay(tools::ToolPlatform platform, VirtualDisplaySettings settings, std::string instance_id,
                       std::filesystem::path folder)
      : platform_(std::move(platform)),
        settings_(std::move(settings)),
        instance_id_(std::move(instance_id)),
        folder_(std::move(folder)) {}

  tools::ToolPlatform platform_;
  VirtualDisplaySettings settings_;
  std::string instance_id_;
  std::filesystem::path folder_;
};

// `virtual-display WIDTHxHEIGHT | off`.
[[nodiscard]] varo::Status virtual_display_run(std::span<const std::string> args, const tools::ToolPlatform& platform);
[[nodiscard]] varo::Status virtual_display_command(std::span<const std::string> args);

}  // namespace varopane::host