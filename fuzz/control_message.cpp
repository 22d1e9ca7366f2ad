// Fuzzes the control message reader: any text either decodes or gives a ControlError, and
// whatever decodes must write and read back to the same message and the same text. What
// decodes then goes through the rules the host applies to it (hello checks and offers, preview
// and quality bounds, the virtual display's size), which must keep their bounds.
#include "protocol/control.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/displays.h"
#include "protocol/session_setup.h"
#include "protocol/window_previews.h"

namespace {

using varoproto::Kind;
namespace setup = varoproto::setup;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "host rule broken: %s\n", what);
  std::abort();
}

void check_host_rules(const varoproto::ControlMessage& m) {
  if (auto* hello = m.get<Kind::Hello>()) {
    (void)setup::hello_refusal(*hello);
    (void)setup::keys_as_sent(*hello);
    setup::HostAbilities all{false, true, true, true, true, true, true, true, "inject", true};
    auto offered = setup::offered_features(hello->features, all);
    // Only names the hello listed, each once, in the host's order.
    auto at = [](const std::string& name) {
      return std::find(setup::kHostFeatureOrder.begin(), setup::kHostFeatureOrder.end(), name) -
             setup::kHostFeatureOrder.begin();
    };
    for (std::size_t i = 0; i < offered.size(); ++i) {
      require(std::find(hello->features.begin(), hello->features.end(), offered[i]) != hello->features.end(),
              "an offer the hello did not list");
      require(at(offered[i]) < std::ptrdiff_t(setup::kHostFeatureOrder.size()), "an offer outside the table");
      require(i == 0 || at(offered[i - 1]) < at(offered[i]), "offers out of order or twice");
    }
    const auto size = setup::virtual_display_size(hello->viewport);
    require(size.width >= 640 && size.width <= 7680 && size.width % 2 == 0, "virtual display width");
    require(size.height >= 480 && size.height <= 4320 && size.height % 2 == 0, "virtual display height");
  }
  if (auto* viewport = m.get<Kind::Viewport>()) {
    const auto size = setup::virtual_display_size(*viewport);
    require(size.width >= 640 && size.width <= 7680 && size.height >= 480 && size.height <= 4320, "virtual display");
  }
  if (auto* quality = m.get<Kind::Quality>()) {
    const auto q = setup::applied_quality(*quality);
    require(!q.bitrate || (*q.bitrate >= setup::kMinBitrate && *q.bitrate <= setup::kMaxBitrate), "bitrate bounds");
    require(!q.scale || (std::isfinite(*q.scale) && *q.scale >= setup::kMinScale && *q.scale < 1), "scale bounds");
  }
  if (auto* request = m.get<Kind::DisplayPreviews>()) {
    if (auto settings = varoproto::displays::preview_settings(*request)) {
      require(settings->width >= 64 && settings->width <= 640, "preview width bounds");
      require(settings->interval.count() >= 500 && settings->interval.count() <= 10000, "preview interval bounds");
      for (varoproto::PixelSize display : {varoproto::PixelSize{1920, 1080}, {1, 1}, {7680, 2}, {2, 4320}}) {
        const auto size = varoproto::displays::preview_size(settings->width, display);
        require(size.width >= 1 && size.width <= 640 && size.height >= 1, "preview size");
      }
    } else {
      require(!request->enabled, "previews on without settings");
    }
  }
  if (auto* request = m.get<Kind::PreviewWindow>()) {
    const auto edge = varoproto::window_previews::max_edge(request->maxEdge);
    require(edge >= 64 && edge <= 320, "window preview edge bounds");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = varoproto::ControlMessage::decode(text);
  if (!first) {
    // Both variants must render; an Unknown carries the kind text it was given.
    (void)first.error().text();
    return 0;
  }
  const std::string written = first->encode();
  auto second = varoproto::ControlMessage::decode(written);
  if (!second) {
    std::fprintf(stderr, "written text does not read back: %s\n%s\n", written.c_str(),
                 second.error().text().c_str());
    std::abort();
  }
  if (!(*second == *first) || second->encode() != written) {
    std::fprintf(stderr, "read back differs: %s\n%s\n", written.c_str(), second->encode().c_str());
    std::abort();
  }
  check_host_rules(*first);
  return 0;
}
