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
#if defined(__x86_64__)
#include <immintrin.h>
#define VARO_SCALER_AVX2 1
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
                 int16_t* g, int16_t* r, uint32_t x = 0) {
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

#if defined(__SSE2__)
// The partial sums of one output pixel in each of three planes, its taps (in groups of 8) from
// `from` on: the weights are loaded once for the three.
struct Sums {
  __m128i r, g, b;
};
inline Sums dot3(const int16_t* const* planes, uint32_t from, const int16_t* w, uint32_t taps) {
  auto at = [](const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  __m128i wk = at(w);
  Sums s{_mm_madd_epi16(at(planes[0] + from), wk), _mm_madd_epi16(at(planes[1] + from), wk),
         _mm_madd_epi16(at(planes[2] + from), wk)};
  for (uint32_t k = 8; k < taps; k += 8) {
    wk = at(w + k);
    s.r = _mm_add_epi32(s.r, _mm_madd_epi16(at(planes[0] + from + k), wk));
    s.g = _mm_add_epi32(s.g, _mm_madd_epi16(at(planes[1] + from + k), wk));
    s.b = _mm_add_epi32(s.b, _mm_madd_epi16(at(planes[2] + from + k), wk));
  }
  return s;
}

// Four pixels' four partial sums each into their four values, rounded, as 16-bit lanes.
inline void store4(__m128i a, __m128i b, __m128i c, __m128i d, int16_t* out) {
  const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
  const __m128i t2 = _mm_unpacklo_epi32(c, d), t3 = _mm_unpackhi_epi32(c, d);
  const __m128i s01 = _mm_add_epi32(t0, t1), s23 = _mm_add_epi32(t2, t3);
  __m128i sum = _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
  sum = _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << (kWeightBits - 1))), kWeightBits);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(sum, sum));
}
#endif

// Filters three planes across: out[c][x] from `taps` values from first[x] on (the planes padded
// with at least `taps` zeros), rounded.
void filter_columns(const Nv12Scaler::Axis& axis, uint32_t width, const int16_t* const* planes, int16_t* const* out,
                    uint32_t x = 0) {
  const uint32_t taps = axis.taps;
  const int16_t* weights = axis.weights.data();
  const uint32_t* first = axis.first.data();
#if defined(__SSE2__)
  for (; x + 4 <= width; x += 4) {
    const int16_t* w = weights + size_t(x) * taps;
    const Sums p0 = dot3(planes, first[x], w, taps), p1 = dot3(planes, first[x + 1], w + taps, taps);
    const Sums p2 = dot3(planes, first[x + 2], w + 2 * taps, taps), p3 = dot3(planes, first[x + 3], w + 3 * taps, taps);
    store4(p0.r, p1.r, p2.r, p3.r, out[0] + x);
    store4(p0.g, p1.g, p2.g, p3.g, out[1] + x);
    store4(p0.b, p1.b, p2.b, p3.b, out[2] + x);
  }
#endif
  for (; x < width; ++x) {
    const int16_t* w = weights + size_t(x) * taps;
    for (int c = 0; c < 3; ++c) {
      int32_t s = 0;
      for (uint32_t k = 0; k < taps; ++k) s += int32_t(w[k]) * planes[c][first[x] + k];
      out[c][x] = int16_t((s + (1 << (kWeightBits - 1))) >> kWeightBits);
    }
  }
}

#if defined(VARO_SCALER_AVX2)
// The same two filters 16 and 8 pixels at a time where the processor has AVX2, with the same
// sums in the same order, so the bytes do not depend on the processor.
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

__attribute__((target("avx2"))) void filter_rows_avx2(const uint8_t* const* rows, const uint16_t* weights,
                                                      uint32_t taps, uint32_t width, int16_t* b, int16_t* g,
                                                      int16_t* r) {
  const __m256i zero = _mm256_setzero_si256();
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    // Within each 128-bit half as the SSE2 path: pixels 0-1, 2-3, 8-9, 10-11 | 4-5, 6-7, 12-13, 14-15.
    __m256i q0 = zero, q1 = zero, q2 = zero, q3 = zero;
    for (uint32_t k = 0; k < taps; ++k) {
      const __m256i w = _mm256_set1_epi16(int16_t(weights[k]));
      const uint8_t* p = rows[k] + 4 * size_t(x);
      const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      q0 = _mm256_add_epi16(q0, _mm256_mulhi_epu16(_mm256_unpacklo_epi8(zero, v0), w));
      q1 = _mm256_add_epi16(q1, _mm256_mulhi_epu16(_mm256_unpackhi_epi8(zero, v0), w));
      q2 = _mm256_add_epi16(q2, _mm256_mulhi_epu16(_mm256_unpacklo_epi8(zero, v1), w));
      q3 = _mm256_add_epi16(q3, _mm256_mulhi_epu16(_mm256_unpackhi_epi8(zero, v1), w));
    }
    const __m256i a0 = _mm256_unpacklo_epi16(q0, q1), a1 = _mm256_unpackhi_epi16(q0, q1);
    const __m256i a2 = _mm256_unpacklo_epi16(q2, q3), a3 = _mm256_unpackhi_epi16(q2, q3);
    const __m256i bg03 = _mm256_unpacklo_epi16(a0, a1), ra03 = _mm256_unpackhi_epi16(a0, a1);
    const __m256i bg47 = _mm256_unpacklo_epi16(a2, a3), ra47 = _mm256_unpackhi_epi16(a2, a3);
    // Quarters come out as pixels 0-3, 8-11, 4-7, 12-15: put them in order.
    constexpr int kInOrder = _MM_SHUFFLE(3, 1, 2, 0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + x),
                        _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(bg03, bg47), kInOrder));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(g + x),
                        _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(bg03, bg47), kInOrder));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + x),
                        _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(ra03, ra47), kInOrder));
  }
  filter_rows(rows, weights, taps, width, b, g, r, x);
}

// Two pixels' sums of eight taps in one register: x's in the low half, x + 1's in the high.
__attribute__((target("avx2"))) inline __m256i pair_dot(const int16_t* plane, uint32_t f0, uint32_t f1, __m256i w) {
  const __m256i v = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + f1)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + f0)));
  return _mm256_madd_epi16(v, w);
}

// Eight pixels' values from their pairs' sums, rounded, stored in order.
__attribute__((target("avx2"))) inline void store8(__m256i a, __m256i b, __m256i c, __m256i d, int16_t* out) {
  // [x, x+2, x+4, x+6 | x+1, x+3, x+5, x+7], each the sum of its partial sums.
  const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(a, b), _mm256_hadd_epi32(c, d));
  const __m256i v = _mm256_srai_epi32(_mm256_add_epi32(h, _mm256_set1_epi32(1 << (kWeightBits - 1))), kWeightBits);
  const __m256i packed = _mm256_packs_epi32(v, v);
  const __m128i even = _mm256_castsi256_si128(packed), odd = _mm256_extracti128_si256(packed, 1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(even, odd));
}

// Eight taps (a scale of up to 3.5 times), the usual case; wider filters take the SSE2 path.
__attribute__((target("avx2"))) void filter_columns_avx2(const Nv12Scaler::Axis& axis, uint32_t width,
                                                         const int16_t* const* planes, int16_t* const* out) {
  uint32_t x = 0;
  if (axis.taps == 8) {
    const int16_t* weights = axis.weights.data();
    const uint32_t* first = axis.first.data();
    const int16_t *pr = planes[0], *pg = planes[1], *pb = planes[2];
    for (; x + 8 <= width; x += 8) {
      const int16_t* w = weights + size_t(x) * 8;
      const uint32_t* f = first + x;
      const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
      const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16));
      const __m256i w2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 32));
      const __m256i w3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 48));
      store8(pair_dot(pr, f[0], f[1], w0), pair_dot(pr, f[2], f[3], w1), pair_dot(pr, f[4], f[5], w2),
             pair_dot(pr, f[6], f[7], w3), out[0] + x);
      store8(pair_dot(pg, f[0], f[1], w0), pair_dot(pg, f[2], f[3], w1), pair_dot(pg, f[4], f[5], w2),
             pair_dot(pg, f[6], f[7], w3), out[1] + x);
      store8(pair_dot(pb, f[0], f[1], w0), pair_dot(pb, f[2], f[3], w1), pair_dot(pb, f[4], f[5], w2),
             pair_dot(pb, f[6], f[7], w3), out[2] + x);
    }
  }
  filter_columns(axis, width, planes, out, x);
}
#endif

inline uint8_t luma(int32_t r, int32_t g, int32_t b) { return uint8_t((kYr * r + kYg * g + kYb * b + kLumaAdd) >> kOutShift); }

// One row's luma from its R, G, B planes.
void luma_row(const int16_t* r, const int16_t* g, const int16_t* b, uint32_t width, uint8_t* out) {
  uint32_t x = 0;
#if defined(__SSE2__)
  const __m128i rg = _mm_setr_epi16(int16_t(kYr), int16_t(kYg), int16_t(kYr), int16_t(kYg), int16_t(kYr),
                                    int16_t(kYg), int16_t(kYr), int16_t(kYg));
  const __m128i b0 = _mm_setr_epi16(int16_t(kYb), 0, int16_t(kYb), 0, int16_t(kYb), 0, int16_t(kYb), 0);
  const __m128i add = _mm_set1_epi32(kLumaAdd), zero = _mm_setzero_si128();
  for (; x + 8 <= width; x += 8) {
    const __m128i R = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x));
    const __m128i G = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x));
    const __m128i B = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
    auto half = [&](__m128i rgs, __m128i bs) {
      return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rgs, rg), _mm_madd_epi16(bs, b0)), add),
                            kOutShift);
    };
    const __m128i lo = half(_mm_unpacklo_epi16(R, G), _mm_unpacklo_epi16(B, zero));
    const __m128i hi = half(_mm_unpackhi_epi16(R, G), _mm_unpackhi_epi16(B, zero));
    const __m128i y = _mm_packs_epi32(lo, hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(y, y));
  }
#endif
  for (; x < width; ++x) out[x] = luma(r[x], g[x], b[x]);
}

// One chroma row from two rows' planes: each pair from the mean of its 2x2 block.
void chroma_row(const int16_t* const* top, const int16_t* const* bottom, uint32_t width, uint8_t* uv) {
  const int16_t *r0 = top[0], *g0 = top[1], *b0 = top[2], *r1 = bottom[0], *g1 = bottom[1], *b1 = bottom[2];
  uint32_t x = 0;
#if defined(__SSE2__)
  auto pairs = [](int16_t a, int16_t b) { return _mm_setr_epi16(a, b, a, b, a, b, a, b); };
  const __m128i ones = _mm_set1_epi16(1), zero = _mm_setzero_si128(), add = _mm_set1_epi32(kChromaAdd);
  const __m128i urg = pairs(int16_t(kUr), int16_t(kUg)), ub = pairs(int16_t(kUb), 0);
  const __m128i vrg = pairs(int16_t(kVr), int16_t(kVg)), vb = pairs(int16_t(kVb), 0);
  // The means of eight 2x2 blocks (16 pixels) of one channel, as 16-bit lanes.
  auto means = [&](const int16_t* t, const int16_t* d, uint32_t at) {
    auto four = [&](uint32_t from) {
      const __m128i sum = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + from)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + from)));
      return _mm_srai_epi32(_mm_madd_epi16(sum, ones), 2);
    };
    return _mm_packs_epi32(four(at), four(at + 8));
  };
  auto level = [&](__m128i R, __m128i G, __m128i B, __m128i krg, __m128i kb) {
    auto half = [&](__m128i rgs, __m128i bs) {
      return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rgs, krg), _mm_madd_epi16(bs, kb)), add),
                            kOutShift);
    };
    const __m128i lo = half(_mm_unpacklo_epi16(R, G), _mm_unpacklo_epi16(B, zero));
    const __m128i hi = half(_mm_unpackhi_epi16(R, G), _mm_unpackhi_epi16(B, zero));
    const __m128i v = _mm_packs_epi32(lo, hi);
    return _mm_packus_epi16(v, v);  // low 8 bytes
  };
  for (; x + 16 <= width; x += 16) {
    const __m128i R = means(r0, r1, x), G = means(g0, g1, x), B = means(b0, b1, x);
    const __m128i u = level(R, G, B, urg, ub), v = level(R, G, B, vrg, vb);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm_unpacklo_epi8(u, v));
  }
#endif
  for (; x + 1 < width; x += 2) {
    const int32_t r = (r0[x] + r0[x + 1] + r1[x] + r1[x + 1]) >> 2;
    const int32_t g = (g0[x] + g0[x + 1] + g1[x] + g1[x + 1]) >> 2;
    const int32_t b = (b0[x] + b0[x + 1] + b1[x] + b1[x + 1]) >> 2;
    uv[x] = uint8_t((kUr * r + kUg * g + kUb * b + kChromaAdd) >> kOutShift);
    uv[x + 1] = uint8_t((kVr * r + kVg * g + kVb * b + kChromaAdd) >> kOutShift);
  }
}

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
#if defined(VARO_SCALER_AVX2)
  if (have_avx2()) filter_rows_avx2(rows.data(), weights.data(), uint32_t(rows.size()), src_width_, b, g, r);
  else
#endif
    filter_rows(rows.data(), weights.data(), uint32_t(rows.size()), src_width_, b, g, r);
  const int16_t* planes[3] = {r, g, b};
  int16_t* out[3] = {rgb, rgb + dst_width_, rgb + 2 * size_t(dst_width_)};
#if defined(VARO_SCALER_AVX2)
  if (have_avx2()) filter_columns_avx2(columns_, dst_width_, planes, out);
  else
#endif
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
    const int16_t* upper[3] = {top.data(), top.data() + w, top.data() + 2 * w};
    const int16_t* lower[3] = {bottom.data(), bottom.data() + w, bottom.data() + 2 * w};
    uint8_t* y0 = luma_out + size_t(y) * w;
    luma_row(upper[0], upper[1], upper[2], dst_width_, y0);
    if (!two) continue;  // an odd picture's last row has no chroma row of its own
    luma_row(lower[0], lower[1], lower[2], dst_width_, y0 + w);
    chroma_row(upper, lower, dst_width_, chroma_out + size_t(pair) * w);
  }
}

}  // namespace varopane::host
