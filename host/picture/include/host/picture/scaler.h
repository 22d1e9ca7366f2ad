// The scaled conversion of a desktop's BGRA into NV12 of the stream's size. A triangle filter
// as wide as the scale (bilinear when the picture grows), vertical pass first, then BT.709 with
// studio levels; each chroma pair from the mean of its 2x2 block of scaled pixels. Every output
// row is worked out from the source rows alone, so a picture converted in bands on several
// threads gives the same bytes as one converted in one piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varopane::host {

class Nv12Scaler {
 public:
  // The instructions the conversion takes: the widest the processor has (AVX2 where it has it),
  // or SSE2 alone. Both give the same bytes; the choice is there to compare them.
  enum class Instructions { widest, sse2 };

  // A source of src_width x src_height (at least 1 x 1) into a picture of dst_width x
  // dst_height (at least 2 x 2, even as the encoder takes them; an odd last row or column gets
  // its luma only).
  Nv12Scaler(uint32_t src_width, uint32_t src_height, uint32_t dst_width, uint32_t dst_height,
             Instructions instructions = Instructions::widest);

  uint32_t src_width() const { return src_width_; }
  uint32_t src_height() const { return src_height_; }
  uint32_t dst_width() const { return dst_width_; }
  uint32_t dst_height() const { return dst_height_; }
  // The picture's row pairs: what convert_pairs counts in.
  uint32_t row_pairs() const { return (dst_height_ + 1) / 2; }

  // Output row pairs [first, first + count): luma rows 2 * first onwards (dst_width bytes each)
  // and chroma rows first onwards (dst_width bytes each: U and V alternating). `src` is the
  // source's top left pixel, its rows `stride` bytes apart. Safe to call from several threads
  // at once for different pairs.
  void convert_pairs(const uint8_t* src, size_t stride, uint8_t* luma, uint8_t* chroma, uint32_t first,
                     uint32_t count) const;

  // The weights of one axis: for each output position the first source index and `taps`
  // weights (14-bit, summing to 1 << 14; the unused ones 0).
  struct Axis {
    uint32_t taps = 0;
    std::vector<uint32_t> first;
    std::vector<int16_t> weights;  // taps for each output position, one after another
  };

 private:
  // Output row y's source rows and their weights, those that weigh nothing left out; their count.
  uint32_t source_rows(const uint8_t* src, size_t stride, uint32_t y, const uint8_t** rows, uint16_t* weights) const;

  uint32_t src_width_, src_height_, dst_width_, dst_height_;
  Axis rows_;     // vertical
  Axis columns_;  // horizontal, its taps rounded up to groups of 8
  size_t mid_stride_;  // int16 elements of one channel of a vertically filtered row, padded
  // The pass across on rows of pixels (where the processor has AVX2): two taps a step, and for
  // each two output pixels and each step their weights as the multiply-add takes them.
  bool avx2_ = false;
  uint32_t steps_ = 0;
  size_t pixel_stride_ = 0;  // int16 elements of a vertically filtered row of pixels, padded
  std::vector<int16_t> pair_weights_;
};

}  // namespace varopane::host
