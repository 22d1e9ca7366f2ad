// The desktop copy and its conversion into pictures of the stream's size: BGRA into NV12 with
// BT.709 studio levels (by our own SSE2 arithmetic, scaled or not, its rows shared among the
// copy's team), and HDR into P010 with PQ and BT.2020 by our own arithmetic; the part of the
// desktop that a region asks for fills the whole picture.
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/heap.h"
#include "base/row_workers.h"
#include "bt709.h"
#include "host/picture/duplication.h"
#include "host/picture/scaler.h"

namespace varopane::host {

using varoplatform::DesktopFormat;

namespace {

int32_t round_half_away(double v) { return int32_t(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

double elapsed_ms(varo::Clock& clock, varo::Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(clock.now() - since).count();
}

float half_to_float(uint16_t h) {
  uint32_t sign = uint32_t(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ff;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while (!(mant & 0x400));
      bits = sign | uint32_t(127 - 15 - e) << 23 | (mant & 0x3ff) << 13;
    }
  } else if (exp == 31) {
    bits = sign | 0x7f800000 | mant << 13;
  } else {
    bits = sign | (exp - 15 + 127) << 23 | mant << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Linear light (1.0 = 80 nits, the desktop's reference white) to the PQ signal.
double pq_from_linear(double v) {
  constexpr double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  double l = std::clamp(v * 80.0 / 10000.0, 0.0, 1.0);
  double p = std::pow(l, m1);
  return std::pow((c1 + c2 * p) / (1 + c3 * p), m2);
}

// Luma takes each pixel; chroma takes the sum of a 2x2 block, so its shift is two bits more.
using namespace bt709;
constexpr int32_t kLumaAdd = (16 << kShift) + (1 << (kShift - 1));
constexpr int32_t kChromaAdd = (128 << (kShift + 2)) + (1 << (kShift + 1));

inline uint8_t luma_of(const uint8_t* p) {
  return uint8_t((kYr * p[2] + kYg * p[1] + kYb * p[0] + kLumaAdd) >> kShift);
}

// The chroma pair of the 2x2 block whose top left pixel is `t` (and `b` below it).
inline void chroma_of(const uint8_t* t, const uint8_t* b, uint8_t* uv) {
  const int32_t bs = t[0] + t[4] + b[0] + b[4], gs = t[1] + t[5] + b[1] + b[5], rs = t[2] + t[6] + b[2] + b[6];
  uv[0] = uint8_t((kUr * rs + kUg * gs + kUb * bs + kChromaAdd) >> (kShift + 2));
  uv[1] = uint8_t((kVr * rs + kVg * gs + kVb * bs + kChromaAdd) >> (kShift + 2));
}

#if defined(__SSE2__)
// Sums each pixel's two products of a _mm_madd_epi16 pair: [p0, p1, p2, p3] of lo and hi.
inline __m128i pair_sums(__m128i lo, __m128i hi) {
  const __m128 l = _mm_castsi128_ps(lo), h = _mm_castsi128_ps(hi);
  return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Luma of 4 pixels as 32-bit lanes, before the shift.
inline __m128i luma4(__m128i px, __m128i coef, __m128i zero) {
  return pair_sums(_mm_madd_epi16(_mm_unpacklo_epi8(px, zero), coef), _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), coef));
}

// 16 luma bytes of one row's 16 pixels.
inline void luma16(const uint8_t* p, uint8_t* out, __m128i coef, __m128i add, __m128i zero) {
  __m128i y[4];
  for (int i = 0; i < 4; ++i) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    y[i] = _mm_srai_epi32(_mm_add_epi32(luma4(px, coef, zero), add), kShift);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_packus_epi16(_mm_packs_epi32(y[0], y[1]), _mm_packs_epi32(y[2], y[3])));
}

// Chroma of the two 2x2 blocks of 4 pixels across two rows: [U0, V0, U1, V1] before the shift.
inline __m128i chroma2(__m128i top, __m128i bottom, __m128i ucoef, __m128i vcoef, __m128i zero) {
  const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(top, zero), _mm_unpacklo_epi8(bottom, zero));
  const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(top, zero), _mm_unpackhi_epi8(bottom, zero));
  const __m128i blocks = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
  const __m128i uv = pair_sums(_mm_madd_epi16(blocks, ucoef), _mm_madd_epi16(blocks, vcoef));  // U0 U1 V0 V1
  return _mm_shuffle_epi32(uv, _MM_SHUFFLE(3, 1, 2, 0));
}
#endif

// Rows [2 * first, 2 * (first + pairs)) of a BGRA picture of even width into NV12 of the same
// size: each luma sample from its pixel, each chroma pair from the mean of its 2x2 block.
void bgra_to_nv12_rows(const uint8_t* src, size_t stride, uint32_t width, uint8_t* luma, uint8_t* chroma,
                       uint32_t first, uint32_t pairs) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i ycoef = _mm_setr_epi16(kYb, kYg, kYr, 0, kYb, kYg, kYr, 0);
  const __m128i ucoef = _mm_setr_epi16(kUb, kUg, kUr, 0, kUb, kUg, kUr, 0);
  const __m128i vcoef = _mm_setr_epi16(kVb, kVg, kVr, 0, kVb, kVg, kVr, 0);
  const __m128i yadd = _mm_set1_epi32(kLumaAdd), cadd = _mm_set1_epi32(kChromaAdd);
#endif
  for (uint32_t pair = first; pair < first + pairs; ++pair) {
    const uint8_t* top = src + size_t(2 * pair) * stride;
    const uint8_t* bottom = top + stride;
    uint8_t* y0 = luma + size_t(2 * pair) * width;
    uint8_t* y1 = y0 + width;
    uint8_t* uv = chroma + size_t(pair) * width;
    uint32_t x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= width; x += 16) {
      luma16(top + 4 * x, y0 + x, ycoef, yadd, zero);
      luma16(bottom + 4 * x, y1 + x, ycoef, yadd, zero);
      __m128i c[4];
      for (int i = 0; i < 4; ++i) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 4 * x + 16 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 4 * x + 16 * i));
        c[i] = _mm_srai_epi32(_mm_add_epi32(chroma2(t, b, ucoef, vcoef, zero), cadd), kShift + 2);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x),
                       _mm_packus_epi16(_mm_packs_epi32(c[0], c[1]), _mm_packs_epi32(c[2], c[3])));
    }
#endif
    for (; x < width; x += 2) {
      y0[x] = luma_of(top + 4 * x);
      y0[x + 1] = luma_of(top + 4 * x + 4);
      y1[x] = luma_of(bottom + 4 * x);
      y1[x + 1] = luma_of(bottom + 4 * x + 4);
      chroma_of(top + 4 * x, bottom + 4 * x, uv + x);
    }
  }
}

// Runs body(first, count) over the rows [0, rows): in bands on `team`, twice as many as it has
// threads (a thread that starts late leaves less to wait for), or all at once on this thread
// without a team.
void run_in_bands(varo::RowWorkers* team, uint32_t rows, const std::function<void(uint32_t, uint32_t)>& body) {
  if (!team) {
    body(0, rows);
    return;
  }
  const uint32_t bands = 2 * team->width();
  team->run_bands(rows, (rows + bands - 1) / bands, body);
}

}  // namespace

class Converter {
 public:
  Converter(uint32_t in_width, uint32_t in_height, DesktopFormat format, uint32_t out_width, uint32_t out_height,
            bool hdr)
      : in_width(in_width), in_height(in_height), format(format), out_width_(out_width), out_height_(out_height),
        hdr_(hdr) {}
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  const uint32_t in_width;
  const uint32_t in_height;
  const DesktopFormat format;

  size_t out_bytes() const { return varoplatform::picture_bytes(picture_format(hdr_), out_width_, out_height_); }

  // `rows`, when given, shares a picture converted one to one among its threads.
  varo::Status convert(const DesktopCopy& copy, const capture::SourceRect& r, uint8_t* out, varo::RowWorkers* rows) {
    if (hdr_) return convert_hdr(copy, r, out);
    int sw = r.right - r.left, sh = r.bottom - r.top;
    size_t stride = size_t(copy.width) * 4;
    if (uint32_t(sw) == out_width_ && uint32_t(sh) == out_height_ && sw % 2 == 0 && sh % 2 == 0) {
      // Nothing to scale: our own arithmetic, which runs several times faster than the
      // library's general path for the same size.
      const uint8_t* from = copy.bytes.data() + size_t(r.top) * stride + size_t(r.left) * 4;
      uint8_t* chroma = out + size_t(out_width_) * out_height_;
      auto band = [&](uint32_t first, uint32_t pairs) {
        bgra_to_nv12_rows(from, stride, out_width_, out, chroma, first, pairs);
      };
      run_in_bands(rows, out_height_ / 2, band);
      return varo::ok();
    }
    // Scaled: our own filter, in bands on the team like the unscaled path. (libswscale's own
    // threads left a seam at each of their slices' first pixel, and took 2-8 ms a 1080p
    // desktop on eight of them where this takes about one on four: see bench_convert.)
    if (!scaler_ || scaler_->src_width() != uint32_t(sw) || scaler_->src_height() != uint32_t(sh))
      scaler_.emplace(uint32_t(sw), uint32_t(sh), out_width_, out_height_);
    const uint8_t* from = copy.bytes.data() + size_t(r.top) * stride + size_t(r.left) * 4;
    uint8_t* chroma = out + size_t(out_width_) * out_height_;
    const Nv12Scaler& scaler = *scaler_;
    run_in_bands(rows, scaler.row_pairs(), [&](uint32_t first, uint32_t pairs) {
      scaler.convert_pairs(from, stride, out, chroma, first, pairs);
    });
    return varo::ok();
  }

 private:
  // Linear BT.2020 light of the copy's pixel at (x, y).
  std::array<double, 3> linear2020(const DesktopCopy& copy, uint32_t x, uint32_t y) const {
    double r, g, b;
    if (copy.format == DesktopFormat::rgba16f) {
      const uint8_t* p = copy.bytes.data() + (size_t(y) * copy.width + x) * 8;
      uint16_t h[3];
      std::memcpy(h, p, 6);
      r = half_to_float(h[0]);
      g = half_to_float(h[1]);
      b = half_to_float(h[2]);
    } else {
      const uint8_t* p = copy.bytes.data() + (size_t(y) * copy.width + x) * 4;
      r = gamma_[p[2]];
      g = gamma_[p[1]];
      b = gamma_[p[0]];
    }
    return {0.6274 * r + 0.3293 * g + 0.0433 * b, 0.0691 * r + 0.9195 * g + 0.0114 * b,
            0.0164 * r + 0.0880 * g + 0.8956 * b};
  }

  varo::Status convert_hdr(const DesktopCopy& copy, const capture::SourceRect& r, uint8_t* out) {
    if (copy.format == DesktopFormat::bgra8 && !gamma_ready_) {
      for (int i = 0; i < 256; ++i) gamma_[i] = std::pow(i / 255.0, 2.2);
      gamma_ready_ = true;
    }
    uint32_t W = out_width_, H = out_height_;
    uint32_t rw = uint32_t(r.right - r.left), rh = uint32_t(r.bottom - r.top);
    auto put = [](uint8_t* p, int v) {
      uint16_t s = uint16_t(std::clamp(v, 0, 1023) << 6);
      p[0] = uint8_t(s);
      p[1] = uint8_t(s >> 8);
    };
    uint8_t* chroma = out + size_t(W) * H * 2;
    for (uint32_t cy = 0; cy < H / 2; ++cy) {
      for (uint32_t cx = 0; cx < W / 2; ++cx) {
        double sum[3] = {0, 0, 0};
        for (uint32_t k = 0; k < 4; ++k) {
          uint32_t ox = 2 * cx + (k & 1), oy = 2 * cy + (k >> 1);
          uint32_t sx = uint32_t(r.left) + uint32_t((uint64_t(ox) * rw + rw / 2) / W);
          uint32_t sy = uint32_t(r.top) + uint32_t((uint64_t(oy) * rh + rh / 2) / H);
          auto lin = linear2020(copy, std::min(sx, copy.width - 1), std::min(sy, copy.height - 1));
          double rp = pq_from_linear(lin[0]), gp = pq_from_linear(lin[1]), bp = pq_from_linear(lin[2]);
          double y = 0.2627 * rp + 0.6780 * gp + 0.0593 * bp;
          put(out + (size_t(oy) * W + ox) * 2, round_half_away(64 + 876 * y));
          sum[0] += rp;
          sum[1] += gp;
          sum[2] += bp;
        }
        double rp = sum[0] / 4, gp = sum[1] / 4, bp = sum[2] / 4;
        double y = 0.2627 * rp + 0.6780 * gp + 0.0593 * bp;
        double cb = (bp - y) / 1.8814, cr = (rp - y) / 1.4746;
        uint8_t* c = chroma + (size_t(cy) * W + 2 * cx) * 2;
        put(c, round_half_away(512 + 896 * cb));
        put(c + 2, round_half_away(512 + 896 * cr));
      }
    }
    return varo::ok();
  }

  uint32_t out_width_;
  uint32_t out_height_;
  bool hdr_;
  std::optional<Nv12Scaler> scaler_;  // for the source rectangle's size
  std::array<double, 256> gamma_{};
  bool gamma_ready_ = false;
};

DuplicationState::DuplicationState() = default;
DuplicationState::~DuplicationState() = default;
DuplicationState::DuplicationState(DuplicationState&&) noexcept = default;
DuplicationState& DuplicationState::operator=(DuplicationState&&) noexcept = default;

namespace capture {

SourceRect source_rect(uint32_t width, uint32_t height, const std::optional<varoproto::Region>& region) {
  int64_t W = std::max<uint32_t>(width, 2), H = std::max<uint32_t>(height, 2);
  if (!region) return {0, 0, int32_t(W), int32_t(H)};
  auto clamp = [](int64_t v, int64_t lo, int64_t hi) { return std::min(hi, std::max(lo, v)); };
  auto scaled = [](double f, int64_t n) {
    double v = f * double(n);
    // Far outside any picture; keeps the rounding in range.
    v = std::clamp(v, -1e12, 1e12);
    return int64_t(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5));
  };
  const auto& g = *region;
  int64_t left = clamp(scaled(g.x, W), 0, W - 2);
  int64_t top = clamp(scaled(g.y, H), 0, H - 2);
  int64_t right = clamp(scaled(g.x + g.width, W), left + 2, W);
  int64_t bottom = clamp(scaled(g.y + g.height, H), top + 2, H);
  return {int32_t(left), int32_t(top), int32_t(right), int32_t(bottom)};
}

varo::Status prepare_conversion(DuplicationState& state, uint32_t width, uint32_t height, DesktopFormat format) {
  if (state.desktop_copy && state.processor && state.desktop_copy->width == width &&
      state.desktop_copy->height == height && state.desktop_copy->format == format)
    return varo::ok();
  if (width == 0 || height == 0) return varo::fail("the desktop image has no area");
  if (format == DesktopFormat::rgba16f && !state.hdr)
    return varo::fail("a desktop in 16-bit floats needs an HDR stream");
  // Each picture is megabytes, made afresh for each conversion and freed by the encoder.
  varo::keep_large_blocks_mapped();
  auto processor = std::make_unique<Converter>(width, height, format, state.width, state.height, state.hdr);
  DesktopCopy copy;
  copy.width = width;
  copy.height = height;
  copy.format = format;
  copy.bytes.resize(size_t(width) * height * varoplatform::desktop_pixel_bytes(format));
  // Both are replaced together, and only here, so the copy and the conversion always agree on
  // the size; the pool goes with the old size (the encoder keeps what it still holds).
  state.desktop_copy = std::move(copy);
  state.processor = std::move(processor);
  state.pool.clear();
  return varo::ok();
}

namespace {

// The team that shares the rows of a desktop copy or a picture of `bytes` bytes of BGRA (made on
// first use), or none below 1280x720: one thread moves some 4 GB a second, so a 1080p desktop's
// copy alone took 1.8 ms of its 16.7 ms frame, while a small one is done before a team wakes.
// A scaled picture has a team of its own, as wide as the machine allows up to eight: its filter
// costs some 3.5 ms of one thread's time at 1080p where the copy and the conversion at the
// desktop's own size are bound by memory and gain little past four.
varo::RowWorkers* picture_team(DuplicationState& state, size_t bytes, bool scaled = false) {
  if (bytes < size_t(1280) * 720 * 4) return nullptr;
  auto& team = scaled ? state.scale_rows : state.copy_rows;
  if (!team)
    team = std::make_unique<varo::RowWorkers>(scaled ? "varopane-scale" : "varopane-copy",
                                              varo::RowWorkers::helpers_for_machine(scaled ? 7 : 3));
  return team.get();
}

}  // namespace

varo::Status copy_desktop(DuplicationState& state, const varoplatform::DesktopImage& image) {
  auto& copy = state.desktop_copy;
  if (!copy || copy->width != image.width || copy->height != image.height || copy->format != image.format)
    return varo::fail("the desktop copy is not prepared for this image");
  size_t row = size_t(image.width) * varoplatform::desktop_pixel_bytes(image.format);
  if (image.stride < row || !image.data) return varo::fail("the desktop image has no pixels");
  auto rows = [&](uint32_t first, uint32_t count) {
    for (uint32_t y = first; y < first + count; ++y)
      std::memcpy(copy->bytes.data() + y * row, image.data + y * image.stride, row);
  };
  run_in_bands(picture_team(state, row * image.height), image.height, rows);
  return varo::ok();
}

varo::Result<std::variant<Converted, PoolFull>> convert_copy(DuplicationState& state,
                                                             const std::optional<varoproto::Region>& region) {
  auto& copy = state.desktop_copy;
  // A copy and a conversion of different sizes make no picture.
  if (!copy || !state.processor || state.processor->in_width != copy->width ||
      state.processor->in_height != copy->height || state.processor->format != copy->format)
    return varo::fail("no desktop image yet");
  varo::Clock& clock = *state.clock;

  std::shared_ptr<varoplatform::Texture> target;
  if (state.encoder_device) {
    for (auto& e : state.pool) {
      if (e.texture.use_count() <= e.baseline) {
        target = e.texture;
        break;
      }
    }
    if (!target) {
      if (state.pool.size() >= kPoolSize) return std::variant<Converted, PoolFull>(PoolFull{});
      varoplatform::TextureDesc desc{state.width, state.height, picture_format(state.hdr), false};
      auto made = gpu::create_texture(*state.encoder_device->device, desc);
      if (!made) return std::move(made).error().context("no processor output view");
      target = *made;
      state.pool.push_back(PoolEntry{target, 1});
    }
  }

  SourceRect r = source_rect(copy->width, copy->height, region);
  r.right = std::min<int32_t>(r.right, int32_t(copy->width));
  r.bottom = std::min<int32_t>(r.bottom, int32_t(copy->height));
  auto t = clock.now();
  std::vector<uint8_t> bytes(state.processor->out_bytes());
  // A scaled picture's work goes with the part of the desktop it reads as much as with its own size.
  const size_t source = size_t(r.right - r.left) * size_t(r.bottom - r.top);
  const bool scaled = r.right - r.left != int32_t(state.width) || r.bottom - r.top != int32_t(state.height);
  varo::RowWorkers* team = picture_team(state, std::max(size_t(state.width) * state.height, source) * 4, scaled);
  if (auto s = state.processor->convert(*copy, r, bytes.data(), team); !s) return std::move(s).error();
  Converted out;
  out.scale_ms = elapsed_ms(clock, t);
  if (target) {
    if (auto s = target->write(bytes); !s)
      return std::move(s).error().context("the video processor refused the frame");
    out.pixels = std::move(target);
  } else {
    out.pixels = std::move(bytes);
  }
  return std::variant<Converted, PoolFull>(std::move(out));
}

}  // namespace capture
}  // namespace varopane::host