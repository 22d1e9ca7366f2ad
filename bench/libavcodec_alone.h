// libavcodec alone, as the client's decoder sets it up (slice threads, low delay, NV12 out): the
// floor the decoding benchmarks hold the client's own figures against.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "client/picture/decoder.h"
#include "protocol/hevc.h"
#include "protocol/video_frame.h"

namespace bench {

struct DecodeTimes {
  std::vector<double> per_picture;  // ms from a frame's packet to its picture
  double elapsed_ms = 0;            // the whole run, conversion to Annex B included
};

// The frames through a fresh engine `rounds` times. With `paced`, each frame goes in 1/60 s after
// the one before (as a stream comes), else back to back: between paced pictures libavcodec's
// slice threads fall asleep and are woken again. None when the engine fails.
inline std::optional<DecodeTimes> libavcodec_alone(const std::vector<varoproto::VideoFrame>& frames, int width,
                                                   int height, bool paced, int rounds = 1) {
  using Clock = std::chrono::steady_clock;
  auto engine = varopane::client::decoder::software_transforms()(width, height);
  if (!engine) return std::nullopt;
  auto& t = **engine;
  t.set_output_stride(uint32_t(width));
  DecodeTimes out;
  int64_t time = 0;
  const auto began = Clock::now();
  auto next = began;
  for (int round = 0; round < rounds; ++round)
    for (auto& f : frames) {
      auto annex_b = varoproto::hevc::to_annex_b(f.parameter_sets, f.data);
      if (!annex_b) return std::nullopt;
      if (paced) {
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
      }
      const auto started = Clock::now();
      if (!t.push(*annex_b, time, 166667)) return std::nullopt;
      time += 166667;
      for (;;) {
        auto pulled = t.pull();
        if (!pulled) return std::nullopt;
        if (pulled->kind == varopane::client::TransformOutput::Kind::need_more_input) break;
        if (pulled->kind == varopane::client::TransformOutput::Kind::picture) {
          out.per_picture.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
          t.recycle(std::move(pulled->sample));
        }
      }
    }
  out.elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  return out;
}

}  // namespace bench
