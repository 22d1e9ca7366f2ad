// The video frame's byte layout (layout 1).
#include "protocol/video_frame.h"

#include <fmt/core.h>

namespace varoproto {

namespace {
// Writes and reads one video frame as big-endian fields: a fixed header, optional parameter sets,
// then the picture data. The flags byte tells decode whether a set count follows the header, so
// encode must set that bit exactly when it writes the count.
constexpr std::uint8_t kFlagKey = 1;
constexpr std::uint8_t kFlagParameterSets = 2;
}  // namespace

std::string VideoFrameError::describe() const {
  if (kind() == Kind::Truncated) return "truncated video frame";
  return fmt::format("unsupported video frame layout {}", layout_);
}

varo::Result<Bytes> VideoFrame::encode() const {
  // The count is later narrowed to one byte and each set's length to two, so these limits must
  // stay within 255 and 65535.
  if (parameter_sets.size() > kMaxParameterSets) {
    return varo::fail(fmt::format("a video frame holds at most {} parameter sets, not {}",
                                  kMaxParameterSets, parameter_sets.size()));
  }
  std::size_t total = kHeaderSize + data.size();
  if (!parameter_sets.empty()) total += 1;
  for (const Bytes& set : parameter_sets) {
    if (set.size() > kMaxParameterSetSize) {
      return varo::fail(fmt::format("a parameter set of {} bytes is too long for a video frame",
                                    set.size()));
    }
    // Two bytes of length precede each set, so a single 10-byte set adds 12 here and 1 for the
    // count.
    total += 2 + set.size();
  }
  Bytes out;
  out.reserve(total);
  BeWriter w(out);
  w.u8(kLayout);
  w.u8(static_cast<std::uint8_t>((key ? kFlagKey : 0) | (parameter_sets.empty() ? 0 : kFlagParameterSets)));
  w.u32(number);
  w.u64(time);
  w.u16(width);
  w.u16(height);
  if (!parameter_sets.empty()) {
    w.u8(static_cast<std::uint8_t>(parameter_sets.size()));
    for (const Bytes& set : parameter_sets) {
      w.u16(static_cast<std::uint16_t>(set.size()));
      w.bytes(set);
    }
  }
  w.bytes(data);
  return out;
}

varo::Result<VideoFrame, VideoFrameError> VideoFrame::decode(ByteView bytes) {
  if (bytes.empty()) return VideoFrameError::truncated();
  // Checked before the header size, so a short frame of another layout is reported as unsupported,
  // not truncated.
  if (bytes[0] != kLayout) return VideoFrameError::unsupported_layout(bytes[0]);
  if (bytes.size() < kHeaderSize) return VideoFrameError::truncated();
  BeReader r(bytes);
  r.u8();
  const std::uint8_t flags = *r.u8();
  VideoFrame f;
  f.key = (flags & kFlagKey) != 0;
  f.number = *r.u32();
  f.time = *r.u64();
  f.width = *r.u16();
  f.height = *r.u16();
  if (flags & kFlagParameterSets) {
    auto count = r.u8();
    if (!count) return VideoFrameError::truncated();
    f.parameter_sets.reserve(*count);
    for (int i = 0; i < *count; ++i) {
      auto len = r.u16();
      if (!len) return VideoFrameError::truncated();
      auto set = r.take(*len);
      if (!set) return VideoFrameError::truncated();
      f.parameter_sets.emplace_back(set->begin(), set->end());
    }
  }
  // The data has no length of its own: it runs to the end, and may be empty.
  ByteView rest = r.rest();
  f.data.assign(rest.begin(), rest.end());
  return f;
}

}  // namespace varoproto
