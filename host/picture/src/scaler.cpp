// The scaled BGRA to NV12 conversion: per output row, the source rows it covers are filtered
// into 16-bit values (B, G, R with 6 bits of fraction: three planes, or a row of pixels under
// AVX2), those are filtered across into the output's width, and two such rows give two luma rows
// and one chroma row. Nothing is carried from one row pair to the next, so bands of rows may run
// on any thread in any order.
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


#if defined(VARO_SCALER_AVX2)
// Where the processor has AVX2 the rows between the passes stay as pixels (B, G, R, A, 16 bits
// each) rather than planes: the vertical pass stores its sums as they come, the pass across
// takes each output pixel's taps with one load of a pair of source pixels, and BT.709 reads the
// pixels in order. The sums and their rounding are those of the planes above, so the bytes do
// not depend on the processor.
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// As filter_rows, into one row of pixels (4 values each, A filtered like the rest). (Filtering
// the two rows of a pair together, each source row loaded once for both, measured no faster.)
__attribute__((target("avx2"))) void filter_rows_avx2(const uint8_t* const* rows, const uint16_t* weights,
                                                      uint32_t taps, uint32_t width, int16_t* out,
                                                      const uint8_t* ahead) {
  const __m256i zero = _mm256_setzero_si256();
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    // Pixels 0-1 | 4-5, 2-3 | 6-7, 8-9 | 12-13, 10-11 | 14-15.
    __m256i q0 = zero, q1 = zero, q2 = zero, q3 = zero;
    _mm_prefetch(reinterpret_cast<const char*>(ahead + 4 * size_t(x)), _MM_HINT_T0);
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
    __m256i* o = reinterpret_cast<__m256i*>(out + 4 * size_t(x));
    _mm256_storeu_si256(o, _mm256_permute2x128_si256(q0, q1, 0x20));
    _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(q0, q1, 0x31));
    _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(q2, q3, 0x20));
    _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(q2, q3, 0x31));
  }
  for (; x < width; ++x)
    for (int c = 0; c < 4; ++c) {
      uint32_t v = 0;
      for (uint32_t k = 0; k < taps; ++k) v += (uint32_t(rows[k][4 * size_t(x) + c]) * 256 * weights[k]) >> 16;
      out[4 * size_t(x) + c] = int16_t(v);
    }
}

// Two pixels' B G R A into B B G G R R A A, so one multiply-add takes two taps of each channel.
__attribute__((target("avx2"))) inline __m256i by_channel_order() {
  return _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13,
                          6, 7, 14, 15);
}

// Output pixels x and x + 1 across (B G R A, 32 bits each, in the low and high half), each half
// taking two of its source pixels a step; `w` holds both halves' weights for each step.
template <uint32_t kSteps>
__attribute__((target("avx2"))) inline __m256i pair_across(const int16_t* a, const int16_t* b, const int16_t* w,
                                                           uint32_t steps, __m256i by_channel) {
  if constexpr (kSteps != 0) steps = kSteps;
  __m256i sum = _mm256_set1_epi32(1 << (kWeightBits - 1));
  for (uint32_t m = 0; m < steps; ++m) {
    const __m256i v =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8 * m))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * m)), 1);
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_shuffle_epi8(v, by_channel),
                                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16 * m))));
  }
  return _mm256_srai_epi32(sum, kWeightBits);
}

// Four output pixels from x on, in order, as 16-bit B G R A.
template <uint32_t kSteps>
__attribute__((target("avx2"))) inline void four_across(const int16_t* in, const uint32_t* f, const int16_t* w,
                                                        uint32_t steps, __m256i by_channel, int16_t* out) {
  const __m256i p01 = pair_across<kSteps>(in + 4 * size_t(f[0]), in + 4 * size_t(f[1]), w, steps, by_channel);
  const __m256i p23 =
      pair_across<kSteps>(in + 4 * size_t(f[2]), in + 4 * size_t(f[3]), w + steps * 16, steps, by_channel);
  // Halves x, x + 2 | x + 1, x + 3: put them in order.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_permute4x64_epi64(_mm256_packs_epi32(p01, p23), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Across two rows of pixels that share the weights (`in[1]` and `out[1]` may be null):
// `pair_weights` has, for each two output pixels and each step of two taps, both pixels' weights
// (w0 w1 four times, then the next pixel's). The tail after the last four goes by `axis`, whose
// taps the padding of the rows covers.
template <uint32_t kSteps>
__attribute__((target("avx2"))) void filter_columns_avx2(const Nv12Scaler::Axis& axis, const int16_t* pair_weights,
                                                         uint32_t steps, uint32_t width, const int16_t* const* in,
                                                         int16_t* const* out) {
  const uint32_t* first = axis.first.data();
  const __m256i by_channel = by_channel_order();
  const int rows = in[1] ? 2 : 1;
  uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const int16_t* w = pair_weights + size_t(x / 2) * steps * 16;
    for (int r = 0; r < rows; ++r) four_across<kSteps>(in[r], first + x, w, steps, by_channel, out[r] + 4 * size_t(x));
  }
  for (; x < width; ++x) {
    const int16_t* w = axis.weights.data() + size_t(x) * axis.taps;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < 4; ++c) {
        int32_t s = 0;
        for (uint32_t k = 0; k < axis.taps; ++k) s += int32_t(w[k]) * in[r][4 * (size_t(first[x]) + k) + c];
        out[r][4 * size_t(x) + c] = int16_t(std::clamp((s + (1 << (kWeightBits - 1))) >> kWeightBits, -32768, 32767));
      }
  }
}

// The pass across with its steps known where they are few (scales of up to 2.5 times).
void filter_columns_avx2(const Nv12Scaler::Axis& axis, const int16_t* pair_weights, uint32_t steps, uint32_t width,
                         const int16_t* const* in, int16_t* const* out) {
  switch (steps) {
    case 1: return filter_columns_avx2<1>(axis, pair_weights, steps, width, in, out);
    case 2: return filter_columns_avx2<2>(axis, pair_weights, steps, width, in, out);
    case 3: return filter_columns_avx2<3>(axis, pair_weights, steps, width, in, out);
    default: return filter_columns_avx2<0>(axis, pair_weights, steps, width, in, out);
  }
}

// Eight sums of (B, G, R) times (kb, kg, kr) of the pixels at p (eight of them, 4 values each),
// in the order 0 1 4 5 | 2 3 6 7.
__attribute__((target("avx2"))) inline __m256i weigh8(const int16_t* p, __m256i k) {
  const __m256i a = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), k);
  const __m256i b = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16)), k);
  return _mm256_hadd_epi32(a, b);
}

// Sixteen 32-bit values in the order weigh8 gives them (twice), as bytes in order.
__attribute__((target("avx2"))) inline __m128i bytes16(__m256i lo, __m256i hi) {
  constexpr int kInOrder = _MM_SHUFFLE(3, 1, 2, 0);
  const __m256i words = _mm256_permute4x64_epi64(
      _mm256_packs_epi32(_mm256_permute4x64_epi64(lo, kInOrder), _mm256_permute4x64_epi64(hi, kInOrder)), kInOrder);
  return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
}

inline uint8_t luma_of(const int16_t* p) { return luma(p[2], p[1], p[0]); }

__attribute__((target("avx2"))) inline __m256i four_weights(int32_t b, int32_t g, int32_t r) {
  return _mm256_setr_epi16(int16_t(b), int16_t(g), int16_t(r), 0, int16_t(b), int16_t(g), int16_t(r), 0, int16_t(b),
                           int16_t(g), int16_t(r), 0, int16_t(b), int16_t(g), int16_t(r), 0);
}

// Eight levels from eight sums of weigh8's, rounded: (sum + add) >> kOutShift.
__attribute__((target("avx2"))) inline __m256i levels(__m256i sums, __m256i add) {
  return _mm256_srai_epi32(_mm256_add_epi32(sums, add), kOutShift);
}

__attribute__((target("avx2"))) void luma_row_avx2(const int16_t* in, uint32_t width, uint8_t* out) {
  const __m256i k = four_weights(kYb, kYg, kYr), add = _mm256_set1_epi32(kLumaAdd);
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const int16_t* p = in + 4 * size_t(x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                     bytes16(levels(weigh8(p, k), add), levels(weigh8(p + 32, k), add)));
  }
  for (; x < width; ++x) out[x] = luma_of(in + 4 * size_t(x));
}

// The means of the two 2x2 blocks of pixels x to x + 3 of two rows, one in each half: B G R A
// as 32-bit values.
__attribute__((target("avx2"))) inline __m256i block_means(const int16_t* t, const int16_t* d, __m256i by_channel) {
  const __m256i sum = _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d)));
  return _mm256_srai_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(sum, by_channel), _mm256_set1_epi16(1)), 2);
}

// One chroma row from two rows of pixels, each pair from the mean of its 2x2 block.
__attribute__((target("avx2"))) void chroma_row_avx2(const int16_t* top, const int16_t* bottom, uint32_t width,
                                                     uint8_t* uv) {
  const __m256i by_channel = by_channel_order(), add = _mm256_set1_epi32(kChromaAdd);
  const __m256i ku = four_weights(kUb, kUg, kUr), kv = four_weights(kVb, kVg, kVr);
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const int16_t* t = top + 4 * size_t(x);
    const int16_t* d = bottom + 4 * size_t(x);
    // Blocks 0 2 | 1 3 and 4 6 | 5 7, as 16-bit B G R A.
    const __m256i m0 = _mm256_packs_epi32(block_means(t, d, by_channel), block_means(t + 16, d + 16, by_channel));
    const __m256i m1 = _mm256_packs_epi32(block_means(t + 32, d + 32, by_channel), block_means(t + 48, d + 48, by_channel));
    // U of blocks 0 2 4 6 | 1 3 5 7, and V the same.
    const __m256i u = levels(_mm256_hadd_epi32(_mm256_madd_epi16(m0, ku), _mm256_madd_epi16(m1, ku)), add);
    const __m256i v = levels(_mm256_hadd_epi32(_mm256_madd_epi16(m0, kv), _mm256_madd_epi16(m1, kv)), add);
    // Bytes U0 V0 U2 V2 U4 V4 U6 V6 | U1 V1 U3 V3 U5 V5 U7 V7: the halves interleaved by pairs.
    const __m256i words = _mm256_packs_epi32(_mm256_unpacklo_epi32(u, v), _mm256_unpackhi_epi32(u, v));
    const __m256i bytes = _mm256_packus_epi16(words, words);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x),
                     _mm_unpacklo_epi16(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1)));
  }
  for (; x + 1 < width; x += 2) {
    int32_t m[3];
    for (int c = 0; c < 3; ++c) {
      const size_t at = 4 * size_t(x) + size_t(c);
      m[c] = (top[at] + top[at + 4] + bottom[at] + bottom[at + 4]) >> 2;
    }
    uv[x] = uint8_t((kUr * m[2] + kUg * m[1] + kUb * m[0] + kChromaAdd) >> kOutShift);
    uv[x + 1] = uint8_t((kVr * m[2] + kVg * m[1] + kVb * m[0] + kChromaAdd) >> kOutShift);
  }
}
#endif

}  // namespace

Nv12Scaler::Nv12Scaler(uint32_t src_width, uint32_t src_height, uint32_t dst_width, uint32_t dst_height,
                       Instructions instructions)
    : src_width_(std::max(src_width, 1u)), src_height_(std::max(src_height, 1u)), dst_width_(std::max(dst_width, 2u)),
      dst_height_(std::max(dst_height, 2u)), rows_(make_axis(src_height_, dst_height_, 1)),
      columns_(make_axis(src_width_, dst_width_, 8)), mid_stride_(size_t(src_width_) + columns_.taps + 8) {
#if defined(VARO_SCALER_AVX2)
  avx2_ = instructions == Instructions::widest && have_avx2();
#else
  (void)instructions;
#endif
  // The pass across by pixels takes two taps a step, as many steps as the widest filter needs.
  uint32_t reach = 1;
  for (uint32_t x = 0; x < dst_width_; ++x)
    for (uint32_t k = 0; k < columns_.taps; ++k)
      if (columns_.weights[size_t(x) * columns_.taps + k] != 0) reach = std::max(reach, k + 1);
  steps_ = (reach + 1) / 2;
  pixel_stride_ = 4 * (size_t(src_width_) + std::max<size_t>(2 * steps_, columns_.taps) + 8);
  pair_weights_.assign(size_t(dst_width_ / 2) * steps_ * 16, 0);
  for (uint32_t x = 0; x + 1 < dst_width_; x += 2)
    for (uint32_t m = 0; m < steps_; ++m)
      for (uint32_t half = 0; half < 2; ++half) {
        const int16_t* w = columns_.weights.data() + size_t(x + half) * columns_.taps + 2 * m;
        int16_t* to = pair_weights_.data() + (size_t(x / 2) * steps_ + m) * 16 + 8 * half;
        for (int c = 0; c < 4; ++c) {
          to[2 * c] = w[0];
          to[2 * c + 1] = 2 * m + 1 < columns_.taps ? w[1] : int16_t(0);
        }
      }
}

uint32_t Nv12Scaler::source_rows(const uint8_t* src, size_t stride, uint32_t y, const uint8_t** rows,
                                 uint16_t* weights) const {
  const int16_t* w = rows_.weights.data() + size_t(y) * rows_.taps;
  uint32_t n = 0;
  for (uint32_t k = 0; k < rows_.taps; ++k) {
    if (w[k] == 0) continue;
    rows[n] = src + size_t(rows_.first[y] + k) * stride;
    weights[n++] = uint16_t(w[k]);
  }
  return n;
}

void Nv12Scaler::convert_pairs(const uint8_t* src, size_t stride, uint8_t* luma_out, uint8_t* chroma_out,
                               uint32_t first, uint32_t count) const {
  std::vector<const uint8_t*> rows(rows_.taps);
  std::vector<uint16_t> weights(rows_.taps);
  const size_t w = dst_width_;
  const uint32_t end = std::min(first + count, row_pairs());
#if defined(VARO_SCALER_AVX2)
  if (avx2_) {
    // Output rows y and y + 1 as pixels of four 16-bit values (B, G, R, A), 6 bits of fraction.
    std::vector<int16_t> mid(2 * pixel_stride_, 0), top(4 * w), bottom(4 * w);
    int16_t* const mids[2] = {mid.data(), mid.data() + pixel_stride_};
    for (uint32_t pair = first; pair < end; ++pair) {
      const uint32_t y = 2 * pair;
      const bool two = y + 1 < dst_height_;  // an odd picture's last row has no chroma row of its own
      for (uint32_t i = 0; i < (two ? 2u : 1u); ++i) {
        const uint32_t n = source_rows(src, stride, y + i, rows.data(), weights.data());
        // The source row the next pair reads first, on its way into the cache meanwhile.
        const uint32_t next = std::min(y + i + 2, dst_height_ - 1);
        const uint32_t ahead = std::min(rows_.first[next] + rows_.taps - 1, src_height_ - 1);
        filter_rows_avx2(rows.data(), weights.data(), n, src_width_, mids[i], src + size_t(ahead) * stride);
      }
      const int16_t* in[2] = {mids[0], two ? mids[1] : nullptr};
      int16_t* out[2] = {top.data(), bottom.data()};
      filter_columns_avx2(columns_, pair_weights_.data(), steps_, dst_width_, in, out);
      uint8_t* y0 = luma_out + size_t(y) * w;
      luma_row_avx2(top.data(), dst_width_, y0);
      if (!two) continue;
      luma_row_avx2(bottom.data(), dst_width_, y0 + w);
      chroma_row_avx2(top.data(), bottom.data(), dst_width_, chroma_out + size_t(pair) * w);
    }
    return;
  }
#endif
  // Output row y as three planes of dst_width values (R, G, B), 6 bits of fraction; `mid` holds
  // three planes of mid_stride_ values whose padding is zero.
  std::vector<int16_t> mid(3 * mid_stride_, 0);
  std::vector<int16_t> top(3 * w), bottom(3 * w);
  auto scale_row = [&](uint32_t y, int16_t* rgb) {
    const uint32_t n = source_rows(src, stride, y, rows.data(), weights.data());
    int16_t* b = mid.data();
    int16_t* g = b + mid_stride_;
    int16_t* r = g + mid_stride_;
    filter_rows(rows.data(), weights.data(), n, src_width_, b, g, r);
    const int16_t* planes[3] = {r, g, b};
    int16_t* out[3] = {rgb, rgb + w, rgb + 2 * w};
    filter_columns(columns_, dst_width_, planes, out);
  };
  for (uint32_t pair = first; pair < end; ++pair) {
    const uint32_t y = 2 * pair;
    const bool two = y + 1 < dst_height_;
    scale_row(y, top.data());
    if (two) scale_row(y + 1, bottom.data());
    const int16_t* upper[3] = {top.data(), top.data() + w, top.data() + 2 * w};
    const int16_t* lower[3] = {bottom.data(), bottom.data() + w, bottom.data() + 2 * w};
    uint8_t* y0 = luma_out + size_t(y) * w;
    luma_row(upper[0], upper[1], upper[2], dst_width_, y0);
    if (!two) continue;
    luma_row(lower[0], lower[1], lower[2], dst_width_, y0 + w);
    chroma_row(upper, lower, dst_width_, chroma_out + size_t(pair) * w);
  }
}

}  // namespace varopane::host
