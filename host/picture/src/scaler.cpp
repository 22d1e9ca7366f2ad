// The scaled BGRA to NV12 conversion: per output row, the source rows it covers are filtered
// into three 16-bit planes (B, G, R with 6 bits of fraction), those are filtered across into the
// output's width, and two such rows give two luma rows and one chroma row. Nothing is carried
// from one row to the next, so bands of rows may run on any thread in any order.
#include "host/picture/scaler.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bt709.h"

namespace varopane::host {
namespace {

using namespace bt709;

constexpr int kWeightBits = 14;
constexpr int kFraction = 6;  // bits of fraction in the filtered planes: 255 becomes 16320

// Luma and chroma of filtered values (6 bits of fraction), rounded.
constexpr int kOutShift = kShift + kFraction;
constexpr int32_t kLumaAdd = (16 << kOutShift) + (1 << (kOutShift - 1));
constexpr int32_t kChromaAdd = (128 << kOutShift) + (1 << (kOutShift - 1));

// A triangle filter as wide as the scale: source pixel i weighs 1 - |i - c| / radius around
// the output pixel's centre c, edges clamped. `group` rounds the taps up (the unused ones 0).
Nv12Scaler::Axis make_axis(uint32_t src, uint32_t dst, uint32_t group) {
  const double ratio = double(src) / double(dst);
  const double radius = std::max(ratio, 1.0);
  std::vector<std::vector<double>> each(dst);
  std::vector<uint32_t> firsts(dst);
  size_t most = 1;
  for (uint32_t o = 0; o < dst; ++o) {
    const double c = (o + 0.5) * ratio - 0.5;
    const int64_t lo = int64_t(std::floor(c - radius)) + 1, hi = int64_t(std::ceil(c + radius)) - 1;
    auto at = [&](int64_t i) { return std::clamp<int64_t>(i, 0, int64_t(src) - 1); };
    const int64_t a = at(lo), b = at(hi);
    auto& w = each[o];
    w.assign(size_t(b - a + 1), 0.0);
    for (int64_t i = lo; i <= hi; ++i) {
      const double weight = 1.0 - std::abs(double(i) - c) / radius;
      if (weight > 0) w[size_t(at(i) - a)] += weight;
    }
    firsts[o] = uint32_t(a);
    most = std::max(most, w.size());
  }
  Nv12Scaler::Axis axis;
  axis.taps = uint32_t((most + group - 1) / group * group);
  axis.first = std::move(firsts);
  axis.weights.assign(size_t(dst) * axis.taps, 0);
  for (uint32_t o = 0; o < dst; ++o) {
    const auto& w = each[o];
    double sum = 0;
    for (double v : w) sum += v;
    int16_t* out = axis.weights.data() + size_t(o) * axis.taps;
    int32_t total = 0;
    size_t largest = 0;
    for (size_t k = 0; k < w.size(); ++k) {
      out[k] = int16_t(std::lround(w[k] / sum * (1 << kWeightBits)));
      total += out[k];
      if (w[k] > w[largest]) largest = k;
    }
    // The weights sum to one exactly, so a flat colour stays that colour.
    out[largest] = int16_t(out[largest] + ((1 << kWeightBits) - total));
  }
  return axis;
}

// Filters `taps` source rows of BGRA bytes, each given with its weight, into three planes of
// `width` values each (B, G, R), 6 bits of fraction. Each tap's product is rounded down before
// the sum (the SSE2 multiply's own rounding), the same in both paths.
void filter_rows(const uint8_t* const* rows, const uint16_t* weights, uint32_t taps, uint32_t width, int16_t* b,
                 int16_t* g, int16_t* r) {
  uint32_t x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; x + 8 <= width; x += 8) {
    __m128i q0 = zero, q1 = zero, q2 = zero, q3 = zero;  // pixels 0-1, 2-3, 4-5, 6-7: B G R A each
    for (uint32_t k = 0; k < taps; ++k) {
      const __m128i w = _mm_set1_epi16(int16_t(weights[k]));
      const uint8_t* p = rows[k] + 4 * size_t(x);
      const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      // Each byte as its value times 256, times the weight, high half: value * weight / 256.
      q0 = _mm_add_epi16(q0, _mm_mulhi_epu16(_mm_unpacklo_epi8(zero, v0), w));
      q1 = _mm_add_epi16(q1, _mm_mulhi_epu16(_mm_unpackhi_epi8(zero, v0), w));
      q2 = _mm_add_epi16(q2, _mm_mulhi_epu16(_mm_unpacklo_epi8(zero, v1), w));
      q3 = _mm_add_epi16(q3, _mm_mulhi_epu16(_mm_unpackhi_epi8(zero, v1), w));
    }
    // Interleaved channels into planes.
    const __m128i a0 = _mm_unpacklo_epi16(q0, q1), a1 = _mm_unpackhi_epi16(q0, q1);  // b0 b2 g0 g2.., b1 b3..
    const __m128i a2 = _mm_unpacklo_epi16(q2, q3), a3 = _mm_unpackhi_epi16(q2, q3);
    const __m128i bg03 = _mm_unpacklo_epi16(a0, a1), ra03 = _mm_unpackhi_epi16(a0, a1);  // b0-3 g0-3, r0-3 a0-3
    const __m128i bg47 = _mm_unpacklo_epi16(a2, a3), ra47 = _mm_unpackhi_epi16(a2, a3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + x), _mm_unpacklo_epi64(bg03, bg47));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(g + x), _mm_unpackhi_epi64(bg03, bg47));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + x), _mm_unpacklo_epi64(ra03, ra47));
  }
#endif
  for (; x < width; ++x) {
    uint32_t s[3] = {0, 0, 0};
    for (uint32_t k = 0; k < taps; ++k)
      for (int c = 0; c < 3; ++c) s[c] += (uint32_t(rows[k][4 * size_t(x) + c]) * 256 * weights[k]) >> 16;
    b[x] = int16_t(s[0]);
    g[x] = int16_t(s[1]);
    r[x] = int16_t(s[2]);
  }
}

// Filters a plane across: out[x] from `taps` values from first[x] on (the plane padded with at
// least `taps` zeros), rounded.
void filter_columns(const Nv12Scaler::Axis& axis, uint32_t width, const int16_t* const* planes, int16_t* const* out) {
  const uint32_t taps = axis.taps;
  uint32_t x = 0;
#if defined(__SSE2__)
  const __m128i round = _mm_set1_epi32(1 << (kWeightBits - 1));
  for (; x + 4 <= width; x += 4) {
    __m128i acc[3][4];
    for (uint32_t p = 0; p < 4; ++p) {
      const int16_t* w = axis.weights.data() + size_t(x + p) * taps;
      const uint32_t from = axis.first[x + p];
      for (int c = 0; c < 3; ++c) acc[c][p] = _mm_setzero_si128();
      for (uint32_t k = 0; k < taps; k += 8) {
        const __m128i wk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k));
        for (int c = 0; c < 3; ++c) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[c] + from + k));
          acc[c][p] = _mm_add_epi32(acc[c][p], _mm_madd_epi16(v, wk));
        }
      }
    }
    for (int c = 0; c < 3; ++c) {
      // Four pixels' four partial sums each into one sum each.
      const __m128i t0 = _mm_unpacklo_epi32(acc[c][0], acc[c][1]), t1 = _mm_unpackhi_epi32(acc[c][0], acc[c][1]);
      const __m128i t2 = _mm_unpacklo_epi32(acc[c][2], acc[c][3]), t3 = _mm_unpackhi_epi32(acc[c][2], acc[c][3]);
      const __m128i s01 = _mm_add_epi32(t0, t1), s23 = _mm_add_epi32(t2, t3);
      __m128i sum = _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
      sum = _mm_srai_epi32(_mm_add_epi32(sum, round), kWeightBits);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out[c] + x), _mm_packs_epi32(sum, sum));
    }
  }
#endif
  for (; x < width; ++x) {
    const int16_t* w = axis.weights.data() + size_t(x) * taps;
    const uint32_t from = axis.first[x];
    for (int c = 0; c < 3; ++c) {
      int32_t s = 0;
      for (uint32_t k = 0; k < taps; ++k) s += int32_t(w[k]) * planes[c][from + k];
      out[c][x] = int16_t((s + (1 << (kWeightBits - 1))) >> kWeightBits);
    }
  }
}

inline uint8_t luma(int32_t r, int32_t g, int32_t b) { return uint8_t((kYr * r + kYg * g + kYb * b + kLumaAdd) >> kOutShift); }

}  // namespace

Nv12Scaler::Nv12Scaler(uint32_t src_width, uint32_t src_height, uint32_t dst_width, uint32_t dst_height)
    : src_width_(std::max(src_width, 1u)), src_height_(std::max(src_height, 1u)), dst_width_(std::max(dst_width, 2u)),
      dst_height_(std::max(dst_height, 2u)), rows_(make_axis(src_height_, dst_height_, 1)),
      columns_(make_axis(src_width_, dst_width_, 8)), mid_stride_(size_t(src_width_) + columns_.taps + 8) {}

// Output row y as three planes of dst_width values (R, G, B), 6 bits of fraction; `mid` holds
// three planes of mid_stride_ values whose padding is zero.
void Nv12Scaler::scale_row(const uint8_t* src, size_t stride, uint32_t y, int16_t* mid, int16_t* rgb) const {
  const int16_t* w = rows_.weights.data() + size_t(y) * rows_.taps;
  std::vector<const uint8_t*> rows;
  std::vector<uint16_t> weights;
  rows.reserve(rows_.taps);
  weights.reserve(rows_.taps);
  for (uint32_t k = 0; k < rows_.taps; ++k) {
    if (w[k] == 0) continue;
    rows.push_back(src + size_t(rows_.first[y] + k) * stride);
    weights.push_back(uint16_t(w[k]));
  }
  int16_t* b = mid;
  int16_t* g = mid + mid_stride_;
  int16_t* r = mid + 2 * mid_stride_;
  filter_rows(rows.data(), weights.data(), uint32_t(rows.size()), src_width_, b, g, r);
  const int16_t* planes[3] = {r, g, b};
  int16_t* out[3] = {rgb, rgb + dst_width_, rgb + 2 * size_t(dst_width_)};
  filter_columns(columns_, dst_width_, planes, out);
}

void Nv12Scaler::convert_pairs(const uint8_t* src, size_t stride, uint8_t* luma_out, uint8_t* chroma_out,
                               uint32_t first, uint32_t count) const {
  std::vector<int16_t> mid(3 * mid_stride_, 0);
  std::vector<int16_t> top(3 * size_t(dst_width_)), bottom(3 * size_t(dst_width_));
  const size_t w = dst_width_;
  for (uint32_t pair = first; pair < first + count && pair < row_pairs(); ++pair) {
    const uint32_t y = 2 * pair;
    const bool two = y + 1 < dst_height_;
    scale_row(src, stride, y, mid.data(), top.data());
    if (two) scale_row(src, stride, y + 1, mid.data(), bottom.data());
    const int16_t *r0 = top.data(), *g0 = r0 + w, *b0 = g0 + w;
    const int16_t *r1 = bottom.data(), *g1 = r1 + w, *b1 = g1 + w;
    uint8_t* y0 = luma_out + size_t(y) * w;
    for (size_t x = 0; x < w; ++x) y0[x] = luma(r0[x], g0[x], b0[x]);
    if (!two) continue;  // an odd picture's last row has no chroma row of its own
    uint8_t* y1 = y0 + w;
    for (size_t x = 0; x < w; ++x) y1[x] = luma(r1[x], g1[x], b1[x]);
    uint8_t* uv = chroma_out + size_t(pair) * w;
    for (size_t x = 0; x + 1 < w; x += 2) {
      const int32_t r = (r0[x] + r0[x + 1] + r1[x] + r1[x + 1]) >> 2;
      const int32_t g = (g0[x] + g0[x + 1] + g1[x] + g1[x + 1]) >> 2;
      const int32_t b = (b0[x] + b0[x + 1] + b1[x] + b1[x + 1]) >> 2;
      uv[x] = uint8_t((kUr * r + kUg * g + kUb * b + kChromaAdd) >> kOutShift);
      uv[x + 1] = uint8_t((kVr * r + kVg * g + kVb * b + kChromaAdd) >> kOutShift);
    }
  }
}

}  // namespace varopane::host
