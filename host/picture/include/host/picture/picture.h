// The records that travel between the threads of the picture path: what the encoder is asked
// for, the pictures the sources make, the encoder thread's input, and the frames it makes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/core/graphics.h"

namespace varopane::host {

using MonoClock = std::chrono::steady_clock;
using Instant = MonoClock::time_point;

enum class RateControl : uint8_t { cbr = 0, vbr = 1, ldvbr = 2 };

// The option word of a mode ("cbr", "vbr", "ldvbr").
const char* rate_control_word(RateControl mode);
// The word's mode; none for another word.
std::optional<RateControl> parse_rate_control(std::string_view word);

struct EncoderSettings {
  std::optional<uint32_t> speed;  // quality against speed, 0..100; above 100 applies as 100
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_rate = 0;
  uint32_t bitrate = 0;  // bit/s
  bool software = false;
  bool hdr = false;
  RateControl rate_control = RateControl::ldvbr;
};

inline varoplatform::PixelFormat picture_format(bool hdr) {
  return hdr ? varoplatform::PixelFormat::p010 : varoplatform::PixelFormat::nv12;
}

// A picture on the encoder's device, or its bytes in memory (NV12 or P010, packed rows).
using Pixels = std::variant<std::shared_ptr<varoplatform::Texture>, std::vector<uint8_t>>;

struct Picture {
  Pixels pixels;
  Instant captured_at;
  uint64_t time_us = 0;  // wall clock, microseconds since 1970
  double grab_ms = 0;
  double scale_ms = 0;
  double copy_ms = 0;
};

namespace input {
struct Picture {
  varopane::host::Picture picture;
  bool key_frame = false;
};
struct Bitrate {
  uint32_t bitrate = 0;
};
struct NeedInput {};
struct HaveOutput {};
struct EventsEnded {};
struct Stop {};
}  // namespace input

using EncoderInput =
    std::variant<input::Picture, input::Bitrate, input::NeedInput, input::HaveOutput, input::EventsEnded, input::Stop>;

struct EncodedFrame {
  std::vector<std::vector<uint8_t>> parameter_sets;  // VPS, SPS, PPS on key frames; else empty
  std::vector<uint8_t> data;                         // length-prefixed NAL units
  bool key_frame = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t time_us = 0;
  Instant encoded_at;
  double grab_ms = 0;
  double scale_ms = 0;
  double copy_ms = 0;
  double queue_ms = 0;
  double input_ms = 0;
  double encode_ms = 0;
  std::optional<uint32_t> quantizer;  // the picture's quantizer, where the encoder tells it
  // The last picture fed again so that the encoder gives out the frame it held (a still screen
  // with an encoder that gives each frame out at the next picture). It decodes to the picture
  // of `time_us` once more: no new picture for anyone's figures.
  bool repeat = false;
};

struct EncoderReady {
  std::string name;
  bool hardware = false;
  bool takes_textures = false;
};

// Figures the encoder thread keeps for its owner while one encoder lives.
struct EncoderFigures {
  std::atomic<uint32_t> fed{0};
  std::atomic<uint32_t> produced{0};
  // Repeats of the last picture that pushed a held frame out, and their own frames.
  std::atomic<uint32_t> repeated{0};
  std::atomic<uint32_t> repeats_produced{0};
  // Pictures in memory copied for such a repeat: only a transform that may hold frames needs it.
  std::atomic<uint32_t> kept{0};
  std::atomic<bool> texture_refused{false};
  // The encoder's own device failed while streaming (a GPU encoder that stopped working): the
  // session starts the stream again on the next encoder the search finds.
  std::atomic<bool> device_failed{false};
  // The picture in the encoder's hands: when it began (steady clock, microseconds; 0 while
  // the encoder waits for one), and how long the one before took.
  std::atomic<int64_t> busy_since_us{0};
  std::atomic<int64_t> last_encode_us{0};
  // Called on the encoder's thread as each picture's encode ends, so that a capture holding a
  // picture for the encoder need not wait out its estimate.
  std::mutex free_mu;
  std::function<void()> on_free;
  const void* on_free_owner = nullptr;
};

}  // namespace varopane::host