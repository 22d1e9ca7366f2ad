// A short HEVC clip for the decoding benchmarks: moving raw pictures, the x265 command that
// encodes them with the stream's settings, and the clip cut into the frames the host would send.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/hevc.h"
#include "protocol/video_frame.h"

namespace bench {

// `frames` raw 4:2:0 pictures of moving gradients with fine detail, so every picture has real
// work for the encoder and the decoder.
inline void write_gradients(const std::filesystem::path& path, int width, int height, int frames) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> plane(size_t(width) * size_t(height));
  std::vector<char> chroma(size_t(width / 2) * size_t(height / 2));
  for (int f = 0; f < frames; ++f) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        plane[size_t(y) * size_t(width) + size_t(x)] = char(16 + ((x + 4 * f) ^ (y + 2 * f)) % 220);
    out.write(plane.data(), std::streamsize(plane.size()));
    for (int c = 0; c < 2; ++c) {
      for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width / 2; ++x)
          chroma[size_t(y) * size_t(width / 2) + size_t(x)] = char(64 + (x * (c + 1) + y + 3 * f) % 128);
      out.write(chroma.data(), std::streamsize(chroma.size()));
    }
  }
}

// x265 on `frames` raw 4:2:0 pictures of width x height at 60 a second, as the host encodes:
// no B-frames, headers with every key frame, one key frame at the start.
inline std::string x265_clip_command(const std::filesystem::path& raw, int width, int height, int frames,
                                     const std::filesystem::path& out) {
  return fmt::format(
      "x265 --log-level error --input {} --input-res {}x{} --fps 60 --preset ultrafast --tune zerolatency "
      "--keyint {} --bframes 0 --aud --repeat-headers --no-info --bitrate 20000 -o {} 2>&1",
      raw.string(), width, height, frames, out.string());
}

// An Annex B stream as frames: a picture starts at the first parameter set, delimiter or slice
// that opens one after the last picture's slices.
inline std::vector<varoproto::VideoFrame> clip_frames(const std::string& stream, int width, int height) {
  namespace hevc = varoproto::hevc;
  std::vector<varoproto::Bytes> units;
  bool after_slice = true;
  for (auto unit : hevc::split_annex_b(varoproto::as_bytes(stream))) {
    int type = hevc::nal_type(unit[0]);
    bool slice = type < 32;
    bool opens = slice ? unit.size() > 2 && (unit[2] & 0x80) : type >= 32 && type <= 39;
    if (units.empty() || (after_slice && opens)) units.emplace_back();
    after_slice = slice;
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    units.back().insert(units.back().end(), kStart, kStart + 4);
    units.back().insert(units.back().end(), unit.begin(), unit.end());
  }
  std::vector<varoproto::VideoFrame> frames;
  for (auto& au : units) {
    auto scan = hevc::scan_nal_units(au);
    varoproto::VideoFrame f;
    f.width = uint16_t(width);
    f.height = uint16_t(height);
    f.key = scan.key;
    f.parameter_sets = std::move(scan.parameter_sets);
    f.data = std::move(scan.data);
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace bench
