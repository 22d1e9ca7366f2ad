// Picture conversion for the decoder: NV12 and P010 output samples into 8-bit RGBA (the
// platform's SSE2 rows on the decoder thread, HDR10 tone-mapped on threads of each picture's
// own), the NV12 planes for the window's shader, or the raw P010 planes for the HDR window.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "client/picture/decoder.h"
#include "platform/core/yuv.h"

namespace varopane::client::decoder {
namespace {

// Size of a whole luma plane plus its half-height chroma plane, padding rows included. Widening
// stride first keeps the product from wrapping in 32 bits; a 1920 stride with 1080 rows gives
// 3,110,400.
uint64_t needed_bytes(uint32_t stride, uint32_t out_height) { return uint64_t(stride) * out_height * 3 / 2; }

// The chroma row of the last picture row must lie inside the sample too; with an odd output
// height the chroma plane's rounded-down size would not cover it.
bool chroma_fits(const DecoderState& s, size_t length) {
  // Height 0 has no last row, and height - 1 below would wrap round.
  if (s.height == 0) return true;
  // With height and output height 5 and a stride of 8, the chroma needs (4 / 2 + 1) = 3 rows, so
  // the end is 40 + 24 = 64, while needed_bytes gives only 60.
  uint64_t end = uint64_t(s.out_height) * s.stride + (uint64_t(s.height - 1) / 2 + 1) * s.stride;
  return end <= length;
}

// An odd width still reads the V of its last chroma pair, one column past the picture.
uint64_t pair_width(uint32_t width) { return uint64_t(width) + (width & 1); }

// The size in the text is the stride in bytes by the output height, not the visible picture.
varo::Error does_not_fit(size_t length, uint32_t stride, uint32_t out_height, const char* suffix) {
  return varo::Error(fmt::format("a picture of {} bytes does not fit {}x{}{}", length, stride, out_height, suffix));
}

}  // namespace

ToneTables make_tone_tables() {
  ToneTables t;
  t.pq.resize(4096);
  for (int n = 0; n < 4096; ++n) {
    // Inverse of the PQ curve. The max() keeps the lowest codes from raising a negative base to a
    // fractional power, which would give NaN. The result is 1.0 at 10000 nits, so the last scaling
    // puts the top entry near 49.3.
    double v = std::min(1.0, double(n) / 4095.0);
    double p = std::pow(v, 0.012683313515655966);
    double l = std::pow(std::max(p - 0.8359375, 0.0) / (18.8515625 - 18.6875 * p), 6.277394636015326);
    t.pq[size_t(n)] = float(l * 10000.0 / 203.0);
  }
  t.curve.resize(8976);
  // Light up to the knee passes unchanged; above it an exponential shoulder approaches 1.0 without
  // a visible corner. Light 1.0 becomes about 0.926, which the sRGB step turns into 247, leaving
  // 248 to 255 for highlights.
  const float knee = 0.8f;
  const float room = 1.0f - knee;
  for (int i = 0; i < 8975; ++i) {
    // Must mirror the index computed in tone_curve: 8192 fine steps over 0..1, then steps of 1/16,
    // so entry 8207 stands for light 2.0.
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

// Negative light, which the gamut matrix can produce, reads entry 0; anything from 50.0 up reads
// the last entry, (50 - 1) * 16 + 8191 = 8975.
uint8_t tone_curve(const ToneTables& tables, float light) {
  size_t index;
  if (light <= 1.0f) {
    index = size_t(std::max(light, 0.0f) * 8191.0f);
  } else {
    index = size_t((std::min(light, 50.0f) - 1.0f) * 16.0f) + 8191;
  }
  return tables.curve[std::min<size_t>(index, 8975)];
}

// Also takes P010 that is not PQ, since decode_frame sends every picture here that is neither HDR
// nor leaving as planes. The shift then doubles the bytes each row needs.
varo::Result<std::vector<uint8_t>> convert_nv12_rows(const DecoderState& s, std::span<const uint8_t> sample) {
  const uint32_t shift = s.is_p010 ? 1 : 0;
  // Everything is checked before a pointer is formed, because the row loop has no bounds checks. A
  // width of 1919 in P010 needs (1919 + 1) * 2 = 3840 bytes of stride.
  if (needed_bytes(s.stride, s.out_height) > sample.size() || s.out_height < s.height ||
      (pair_width(s.width) << shift) > s.stride || !chroma_fits(s, sample.size()))
    return varo::fail(does_not_fit(sample.size(), s.stride, s.out_height, ""));
  std::vector<uint8_t> rgba(size_t(s.width) * s.height * 4, 255);
  const uint8_t* luma = sample.data();
  // Chroma starts after the decoder's padded rows, not the visible ones: a 1080-row picture in a
  // 1088-row output has it at 1088 * stride.
  const uint8_t* chroma = sample.data() + size_t(s.stride) * s.out_height;
  // The whole picture on the calling thread (the decoder's).
  for (uint32_t r = 0; r < s.height; ++r) {
    const uint8_t* yrow = luma + size_t(r) * s.stride;
    const uint8_t* crow = chroma + size_t(r / 2) * s.stride;
    uint8_t* out = rgba.data() + size_t(r) * s.width * 4;
    if (shift) varoplatform::yuv16_row_to_rgba(yrow, crow, s.width, out);
    else varoplatform::yuv_row_to_rgba(yrow, crow, s.width, out);
  }
  return rgba;
}

// luma and chroma are the whole planes, indexed by picture row, while rgba is this chunk's slice
// alone and is indexed from 0.
void convert_p010_rows(uint32_t first_row, uint32_t rows, uint32_t width, std::span<const uint8_t> luma,
                       std::span<const uint8_t> chroma, uint32_t stride, const ToneTables& t,
                       std::span<uint8_t> rgba) {
  auto word = [](const uint8_t* p) { return float(uint16_t(p[0] | (p[1] << 8)) >> 6); };
  // Clamped because the chroma terms can push a component outside 0..1, and so outside the table.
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
      // Both branches bring luma to 0..1 and chroma to about -0.5..0.5. In limited range, luma 940
      // gives 876 / 876 = 1.0 and chroma 960 gives 448 / 896 = 0.5.
      if (t.full_range) {
        yn = y / 1023.0f;
        cb = (u - 512.0f) / 1023.0f;
        cr = (v - 512.0f) / 1023.0f;
      } else {
        yn = (y - 64.0f) / 876.0f;
        cb = (u - 512.0f) / 896.0f;
        cr = (v - 512.0f) / 896.0f;
      }
      // The YCbCr matrix works on PQ-coded values, so it comes before the table lookup; the
      // BT.2020 to BT.709 matrix below needs linear light, so it comes after. Each row of that
      // second matrix sums to about 1, which keeps greys grey.
      float r2 = pq(yn + 1.4746f * cr);
      float g2 = pq(yn - 0.16455f * cb - 0.57135f * cr);
      float b2 = pq(yn + 1.8814f * cb);
      float red = 1.6605f * r2 - 0.5876f * g2 - 0.0728f * b2;
      float green = -0.1246f * r2 + 1.1329f * g2 - 0.0083f * b2;
      float blue = -0.0182f * r2 - 0.1006f * g2 + 1.1187f * b2;
      // Alpha is not written here; it stays at the 255 convert_picture filled in.
      out[4 * x] = tone_curve(t, red);
      out[4 * x + 1] = tone_curve(t, green);
      out[4 * x + 2] = tone_curve(t, blue);
    }
  }
}

uint32_t tone_workers() {
  const unsigned processors = varo::usable_processors();
  return processors == 0 ? 4u : std::min(processors, 8u);
}

// Rounded up to an even count so that two rows sharing a chroma row stay in one chunk: 1080 rows
// for 8 workers give 135, then 136. The minimum of 2 keeps the caller's division valid for an
// empty picture.
uint32_t rows_per_chunk(uint32_t height, uint32_t workers) {
  uint32_t rows = (height + workers - 1) / workers;
  rows += rows & 1;
  return std::max(rows, 2u);
}

// Expects the tables made and the sample checked, as convert_picture does first.
void run_row_workers(const DecoderState& s, std::span<const uint8_t> sample, std::span<uint8_t> rgba) {
  const uint32_t rows = rows_per_chunk(s.height, tone_workers());
  auto luma = sample.first(size_t(s.stride) * s.out_height);
  auto chroma = sample.subspan(size_t(s.stride) * s.out_height);
  // Captures by reference, so the threads must end before these locals do; `threads` is declared
  // after them and its destructor joins first. The output slices do not overlap, so no lock is
  // needed.
  auto chunk = [&](uint32_t index) {
    uint32_t first = index * rows;
    // The last chunk may be short: with 1080 rows in chunks of 136, the eighth starts at 952 and
    // takes 128.
    uint32_t count = std::min(rows, s.height - first);
    auto out = rgba.subspan(size_t(first) * s.width * 4, size_t(count) * s.width * 4);
    convert_p010_rows(first, count, s.width, luma, chroma, s.stride, *s.tables, out);
  };
  const uint32_t chunks = (s.height + rows - 1) / rows;
  // A thread of its own for every chunk, made for this picture and joined before it is handed
  // on; a chunk whose thread cannot be made is done here, so the picture is whole either way.
  std::vector<std::jthread> threads;
  threads.reserve(chunks);
  for (uint32_t i = 0; i < chunks; ++i) {
    try {
      threads.emplace_back(chunk, i);
    } catch (const std::system_error&) {
      chunk(i);
    }
  }
}

varo::Result<std::vector<uint8_t>> convert_picture(DecoderState& s, std::span<const uint8_t> sample) {
  // Built at the first HDR picture that is tone-mapped and kept with the engine's state, so a new
  // engine builds them again.
  if (!s.tables) s.tables = std::make_unique<ToneTables>(make_tone_tables());
  // Set for each picture, as a stream change can alter the range, and before the workers start
  // reading it.
  s.tables->full_range = s.full_range;
  if (s.out_height < s.height || pair_width(s.width) * 2 > s.stride || needed_bytes(s.stride, s.out_height) > sample.size() ||
      !chroma_fits(s, sample.size()))
    return varo::fail(does_not_fit(sample.size(), s.stride, s.out_height, " P010"));
  std::vector<uint8_t> rgba(size_t(s.width) * s.height * 4, 255);
  run_row_workers(s, sample, rgba);
  return rgba;
}

// Copies the planes, so the sample's buffer can go back to the engine afterwards. The size
// reported is the decoder's output; the visible size travels in DecodedPicture.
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

varo::Result<varoplatform::YuvPlanes> take_planes(const DecoderState& s, std::vector<uint8_t> sample) {
  varoplatform::YuvPlanes p;
  p.width = s.width;
  p.height = s.height;
  p.stride = s.stride;
  p.chroma_offset = uint64_t(s.stride) * s.out_height;
  // Taken before the move, as the error text still needs it. planes_fit looks at the filled-in
  // planes, so a refused sample has already been given up.
  const size_t length = sample.size();
  p.bytes = std::move(sample);
  if (s.is_p010 || s.out_height < s.height || !varoplatform::planes_fit(p))
    return varo::fail(does_not_fit(length, s.stride, s.out_height, ""));
  return p;
}

}  // namespace varopane::client::decoder
