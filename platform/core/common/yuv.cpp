// NV12 to RGBA on the processor (see platform/yuv.h): SSE2 eight pixels at a time, the rest and
// the P010 rows one pair at a time, every byte the same either way.
#include "platform/core/yuv.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varoplatform {
namespace {

// Pixels [from, to) of one row; each sample is (1 << Shift) bytes and its last byte counts.
template <uint32_t Shift>
void row_scalar(const uint8_t* yrow, const uint8_t* crow, uint32_t from, uint32_t to, uint8_t* out) {
  constexpr size_t step = size_t(1) << Shift;
  auto put = [](uint8_t* px, int32_t y, int32_t red_uv, int32_t green_uv, int32_t blue_uv) {
    int32_t d = 1192 * y - 19072;
    px[0] = uint8_t(std::clamp((d + red_uv) >> 10, 0, 255));
    px[1] = uint8_t(std::clamp((d + green_uv) >> 10, 0, 255));
    px[2] = uint8_t(std::clamp((d + blue_uv) >> 10, 0, 255));
    px[3] = 255;
  };
  // Each pair of pixels shares one U and V, so their terms are worked out once a pair.
  for (uint32_t x = from; x < to; x += 2) {
    int32_t u = crow[size_t(x) * step + Shift] - 128;
    int32_t v = crow[size_t(x + 1) * step + Shift] - 128;
    int32_t red_uv = 1836 * v, green_uv = -546 * v - 218 * u, blue_uv = 2163 * u;
    put(out + 4 * size_t(x), yrow[size_t(x) * step + Shift], red_uv, green_uv, blue_uv);
    if (x + 1 < to) put(out + 4 * size_t(x + 1), yrow[size_t(x + 1) * step + Shift], red_uv, green_uv, blue_uv);
  }
}

}  // namespace

bool planes_fit(const YuvPlanes& p) {
  if (p.width == 0 || p.height == 0) return false;
  // An odd width still has the V of its last chroma pair, one column past the picture.
  const uint64_t pair_width = uint64_t(p.width) + (p.width & 1);
  const uint64_t stride = p.stride;
  const uint64_t chroma_rows = (uint64_t(p.height) + 1) / 2;
  return pair_width <= stride && stride * p.height <= p.chroma_offset &&
         p.chroma_offset + stride * chroma_rows <= p.bytes.size();
}

void yuv16_row_to_rgba(const uint8_t* yrow, const uint8_t* crow, uint32_t width, uint8_t* out) {
  row_scalar<1>(yrow, crow, 0, width, out);
}

// The scalar sums regrouped (the constants folded in), in 32-bit lanes; the arithmetic shift
// and the saturating packs give the scalar floor and clamp.
void yuv_row_to_rgba(const uint8_t* yrow, const uint8_t* crow, uint32_t width, uint8_t* out) {
  uint32_t x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i luma_k = _mm_set1_epi16(1192);
  const __m128i red_k = _mm_set_epi16(1836, 0, 1836, 0, 1836, 0, 1836, 0);  // V, U
  const __m128i green_k = _mm_set_epi16(-546, -218, -546, -218, -546, -218, -546, -218);
  const __m128i blue_k = _mm_set_epi16(0, 2163, 0, 2163, 0, 2163, 0, 2163);
  const __m128i red_c = _mm_set1_epi32(-19072 - 1836 * 128);
  const __m128i green_c = _mm_set1_epi32(-19072 + 546 * 128 + 218 * 128);
  const __m128i blue_c = _mm_set1_epi32(-19072 - 2163 * 128);
  const __m128i alpha = _mm_set1_epi8(char(0xFF));
  for (; x + 8 <= width; x += 8) {
    __m128i y16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(yrow + x)), zero);
    __m128i lo = _mm_mullo_epi16(y16, luma_k), hi = _mm_mulhi_epi16(y16, luma_k);
    __m128i y_a = _mm_unpacklo_epi16(lo, hi), y_b = _mm_unpackhi_epi16(lo, hi);  // pixels 0-3, 4-7
    __m128i uv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(crow + x)), zero);
    auto channel = [&](__m128i k, __m128i c) {
      __m128i pair = _mm_add_epi32(_mm_madd_epi16(uv, k), c);  // one term for each pair
      __m128i a = _mm_srai_epi32(_mm_add_epi32(y_a, _mm_unpacklo_epi32(pair, pair)), 10);
      __m128i b = _mm_srai_epi32(_mm_add_epi32(y_b, _mm_unpackhi_epi32(pair, pair)), 10);
      __m128i w = _mm_packs_epi32(a, b);
      return _mm_packus_epi16(w, w);  // low 8 bytes: the channel of pixels 0-7
    };
    __m128i r = channel(red_k, red_c), g = channel(green_k, green_c), b = channel(blue_k, blue_c);
    __m128i rg = _mm_unpacklo_epi8(r, g), ba = _mm_unpacklo_epi8(b, alpha);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * size_t(x)), _mm_unpacklo_epi16(rg, ba));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * size_t(x) + 16), _mm_unpackhi_epi16(rg, ba));
  }
#endif
  row_scalar<0>(yrow, crow, x, width, out);
}

std::optional<std::vector<uint8_t>> yuv_to_rgba(const YuvPlanes& p) {
  if (!planes_fit(p)) return std::nullopt;
  std::vector<uint8_t> rgba(size_t(p.width) * p.height * 4);
  const uint8_t* chroma = p.bytes.data() + p.chroma_offset;
  for (uint32_t r = 0; r < p.height; ++r)
    yuv_row_to_rgba(p.bytes.data() + size_t(r) * p.stride, chroma + size_t(r / 2) * p.stride, p.width,
                    rgba.data() + size_t(r) * p.width * 4);
  return rgba;
}

}  // namespace varoplatform
