// The simulated display configuration.
#include "platform/x11/sim_display_config.h"

namespace varoplatform {

// Answers display queries from a table of paths and adapters under one mutex, with settable codes
// and flags that make calls fail. A device name leads through find_target to a target, which
// adapter and id identify together, as several paths may share one. set_hdr changes the stored
// flags, so advanced_colour shows the result; set_mode only records the request.
void SimDisplayConfig::add_path(SimDisplayPath path) {
  std::lock_guard lk(mu_);
  paths_.push_back(std::move(path));
}

void SimDisplayConfig::add_adapter(AdapterInfo adapter) {
  std::lock_guard lk(mu_);
  adapters_.push_back(std::move(adapter));
}

void SimDisplayConfig::fail_queries(bool fail) {
  std::lock_guard lk(mu_);
  fail_queries_ = fail;
}

void SimDisplayConfig::answer_hdr(int32_t code) {
  std::lock_guard lk(mu_);
  hdr_code_ = code;
}

void SimDisplayConfig::answer_modes(int32_t code) {
  std::lock_guard lk(mu_);
  mode_code_ = code;
}

void SimDisplayConfig::fail_adapters(std::string why) {
  std::lock_guard lk(mu_);
  adapters_fail_ = std::move(why);
}

std::vector<SimModeRequest> SimDisplayConfig::modes_asked() const {
  std::lock_guard lk(mu_);
  return modes_;
}

std::optional<DisplayTarget> SimDisplayConfig::find_target(const std::string& device) {
  std::lock_guard lk(mu_);
  // A failing query looks the same as an unknown device, and set_hdr then reports that there is no
  // such display.
  if (fail_queries_) return std::nullopt;
  for (auto& p : paths_)
    if (p.device == device) return p.target;
  return std::nullopt;
}

std::optional<uint32_t> SimDisplayConfig::advanced_colour(const DisplayTarget& target) {
  std::lock_guard lk(mu_);
  for (auto& p : paths_)
    if (p.target.target_adapter == target.target_adapter && p.target.target_id == target.target_id)
      return p.colour_flags;
  return std::nullopt;
}

std::optional<uint32_t> SimDisplayConfig::sdr_white_level(const DisplayTarget& target) {
  std::lock_guard lk(mu_);
  for (auto& p : paths_)
    if (p.target.target_adapter == target.target_adapter && p.target.target_id == target.target_id)
      return p.white_level;
  return std::nullopt;
}

varo::Status SimDisplayConfig::set_hdr(const std::string& device, bool on) {
  // find_target takes the lock itself, so it has to run before the lock below.
  auto target = find_target(device);
  if (!target) return varo::fail("no display " + device);
  std::lock_guard lk(mu_);
  // A refusal leaves the flags of every path as they were.
  if (hdr_code_ != 0) return hdr_refusal("the system", on, device, hdr_code_);
  // Every path to the same target shows the change.
  for (auto& p : paths_) {
    if (p.target.target_adapter != target->target_adapter || p.target.target_id != target->target_id) continue;
    // A target whose flags cannot be read keeps them unreadable.
    if (!p.colour_flags) continue;
    uint32_t flags = *p.colour_flags;
    // Only the enabled bit changes; the other flags are kept.
    p.colour_flags = on ? (flags | colour_flags::enabled) : (flags & ~colour_flags::enabled);
  }
  return varo::ok();
}

varo::Status SimDisplayConfig::set_mode(const std::string& device, uint32_t width, uint32_t height, uint32_t hz) {
  std::lock_guard lk(mu_);
  // Recorded before the answer is decided, so modes_asked also lists refused requests.
  modes_.push_back(SimModeRequest{device, width, height, hz});
  if (mode_code_ != 0) return mode_refusal("the system", width, height, hz, device, mode_code_);
  return varo::ok();
}

varo::Result<std::vector<AdapterInfo>> SimDisplayConfig::list_adapters() {
  std::lock_guard lk(mu_);
  // A set reason wins over the list, however many adapters were added.
  if (adapters_fail_) return varo::fail(*adapters_fail_);
  return adapters_;
}

}  // namespace varoplatform
