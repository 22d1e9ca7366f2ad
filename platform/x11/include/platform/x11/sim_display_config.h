// A simulated display configuration for tests: paths (cloned sources included), advanced-colour
// flags and SDR white levels per target, refusals with a chosen code, and a record of the modes
// asked for.
#pragma once

#include <mutex>

#include "platform/x11/display_config.h"

namespace varoplatform {

struct SimDisplayPath {
  std::string device;  // the source's device name
  DisplayTarget target;
  std::optional<uint32_t> colour_flags;  // none: the request fails
  std::optional<uint32_t> white_level;   // none: the request fails
};

struct SimModeRequest {
  std::string device;
  uint32_t width = 0, height = 0, hz = 0;
  friend bool operator==(const SimModeRequest&, const SimModeRequest&) = default;
};

class SimDisplayConfig final : public DisplayConfig {
 public:
  void add_path(SimDisplayPath path);
  void add_adapter(AdapterInfo adapter);
  // Every query of the paths fails (as a configuration that cannot be read).
  void fail_queries(bool fail);
  // The next HDR switches answer with this code (0: success, which flips the enabled bit).
  void answer_hdr(int32_t code);
  // Mode changes answer with this code (0: success).
  void answer_modes(int32_t code);
  // The adapter listing fails with this text.
  void fail_adapters(std::string why);
  std::vector<SimModeRequest> modes_asked() const;

  std::optional<DisplayTarget> find_target(const std::string& device) override;
  std::optional<uint32_t> advanced_colour(const DisplayTarget& target) override;
  std::optional<uint32_t> sdr_white_level(const DisplayTarget& target) override;
  varo::Status set_hdr(const std::string& device, bool on) override;
  varo::Status set_mode(const std::string& device, uint32_t width, uint32_t height, uint32_t hz) override;
  varo::Result<std::vector<AdapterInfo>> list_adapters() override;

 private:
  mutable std::mutex mu_;
  std::vector<SimDisplayPath> paths_;
  std::vector<AdapterInfo> adapters_;
  std::optional<std::string> adapters_fail_;
  bool fail_queries_ = false;
  int32_t hdr_code_ = 0;
  int32_t mode_code_ = 0;
  std::vector<SimModeRequest> modes_;
};

}  // namespace varoplatform
