// Picture conversion for the decoder: NV12 and P010 output samples into 8-bit RGBA (SSE2 rows,
// HDR10 tone-mapped, both shared among the row team), or the raw P010 planes for the HDR window.
#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "base/row_workers.h"
#include "client/picture/decoder.h"

namespace varopane::client::decoder {
namespace {

uint64_t needed_bytes(uint32_t stride, uint32_t out_height) { return uint64_t(stride) * out_height * 3 / 2; }

// The chroma row of the last picture row must lie inside the sample too; with an odd output
// height the chroma plane's rounded-down size would not cover it.
bool chroma_fits(const DecoderState& s, size_t length) {
  if (s.height == 0) return true;
  uint64_t end = uint64_t(s.out_height) * s.stride + (uint64_t(s.height - 1) / 2 + 1) * s.stride;
  return end <= length;
}

// An odd width still reads the V of its last chroma pair, one column past the picture.
uint64_t pair_width(uint32_t width) { return uint64_t(width) + (width & 1); }

varo::Error does_not_fit(size_t length, uint32_t stride, uint32_t out_height, const char* suffix) {
  return varo::Error(fmt::format("a picture of {} bytes does not fit {}x{}{}", length, stride, out_height, suffix));
}

// One output row of the 8-bit conversion for pixels [from, to): Y at x, U and V of the pair
// x belongs to; P010 (Shift 1) reads the high byte of each word. Exact integer arithmetic:
// D = 1192 Y - 19072, then (D + term) >> 10, clamped.
template <uint32_t Shift>
void nv12_row_scalar(const uint8_t* yrow, const uint8_t* crow, uint32_t from, uint32_t to, uint8_t* out) {
  constexpr size_t step = size_t(1) << Shift;
  auto put = [](uint8_t* px, int32_t y, int32_t red_uv, int32_t green_uv, int32_t blue_uv) {
    int32_t d = 1192 * y - 19072;
    px[0] = uint8_t(std::clamp((d + red_uv) >> 10, 0, 255));
    px[1] = uint8_t(std::clamp((d + green_uv) >> 10, 0, 255));
    px[2] = uint8_t(std::clamp((d + blue_uv) >> 10, 0, 255));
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

// The same row eight pixels at a time. The sums are the scalar ones regrouped (the constants
// folded in), in 32-bit lanes; the arithmetic shift and the saturating packs give the scalar
// floor and clamp, so every byte equals the scalar result.
void nv12_row(const uint8_t* yrow, const uint8_t* crow, uint32_t width, uint8_t* out) {
  uint32_t x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i luma_k = _mm_set1_epi16(1192);
  const __m128i red_k = _mm_set_epi16(1836, 0, 1836, 0, 1836, 0, 1836, 0);        // V, U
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
  nv12_row_scalar<0>(yrow, crow, x, width, out);
}

}  // namespace

ToneTables make_tone_tables() {
  ToneTables t;
  t.pq.resize(4096);
  for (int n = 0; n < 4096; ++n) {
    double v = std::min(1.0, double(n) / 4095.0);
    double p = std::pow(v, 0.012683313515655966);
    double l = std::pow(std::max(p - 0.8359375, 0.0) / (18.8515625 - 18.6875 * p), 6.277394636015326);
    t.pq[size_t(n)] = float(l * 10000.0 / 203.0);
  }
  t.curve.resize(8976);
  const float knee = 0.8f;
  const float room = 1.0f - knee;
  for (int i = 0; i < 8975; ++i) {
    float x = i <= 8191 ? float(i) / 8191.0f : float(i - 8191) * 0.0625f + 1.0f;
    float y = x <= knee ? x : knee + room * (1.0f - std::exp((x - knee) / -room));
    double yd = y;
    double v = yd <= 0.0031308 ? 12.92 * yd : 1.055 * std::pow(yd, 1.0 / 2.4) - 0.055;
    double out = std::round(v * 255.0);
    t.curve[size_t(i)] = uint8_t(std::clamp(out, 0.0, 255.0));
  }
  t.curve[8975] = 255;
  return t;
}

uint8_t tone_curve(const ToneTables& tables, float light) {
  size_t index;
  if (light <= 1.0f) {
    index = size_t(std::max(light, 0.0f) * 8191.0f);
  } else {
    index = size_t((std::min(light, 50.0f) - 1.0f) * 16.0f) + 8191;
  }
  return tables.curve[std::min<size_t>(index, 8975)];
}

varo::Result<std::vector<uint8_t>> convert_nv12_rows(const DecoderState& s, std::span<const uint8_t> sample) {
  const uint32_t shift = s.is_p010 ? 1 : 0;
  if (needed_bytes(s.stride, s.out_height) > sample.size() || s.out_height < s.height ||
      (pair_width(s.width) << shift) > s.stride || !chroma_fits(s, sample.size()))
    return varo::fail(does_not_fit(sample.size(), s.stride, s.out_height, ""));
  std::vector<uint8_t> rgba(size_t(s.width) * s.height * 4, 255);
  const uint8_t* luma = sample.data();
  const uint8_t* chroma = sample.data() + size_t(s.stride) * s.out_height;
  auto band = [&](uint32_t first, uint32_t rows) {
    for (uint32_t r = first; r < first + rows; ++r) {
      const uint8_t* yrow = luma + size_t(r) * s.stride;
      const uint8_t* crow = chroma + size_t(r / 2) * s.stride;
      uint8_t* out = rgba.data() + size_t(r) * s.width * 4;
      if (shift) nv12_row_scalar<1>(yrow, crow, 0, s.width, out);
      else nv12_row(yrow, crow, s.width, out);
    }
  };
  if (!s.workers || s.height < 64) {
    band(0, s.height);
    return rgba;
  }
  // Twice as many bands as threads, so a thread that starts late leaves less to wait for.
  s.workers->run_bands(s.height, rows_per_chunk(s.height, 2 * s.workers->width()), band);
  return rgba;
}

void convert_p010_rows(uint32_t first_row, uint32_t rows, uint32_t width, std::span<const uint8_t> luma,
                       std::span<const uint8_t> chroma, uint32_t stride, const ToneTables& t,
                       std::span<uint8_t> rgba) {
  auto word = [](const uint8_t* p) { return float(uint16_t(p[0] | (p[1] << 8)) >> 6); };
  auto pq = [&](float v) { return t.pq[size_t(std::clamp(v, 0.0f, 1.0f) * 4095.0f)]; };
  for (uint32_t i = 0; i < rows; ++i) {
    uint32_t r = first_row + i;
    const uint8_t* yrow = luma.data() + size_t(r) * stride;
    const uint8_t* crow = chroma.data() + size_t(r / 2) * stride;
    uint8_t* out = rgba.data() + size_t(i) * width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      float y = word(yrow + 2 * size_t(x));
      float u = word(crow + 4 * size_t(x / 2));
      float v = word(crow + 4 * size_t(x / 2) + 2);
      float yn, cb, cr;
      if (t.full_range) {
        yn = y / 1023.0f;
        cb = (u - 512.0f) / 1023.0f;
        cr = (v - 512.0f) / 1023.0f;
      } else {
        yn = (y - 64.0f) / 876.0f;
        cb = (u - 512.0f) / 896.0f;
        cr = (v - 512.0f) / 896.0f;
      }
      float r2 = pq(yn + 1.4746f * cr);
      float g2 = pq(yn - 0.16455f * cb - 0.57135f * cr);
      float b2 = pq(yn + 1.8814f * cb);
      float red = 1.6605f * r2 - 0.5876f * g2 - 0.0728f * b2;
      float green = -0.1246f * r2 + 1.1329f * g2 - 0.0083f * b2;
      float blue = -0.0182f * r2 - 0.1006f * g2 + 1.1187f * b2;
      out[4 * x] = tone_curve(t, red);
      out[4 * x + 1] = tone_curve(t, green);
      out[4 * x + 2] = tone_curve(t, blue);
    }
  }
}

std::shared_ptr<varo::RowWorkers> make_row_workers() {
  return std::make_shared<varo::RowWorkers>("varopane-rows", varo::RowWorkers::helpers_for_machine(7));
}

uint32_t rows_per_chunk(uint32_t height, uint32_t workers) {
  uint32_t rows = (height + workers - 1) / workers;
  rows += rows & 1;
  return std::max(rows, 2u);
}

void run_row_workers(const DecoderState& s, std::span<const uint8_t> sample, std::span<uint8_t> rgba) {
  // The state's team when it has one (its width is the hardware threads, at most 8), else the
  // same chunks one after another on this thread.
  uint32_t workers = s.workers ? s.workers->width() : std::min(varo::RowWorkers::helpers_for_machine(7) + 1, 8u);
  uint32_t rows = rows_per_chunk(s.height, workers);
  auto luma = sample.first(size_t(s.stride) * s.out_height);
  auto chroma = sample.subspan(size_t(s.stride) * s.out_height);
  auto chunk = [&](uint32_t index) {
    uint32_t first = index * rows;
    uint32_t count = std::min(rows, s.height - first);
    auto out = rgba.subspan(size_t(first) * s.width * 4, size_t(count) * s.width * 4);
    convert_p010_rows(first, count, s.width, luma, chroma, s.stride, *s.tables, out);
  };
  uint32_t chunks = (s.height + rows - 1) / rows;
  if (s.workers) {
    s.workers->run(chunks, chunk);  // every chunk has ended when this returns
  } else {
    for (uint32_t i = 0; i < chunks; ++i) chunk(i);
  }
}

varo::Result<std::vector<uint8_t>> convert_picture(DecoderState& s, std::span<const uint8_t> sample) {
  if (!s.tables) s.tables = std::make_unique<ToneTables>(make_tone_tables());
  if (!s.workers) s.workers = make_row_workers();
  s.tables->full_range = s.full_range;
  if (s.out_height < s.height || pair_width(s.width) * 2 > s.stride || needed_bytes(s.stride, s.out_height) > sample.size() ||
      !chroma_fits(s, sample.size()))
    return varo::fail(does_not_fit(sample.size(), s.stride, s.out_height, " P010"));
  std::vector<uint8_t> rgba(size_t(s.width) * s.height * 4, 255);
  run_row_workers(s, sample, rgba);
  return rgba;
}

varo::Result<P010Picture> read_output(const DecoderState& s, std::span<const uint8_t> sample) {
  uint64_t size = needed_bytes(s.stride, s.out_height);
  if (sample.size() < size) return varo::fail(does_not_fit(sample.size(), s.stride, s.out_height, " P010"));
  P010Picture p;
  p.data.assign(sample.begin(), sample.begin() + std::ptrdiff_t(size));
  p.stride = s.stride;
  p.width = s.out_width;
  p.height = s.out_height;
  p.full_range = s.full_range;
  return p;
}

}  // namespace varopane::client::decoder
