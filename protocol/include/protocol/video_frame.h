// One encoded picture as it travels from the host to the client: a small big-endian header
// (number, time, size, key mark), the HEVC parameter sets when it carries them, and the
// picture's other NAL units, each behind a 32-bit length.
#pragma once

#include "protocol/bytes.h"

#include "base/domain_error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace varoproto {

enum class VideoFrameErrorKind { Unset, Truncated, UnsupportedLayout };

// Why a video frame's bytes did not decode.
class VideoFrameError : public varo::DomainError<VideoFrameError, VideoFrameErrorKind> {
 public:
  using DomainError::DomainError;

  static VideoFrameError truncated() { return VideoFrameError(Kind::Truncated); }
  static VideoFrameError unsupported_layout(std::uint8_t layout) {
    VideoFrameError e(Kind::UnsupportedLayout);
    e.layout_ = layout;
    return e;
  }
  // UnsupportedLayout: the layout byte the frame began with.
  std::uint8_t layout() const { return layout_; }
  // "truncated video frame" / "unsupported video frame layout 2".
  std::string describe() const;
  friend bool operator==(const VideoFrameError&, const VideoFrameError&) = default;

 private:
  std::uint8_t layout_ = 0;
};

struct VideoFrame {
  static constexpr std::uint8_t kLayout = 1;
  static constexpr std::size_t kHeaderSize = 18;
  static constexpr std::size_t kMaxParameterSets = 255;
  static constexpr std::size_t kMaxParameterSetSize = 65535;

  std::uint32_t number = 0;  // running number in the stream
  std::uint64_t time = 0;    // host wall clock, microseconds since 1970
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool key = false;
  std::vector<Bytes> parameter_sets;  // VPS, SPS, PPS without start codes; usually empty
  Bytes data;                         // the other NAL units, length-prefixed

  // The frame's bytes. Refuses more than 255 parameter sets or one longer than 65535
  // bytes, which the layout cannot hold.
  varo::Result<Bytes> encode() const;
  static varo::Result<VideoFrame, VideoFrameError> decode(ByteView bytes);

  friend bool operator==(const VideoFrame&, const VideoFrame&) = default;
};

}  // namespace varoproto
