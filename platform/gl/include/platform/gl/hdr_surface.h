// Where the HDR picture window shows HDR10 pictures: a presentation surface in the PQ / BT.2020
// colour space with a CPU-writable P010 staging texture, the texture a video processor reads,
// and the processor that scales it into the surface. X11 and OpenGL have no HDR10 output, so
// the only surface here is the simulated one, which records what it is asked to do.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"

namespace varoplatform {

struct PixelRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;  // left and top inside, right and bottom outside
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

struct MappedTexture {
  uint8_t* data = nullptr;  // luma rows, then chroma rows, each `row_pitch` bytes apart
  size_t row_pitch = 0;
};

class HdrSurface {
 public:
  virtual ~HdrSurface() = default;
  // The owner window's client area, in pixels.
  virtual std::pair<int32_t, int32_t> client_size() = 0;
  // Puts the surface into PQ / BT.2020; "the swap chain cannot show HDR10" when it cannot.
  [[nodiscard]] virtual varo::Status use_hdr10() = 0;
  [[nodiscard]] virtual varo::Status resize(int32_t width, int32_t height) = 0;
  // A new staging and processor texture pair of this even size, replacing the old pair.
  [[nodiscard]] virtual varo::Status make_textures(uint32_t width, uint32_t height) = 0;
  [[nodiscard]] virtual varo::Result<MappedTexture> map_staging() = 0;
  // Unmaps the staging texture and copies it whole into the processor's texture.
  virtual void unmap_and_copy() = 0;
  [[nodiscard]] virtual varo::Status make_processor(uint32_t in_width, uint32_t in_height, int32_t out_width,
                                                    int32_t out_height) = 0;
  virtual void drop_processor() = 0;
  [[nodiscard]] virtual varo::Status blit(const PixelRect& source, const PixelRect& destination) = 0;
  [[nodiscard]] virtual varo::Status present() = 0;
  [[nodiscard]] virtual varo::Status clear_black_and_present() = 0;
};

// Whether the monitor under the window is in HDR; X11 has no HDR output: always false.
bool monitor_hdr(uint64_t window);

// A surface that keeps its textures in memory and records every step.
class SimHdrSurface final : public HdrSurface {
 public:
  struct Record {
    int texture_pairs = 0;
    int processors = 0;
    int presents = 0;
    int black_frames = 0;
    int resizes = 0;
    uint32_t texture_width = 0, texture_height = 0;
    uint32_t processor_in_width = 0, processor_in_height = 0;
    int32_t processor_out_width = 0, processor_out_height = 0;
    std::vector<std::pair<PixelRect, PixelRect>> blits;
    std::vector<uint8_t> texture;  // the processor's texture, `row_pitch` bytes a row
    size_t row_pitch = 0;
  };

  SimHdrSurface(int32_t width, int32_t height, bool hdr10 = true) : width_(width), height_(height), hdr10_(hdr10) {}
  void set_client_size(int32_t width, int32_t height) { width_ = width, height_ = height; }
  const Record& record() const { return record_; }

  std::pair<int32_t, int32_t> client_size() override { return {width_, height_}; }
  varo::Status use_hdr10() override;
  varo::Status resize(int32_t width, int32_t height) override;
  varo::Status make_textures(uint32_t width, uint32_t height) override;
  varo::Result<MappedTexture> map_staging() override;
  void unmap_and_copy() override;
  varo::Status make_processor(uint32_t in_width, uint32_t in_height, int32_t out_width, int32_t out_height) override;
  void drop_processor() override {}
  varo::Status blit(const PixelRect& source, const PixelRect& destination) override;
  varo::Status present() override;
  varo::Status clear_black_and_present() override;

 private:
  int32_t width_, height_;
  bool hdr10_;
  bool mapped_ = false;
  std::vector<uint8_t> staging_;
  Record record_;
};

}  // namespace varoplatform
