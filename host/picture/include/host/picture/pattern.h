// The test pattern: a synthetic picture at the stream's size and rate that always changes
// (a moving box, the picture's number in binary, colour bars and, in 8-bit, a moving ramp and
// optional noise), drawn in NV12 or, for HDR10, in P010 with PQ levels.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/picture/capture.h"

namespace varopane::host::pattern {

using Rgb8 = std::array<uint8_t, 3>;
using RgbF = std::array<double, 3>;
using Ycc8 = std::array<uint8_t, 3>;
using Ycc10 = std::array<uint16_t, 3>;

std::vector<Ycc8> to_ycbcr8(const std::vector<Rgb8>& rgb);
std::vector<Ycc10> to_pq10(const std::vector<RgbF>& rgb);

std::vector<uint8_t> draw_sdr(uint32_t width, uint32_t height, uint64_t number);
std::vector<uint8_t> draw_hdr(uint32_t width, uint32_t height, uint64_t number);

// The process-wide --pattern-noise switch, set once at start-up.
void set_noise(bool on);
bool noise();

// After picture n went out at `elapsed` since the start: the number of the next picture and
// how long to wait for it. A thread that fell behind jumps ahead instead of catching up.
struct NextPicture {
  uint64_t number = 0;
  std::chrono::nanoseconds wait{0};
};
NextPicture next_picture(uint64_t sent, uint32_t frame_rate, std::chrono::nanoseconds elapsed);

struct PatternStart {
  std::shared_ptr<CaptureThread::Cells> cells;  // only the stop flag is read
  PictureSink sink;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_rate = 0;
  bool hdr = false;
};

// The body of "varopane-pattern".
void thread_main(PatternStart start);

}  // namespace varopane::host::pattern
