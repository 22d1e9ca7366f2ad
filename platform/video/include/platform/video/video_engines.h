// The machine's video engines as libavcodec reaches them: the VA-API render nodes and what their
// drivers offer for HEVC, and whether the NVIDIA encoder library loads. Both the host's encoder
// search and the client's decoder ask here; nothing is kept between two asks.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varoplatform {

struct RenderNode {
  std::string path;                    // "/dev/dri/renderD128"
  std::string driver;                  // the driver's own description, once it opened
  std::optional<std::string> failure;  // why the driver did not open
  bool encodes_main = false;
  bool encodes_main10 = false;
  bool encodes_low_power_only = false;  // HEVC encoding through the low-power entry point alone
  bool decodes_main = false;
  bool decodes_main10 = false;
};

// The render nodes in `folder` ("renderD" and a number), in the order of their numbers.
std::vector<RenderNode> render_nodes(const std::string& folder = "/dev/dri");

// The words of a libavutil error code (a negative AVERROR), as av_strerror gives them.
std::string libav_text(int code);

// libavcodec's and libva's own messages (a driver's version, a library that did not load) go to
// the log at debug level under "varoplatform::libav" rather than to standard error. Idempotent.
void libav_messages_to_log();

// Whether a shared library loads here; the reason when it does not.
std::optional<std::string> library_missing(const std::string& name);

}  // namespace varoplatform
