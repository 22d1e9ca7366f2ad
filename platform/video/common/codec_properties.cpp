// The codec properties by name, for the messages of every HEVC transform, real or simulated.
#include "platform/video/hevc_transform.h"

namespace varoplatform {

const char* property_name(CodecProperty property) {
  switch (property) {
    case CodecProperty::rate_control_mode: return "rate control mode";
    case CodecProperty::mean_bitrate: return "mean bitrate";
    case CodecProperty::max_bitrate: return "peak bitrate";
    case CodecProperty::buffer_size: return "buffer size";
    case CodecProperty::quality_vs_speed: return "quality against speed";
    case CodecProperty::b_picture_count: return "B-picture count";
    case CodecProperty::low_latency: return "low-latency mode";
    case CodecProperty::gop_size: return "GOP size";
    case CodecProperty::force_key_frame: return "forced key frame";
  }
  return "unknown property";
}

}  // namespace varoplatform
